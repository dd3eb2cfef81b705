#include "session/SessionExpiry.h"

#include "session/SessionTable.h"

TSessionExpiry::TSessionExpiry(TSessionTable& aSessions, TMillis aInterval)
    : mSessions(aSessions), mInterval(aInterval), mThread([this] { Run(); })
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
    catch (...)
    {
      // A failing check must not end the thread; the next one tries again.
    }
    lock.lock();
  }
}
