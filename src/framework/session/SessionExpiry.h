#pragma once

#include "core/Clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

class TErrorLog;
class TSessionTable;

// The expiry thread: runs the table's expiry check once per interval until
// stopped.
class TSessionExpiry
{
public:
  // A check that fails is reported to aErrors (when given) and tried again
  // at the next interval.
  TSessionExpiry(TSessionTable& aSessions, TMillis aInterval, TErrorLog* aErrors = nullptr);
  ~TSessionExpiry();
  void Stop();

private:
  void Run();

  TSessionTable& mSessions;
  const TMillis mInterval;
  TErrorLog* const mErrors;
  std::mutex mLock;
  std::condition_variable mWake;
  bool mStopping = false; // guarded by mLock
  std::thread mThread;
};
