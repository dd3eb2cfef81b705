#include "session/SessionLease.h"

#include "session/SessionTable.h"
#include "session/SessionWriter.h"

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
      const TMillis now = mTable.Now();
      mSession->Touch(now, mTable.Timeouts().idle);
      if (mSession->Fresh())
      {
        // Its browser has returned: that is a change, and what the first
        // request changed is written from now on.
        mTable.Established(*mSession);
        mSession->MarkChanged();
      }
      // The store forgets a record at the expiry of its last write; once
      // more than half of that is gone the record is written again, changed
      // or not, so that a session in use never expires there.
      if (mSession->Stored() && mSession->StoredUntil() - now < mTable.Timeouts().idle / 2)
        mSession->MarkChanged();
      if (TSessionWriter* writer = mTable.Writer())
        writer->RequestEnded(mSession);
    }
    return;
  }
  // The application ended the session: its record goes before the reply
  // does, so that nothing, not even a crash right after, can bring it back.
  // DeleteNow marks it dead first: a request that has found it meanwhile
  // and waits for its lock will not look for it in the store too early.
  if (TSessionWriter* writer = mTable.Writer())
    writer->DeleteNow(*mSession);
  // Remove marks the session dead under its lock, so whoever locks it after
  // the unlock below (a request that found it a moment ago, the expiry
  // check) leaves it alone; its objects are then freed without the lock,
  // as the thread's current session, as everywhere else a session ends.
  mTable.Remove(*mSession);
  mLock.unlock();
  mCurrent.reset();
  DestroySession(*mSession);
}
