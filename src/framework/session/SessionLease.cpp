#include "session/SessionLease.h"

#include "session/SessionTable.h"

TSessionLease::TSessionLease(TSessionTable& aTable, std::shared_ptr<TIWApplication> aSession,
                             std::unique_lock<TSessionLock> aLock, bool aIsNew)
    : mTable(aTable), mSession(std::move(aSession)), mLock(std::move(aLock)), mCurrent(mSession.get()), mIsNew(aIsNew)
{
}

TSessionLease::~TSessionLease()
{
  if (!mSession->Terminated())
  {
    if (!mIsNew)
    {
      mSession->Touch(mTable.Now(), mTable.Timeouts().idle);
      if (mSession->Fresh())
        mTable.Established(*mSession);
    }
    return;
  }
  // Remove marks the session dead under its lock, so whoever locks it after
  // the unlock below (a request that found it a moment ago, the expiry
  // check) leaves it alone; its objects are then freed without the lock,
  // as the thread's current session, as everywhere else a session ends.
  mTable.Remove(*mSession);
  mLock.unlock();
  mCurrent.reset();
  DestroySession(*mSession);
}
