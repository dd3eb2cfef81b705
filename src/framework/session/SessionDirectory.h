#pragma once

#include "core/Clock.h"
#include "core/Limits.h"
#include "http/IpAddress.h"
#include "session/Parking.h"
#include "session/SessionId.h"
#include "session/SessionLease.h"
#include "session/SessionRecord.h"
#include "session/SessionStore.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TErrorLog;
class THttpRequest;
class TIWApplication;
class TSessionTable;
class TSessionWriter;

// Where a request's session is: the one place that turns a request's
// cookie into a leased session, or into a reason why there is none, for
// the dispatcher to answer. It finds sessions in memory, takes them over
// from the session store (the taker's side of the store's protocol; the
// owner's side is TSessionWriter's), starts new ones, and ends a request's
// hold on its session.
//
// Nothing here waits on the calling thread, which is a worker serving
// hundreds of connections. A request whose session another request holds,
// whose session is being handed to another process, or whose session must
// come from the store, is parked (Parking.h) and resumed on its own worker
// when the lock comes free, the handover is done or the store has answered,
// or its bound passes. Store calls are made by the directory's own threads.
//
// Identifiers carry a tag made with one of the site's secrets (SessionId.h),
// which the store shares between instances; a cookie whose tag does not
// hold names no session, and costs no look-up.
//
// Takeovers. A cookie naming a session not held here starts a flight, one
// per session (the other requests of the session wait for the same flight),
// which reads the store and then:
//   - ended there: the session has ended;
//   - owned by a process that checks in: asks it to hand the session over
//     (its latest state, not the last one it wrote), and waits for the
//     handover, asking again every TakeOverAskAgain;
//   - owned by a process that left in order, or that has been silent for
//     TakeOverSilence (it died, or cannot reach the store), or that says it
//     does not hold it: takes it over (a compare-and-set on the generation
//     read);
//   - nothing there: asks whoever holds it (an owner whose record was
//     evicted), for MissingSessionAskWait; then the session has ended,
//     unless the store lost its contents a moment ago (Recovering: the
//     owners are writing them again), which is a 503;
// and makes it a live session here from the record, under the epoch it now
// owns, running the application's new-session event and restoring its
// pages. A store that cannot answer within SessionStoreCallBound is a 503
// with Retry-After, and the cookie is kept: the session may well exist. A
// copy held here under another instance's cookie (a cookie older than a
// takeover) is served only after the store confirms this process still owns
// it under that copy's epoch.
//
// Notices from the store (TStoreWatcher, on the store's thread): a request
// for a session held here goes to the writer, which hands it over; a notice
// that another process took a session held here under an older epoch, or
// that it ended, drops this copy (a notice about an older epoch than the
// copy's is ignored: it was overtaken).
class TSessionDirectory : public TStoreWatcher
{
public:
  struct TSettings
  {
    std::string cookieName = "IW_MyApp";
    // This instance's route: cookies carry identifier + "." + route.
    std::string route;
    std::chrono::milliseconds lockWait = limits::SessionLockWait;
    std::chrono::milliseconds takeOverBound = limits::SessionTakeOverBound;
    // Threads that make the store calls of takeovers.
    unsigned storeThreads = 2;
  };
  // The application's new-session event, run under the session's lock as
  // the thread's current session; it may throw.
  using TNewSession = std::function<void(TIWApplication&)>;
  // Restores a session's pages from its record (the program's
  // RestoreSession), as the thread's current session; false when the
  // record names what this program does not have.
  using TRestore = std::function<bool(TIWApplication&, const TSessionRecord&)>;

  // aWriter: the session store's writer (its store is the directory's); null
  // without a store. Everything given must outlive the directory.
  TSessionDirectory(TSessionTable& aTable, TSessionWriter* aWriter, TSettings aSettings, TNewSession aNewSession,
                    TRestore aRestore, TErrorLog* aErrors = nullptr);
  ~TSessionDirectory() override;
  TSessionDirectory(const TSessionDirectory&) = delete;
  TSessionDirectory& operator=(const TSessionDirectory&) = delete;

  // Starts the store's notices. Before the first request.
  void Start();
  // Stops the notices and the takeover threads; a flight under way ends.
  void Stop();

  struct TOpened
  {
    enum class TKind
    {
      Leased,      // the lease holds the session
      NoCookie,    // the request carries no cookie of ours
      Ended,       // the cookie names no session: ended, or never made
      Unavailable, // the store cannot say now: 503 with Retry-After, cookie kept
      Busy,        // another request of the session held it for lockWait
      Limit,       // no room for a session (a new one, or one taken over)
      Failed,      // the application's new-session event threw: 500
      Parked       // the request waits; its connection resumes it
    };
    TKind kind = TKind::Ended;
    // The session is held here now under a cookie of another route: the
    // reply sets the cookie again, so that the balancer sends the browser
    // here from now on.
    bool renewCookie = false;
  };
  // The request's session, named by the first of its cookies of our name
  // that names a live one. aParking is the request's: a Parked answer has
  // the request resumed later, when it is to call Open again.
  TOpened Open(const THttpRequest& aRequest, TParking& aParking, std::optional<TSessionLease>& aLease);
  // A new session for aRequest's browser (the new-session event run; its
  // failure is reported with the request line): Leased, Limit or Failed.
  TOpened StartNew(const THttpRequest& aRequest, std::optional<TSessionLease>& aLease);
  // The request is done with its session: the lease ends. True when the
  // reply must wait (the request parked) until the store has what the
  // request did: a logout's end, or at shutdown its changes.
  bool Close(std::optional<TSessionLease>& aLease, TParking& aParking);

  // The cookie value naming aSession here: identifier, and route if any.
  std::string CookieValue(const TIWApplication& aSession) const;

  // TStoreWatcher, from the store's thread.
  void Asked(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aOwnerClaim, std::string_view aTakerOwner,
             std::uint64_t aTakerClaim) override;
  void Moved(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aToClaim) override;
  void Absent(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aFromClaim, std::uint64_t aToClaim) override;
  void Ended(std::string_view aKey, std::uint64_t aEpoch) override;
  void WriteAllAgain(std::string_view aWhy) override;

  // For the operator and tests.
  std::size_t TakeOvers() const { return mTakeOvers.load(std::memory_order_relaxed); }
  // Flights that could not bring their session here (the store could not
  // answer, the owner did not hand it over in time): their requests got 503.
  std::size_t TakeOverFailures() const { return mTakeOverFailures.load(std::memory_order_relaxed); }
  std::size_t LookupsRefused() const { return mLookupsRefused.load(std::memory_order_relaxed); }

  struct TFlight; // a takeover under way
  struct TLockWait;

private:
  // One of the request's cookies, split.
  struct TCookie
  {
    std::string_view id;
    std::string_view route; // empty: none
    std::optional<TSessionKey> key;
  };
  TCookie Split(std::string_view aValue) const;
  bool ForeignRoute(const TCookie& aCookie) const;
  // Whether the key's tag holds under one of the site's secrets.
  bool TagHolds(const TSessionKey& aKey);
  TSessionKey NewKey();
  std::shared_ptr<const std::vector<std::string>> Secrets();

  // aSession, found in the table: locked into aLease (aLocked: the caller
  // holds its lock already), or parked until aDeadline at most.
  TOpened Hold(std::shared_ptr<TIWApplication> aSession, const TCookie& aCookie, const TIpAddress& aAddress,
               TParking& aParking, std::optional<TSessionLease>& aLease, bool aLocked,
               std::chrono::steady_clock::time_point aDeadline);
  // A session taken out of the table and freed, once dead (lost, ended).
  void Free(const std::shared_ptr<TIWApplication>& aSession, std::unique_lock<TSessionLock>& aLock);
  // The request follows aFlight (for the session of aCookie).
  TOpened Follow(const std::shared_ptr<TFlight>& aFlight, const TIpAddress& aAddress, const TCookie& aCookie,
                 TParking& aParking, std::optional<TSessionLease>& aLease);
  // Starts (or joins) the flight for the session of aCookie; aHeld: a copy
  // held here, to be confirmed.
  TOpened Fly(const TCookie& aCookie, const TIpAddress& aAddress, std::shared_ptr<TIWApplication> aHeld,
              TParking& aParking, std::optional<TSessionLease>& aLease);

  // The flight's steps, on its own strand of the directory's threads.
  void Step(const std::shared_ptr<TFlight>& aFlight);
  void TakeOver(const std::shared_ptr<TFlight>& aFlight, const TStoredSession& aStored);
  void Restore(const std::shared_ptr<TFlight>& aFlight, const std::string& aRecord, std::uint64_t aEpoch);
  void WaitThenStep(const std::shared_ptr<TFlight>& aFlight, std::chrono::milliseconds aWait);
  // A notice about the session under aStoreKey came: its flight, if any,
  // reads the store again now. aDeclinedBy (with the entry's aEpoch): the
  // owner that said it does not hold it.
  void Poke(std::string_view aStoreKey, std::uint64_t aDeclinedBy = 0, std::uint64_t aEpoch = 0);
  enum class TOutcome
  {
    Taken,     // the session is in the table
    ServeHeld, // the copy held here is still the store's
    Ended,
    Unavailable,
    Limit
  };
  void Finish(const std::shared_ptr<TFlight>& aFlight, TOutcome aOutcome);

  // Look-ups from aAddress that are under way or found nothing, in the
  // current window: a new one is counted (the window it was counted in is
  // returned), unless there are StoreMissesPerAddress already. One that
  // finds its session is given back.
  std::optional<TMillis> ReserveLookUp(const TIpAddress& aAddress);
  void RefundLookUp(const TIpAddress& aAddress, TMillis aWindow);
  void Report(std::string_view aWhat, std::string_view aReason) const;

  TSessionTable& mTable;
  TSessionWriter* const mWriter;
  TSessionStore* const mStore;
  const TSettings mSettings;
  const TNewSession mNewSession;
  const TRestore mRestore;
  TErrorLog* const mErrors;
  TStoreInstance mInstance;

  class TThreads; // the takeover threads
  std::unique_ptr<TThreads> mThreads;

  std::mutex mFlightsLock;
  std::unordered_map<TSessionKey, std::shared_ptr<TFlight>, TSessionKeyHash> mFlights; // guarded by mFlightsLock
  std::unordered_map<std::string, std::weak_ptr<TFlight>> mFlightsByStoreKey;          // guarded by mFlightsLock

  std::mutex mSecretsLock;
  std::shared_ptr<const std::vector<std::string>> mSecrets; // guarded by mSecretsLock
  TMillis mSecretsAt = 0;                                   // guarded by mSecretsLock

  std::mutex mMissLock;
  // Look-ups under way or that found nothing, by Group(); guarded by mMissLock.
  std::unordered_map<TIpAddress, std::size_t, TIpAddressHash> mMisses;
  std::size_t mOtherMisses = 0;                                        // addresses past StoreMissAddresses
  TMillis mMissWindowStart = 0;

  std::atomic<bool> mStopped{false};
  std::atomic<std::size_t> mTakeOvers{0};
  std::atomic<std::size_t> mTakeOverFailures{0};
  std::atomic<std::size_t> mLookupsRefused{0};
};
