#pragma once

#include "core/Clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

class TSessionTable;

// The expiry thread: runs the table's expiry check once per interval until
// stopped.
class TSessionExpiry
{
public:
  TSessionExpiry(TSessionTable& aSessions, TMillis aInterval);
  ~TSessionExpiry();
  void Stop();

private:
  void Run();

  TSessionTable& mSessions;
  const TMillis mInterval;
  std::mutex mLock;
  std::condition_variable mWake;
  bool mStopping = false; // guarded by mLock
  std::thread mThread;
};
