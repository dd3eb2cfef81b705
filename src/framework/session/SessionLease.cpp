#include "session/SessionLease.h"

#include "session/SessionTable.h"
#include "session/SessionWriter.h"

TSessionLease::TSessionLease(TSessionTable& aTable, std::shared_ptr<TIWApplication> aSession,
                             std::unique_lock<TSessionLock> aLock, bool aIsNew)
    : mTable(aTable), mSession(std::move(aSession)), mLock(std::move(aLock)), mCurrent(mSession.get()), mIsNew(aIsNew)
{
}

bool TSessionLease::EndInStore(const TWaiter& aWaiter)
{
  mEndSent = true;
  TSessionWriter* writer = mTable.Writer();
  return writer && writer->End(*mSession, aWaiter);
}

void TSessionLease::EndRequest()
{
  if (mRequestEnded || mSession->Terminated())
    return;
  mRequestEnded = true;
  if (mIsNew)
    return;
  const TMillis now = mTable.Now();
  mSession->Touch(now, mTable.Timeouts().idle);
  if (mSession->Fresh())
  {
    // Its browser has returned: that is a change, and what the first
    // request changed is written from now on; another process may ask
    // for it from now on too.
    mTable.Established(*mSession);
    mSession->MarkChanged();
    if (TSessionWriter* writer = mTable.Writer())
      writer->Established(*mSession);
  }
  // The store forgets a record at the expiry of its last write; once more
  // than half of that is gone the record is written again, changed or not,
  // so that a session in use never expires there.
  if (mSession->Stored() && mSession->StoredUntil() - now < mTable.Timeouts().idle / 2)
    mSession->MarkChanged();
}

TSessionLease::~TSessionLease()
{
  if (!mSession->Terminated())
  {
    EndRequest();
    return;
  }
  // The application ended the session: its end goes to the store (at the
  // latest now, without waiting for it) before anyone else can find it.
  if (!mEndSent)
  {
    try
    {
      EndInStore({});
    }
    catch (...)
    {
      // Out of memory: the record outlives its session until it expires in the store.
      mSession->MarkDead();
    }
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
