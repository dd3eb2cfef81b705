#pragma once

#include "integration/History.h"
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace history
{
// The instances of a history run, which of them run and which process of
// each runs (its incarnation), on fixed ports so that a restarted instance
// comes back where the browsers look for it. Browsers connect while holding
// the state shared; the fault thread changes it exclusively, before it
// signals a process and after a start has reported its port. So every
// connection is made to the process recorded with it, and none is made to
// a process once its SIGTERM or SIGKILL may be on the way.
class TCluster
{
public:
  TCluster(std::vector<std::string> aNames, const std::vector<TServerOptions>& aOptions, THistory& aHistory);

  int Count() const { return static_cast<int>(mInstances.size()); }
  const std::vector<std::string>& Names() const { return mNames; }
  TServerProcess& Instance(int aInstance) { return *mInstances[aInstance]; }

  // Starts every instance (before the run: no fault is recorded). False
  // when one did not start.
  bool StartAll();
  // SIGTERM to every running instance; a line in aFailures for each that
  // did not exit with status 0.
  void StopAll(std::vector<std::string>& aFailures);

  // Stops (SIGTERM) or kills (SIGKILL) a running instance and records the
  // fault; the wait status is returned.
  int TakeDown(int aInstance, int aSignal);
  // Starts a stopped instance and records the fault. False when it did not start.
  bool BringUp(int aInstance);

  bool IsRunning(int aInstance) const;
  int RunningCount() const;
  // A running instance chosen by aRandom (any instance when none runs).
  int PickRunning(std::mt19937_64& aRandom) const;

  struct TConnected
  {
    int mFd = -1;
    int mInstance = -1;
    int mIncarnation = 0;
  };
  // A connection from aSource (a loopback address) to aInstance if it
  // runs, else to another running instance; a refused connection is no
  // operation, so another is tried, until one is made. With aExact, only
  // aInstance's process aIncarnation will do: mFd is -1 when it no longer
  // runs.
  TConnected Connect(const std::string& aSource, int aInstance, std::mt19937_64& aRandom, bool aExact = false,
                     int aIncarnation = 0);
  // Connections refused while their instance counted as running.
  long Refused() const;

  // Cookie values seen lately, for made-up cookies of the same shape.
  void NoteCookie(const std::string& aValue);
  std::string SomeCookie(std::mt19937_64& aRandom) const;

private:
  int TryConnect(const std::string& aSource, int aInstance);

  std::vector<std::string> mNames;
  std::vector<std::unique_ptr<TServerProcess>> mInstances;
  THistory& mHistory;

  // State below is guarded by mState: shared while connecting, exclusive
  // while it changes.
  mutable std::shared_mutex mState;
  std::vector<bool> mRunning;
  std::vector<int> mIncarnation;

  mutable std::mutex mCookiesMutex;
  std::vector<std::string> mCookies; // a ring of recent values
  std::size_t mNextCookie = 0;
  long mRefused = 0; // under mCookiesMutex
};

// One request of a batch that a browser sends at once on connections of
// its own.
struct TRequest
{
  TKind mKind = TKind::Read;
  int mBrowser = -1;
  int mSession = -1;
  int mInstance = 0; // where it should go; another running instance if that one does not run
  bool mExact = false; // only mInstance's process mIncarnation will do; else it is not sent
  int mIncarnation = 0;
  std::string mMethod = "GET";
  std::string mTarget = "/$/page";
  std::string mBody;
  std::string mCookie;
  std::string mTyped;
  std::string mSource = "127.0.0.1"; // the client address it comes from
  // How long after the request before it (or after the batch began) it is sent.
  std::chrono::microseconds mDelay{0};
};

struct TExchanged
{
  bool mSent = false; // false: mExact and its process was gone; not an operation
  TOperation mOperation;
  THttpResponse mResponse;
};

// Connects every request of aBatch, sends each after its delay, then waits
// for all the answers together (10 s at most) and records an operation for
// each request sent, in the order the answers came. Results are in the
// order of aBatch.
std::vector<TExchanged> Exchange(TCluster& aCluster, THistory& aHistory, const std::vector<TRequest>& aBatch,
                                 std::mt19937_64& aRandom);

// What an answer to a request of aKind at aTarget means; aShown gets
// edtID's value of a live page.
TOutcome Classify(TKind aKind, const std::string& aTarget, const THttpResponse& aResponse, std::string& aShown);
} // namespace history
