#include "session/SessionExpiry.h"

#include "core/ErrorLog.h"
#include "session/SessionTable.h"

#include <exception>

TSessionExpiry::TSessionExpiry(TSessionTable& aSessions, TMillis aInterval, TErrorLog* aErrors)
    : mSessions(aSessions), mInterval(aInterval), mErrors(aErrors), mThread([this] { Run(); })
{
}

TSessionExpiry::~TSessionExpiry()
{
  Stop();
}

void TSessionExpiry::Stop()
{
  {
    std::lock_guard lock(mLock);
    mStopping = true;
  }
  mWake.notify_all();
  if (mThread.joinable())
    mThread.join();
}

void TSessionExpiry::Run()
{
  std::unique_lock lock(mLock);
  while (!mWake.wait_for(lock, std::chrono::milliseconds(mInterval), [this] { return mStopping; }))
  {
    lock.unlock();
    try
    {
      mSessions.ExpireIdle();
    }
    catch (const std::exception& e)
    {
      // A failing check must not end the thread; the next one tries again.
      if (mErrors)
        mErrors->Report("session expiry failed", "expiry check", e.what());
    }
    catch (...)
    {
      if (mErrors)
        mErrors->Report("session expiry failed", "expiry check", "unknown exception");
    }
    lock.lock();
  }
}
