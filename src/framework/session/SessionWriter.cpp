#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "session/Application.h"
#include "session/SessionTable.h"

#include <algorithm>
#include <exception>

namespace
{
std::string StoreKeyOf(const TSessionKey& aKey)
{
  return SessionStoreKey(SessionKeyText(aKey));
}

std::string CurrentReason()
{
  try
  {
    throw;
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  catch (...)
  {
    return "unknown exception";
  }
}
} // namespace

TSessionWriter::TSessionWriter(TSessionStore& aStore, TSessionTable& aTable, TSnapshot aSnapshot, TSettings aSettings,
                               TErrorLog* aErrors)
    : mStore(aStore), mTable(aTable), mSnapshot(std::move(aSnapshot)), mSettings(std::move(aSettings)), mErrors(aErrors)
{
}

TSessionWriter::~TSessionWriter()
{
  Stop();
}

void TSessionWriter::Start()
{
  std::lock_guard lock(mThreadLock);
  if (!mThread.joinable() && !mStopping)
    mThread = std::thread([this] { Run(); });
}

void TSessionWriter::Stop()
{
  {
    std::lock_guard lock(mThreadLock);
    mStopping = true;
  }
  mWake.notify_all();
  if (mThread.joinable())
    mThread.join();
}

void TSessionWriter::Run()
{
  TMillis lastSweep = mTable.Now();
  std::unique_lock lock(mThreadLock);
  while (!mWake.wait_for(lock, std::chrono::milliseconds(mSettings.interval), [this] { return mStopping; }))
  {
    lock.unlock();
    try
    {
      WriteRound();
      if (mTable.Now() - lastSweep >= mSettings.expiredSweepInterval)
      {
        lastSweep = mTable.Now();
        mStore.DeleteExpired(mSettings.wallNow());
        StoreWorked();
      }
    }
    catch (...)
    {
      // Nothing in a round may end the thread: the next one tries again.
      StoreFailed("session writer", CurrentReason());
    }
    lock.lock();
  }
}

void TSessionWriter::Enqueue(const TSessionKey& aKey)
{
  std::lock_guard lock(mQueueLock);
  mQueue.push_back(aKey);
}

std::size_t TSessionWriter::WriteRound(std::chrono::milliseconds aLockWait)
{
  std::lock_guard round(mRoundLock);
  DeleteQueued();
  // The queue and the round's list trade buffers, so that the queue keeps
  // its capacity and a request's Enqueue does not allocate once the queue
  // has grown to the number of sessions that change within a round.
  std::vector<TSessionKey>& keys = mTaken;
  keys.clear();
  {
    std::lock_guard lock(mQueueLock);
    keys.swap(mQueue);
  }
  keys.insert(keys.end(), mBusy.begin(), mBusy.end());
  mBusy.clear();
  keys.insert(keys.end(), mRetry.begin(), mRetry.end());
  std::unordered_set<TSessionKey, TSessionKeyHash> retry;
  retry.swap(mRetry);

  std::size_t written = 0;
  for (const TSessionKey& key : keys)
  {
    const std::shared_ptr<TIWApplication> session = mTable.FindKey(key);
    if (!session)
      continue; // ended meanwhile; its ending saw to its record
    std::unique_lock lock(session->Lock(), std::defer_lock);
    if (aLockWait.count() > 0 ? !lock.try_lock_for(aLockWait) : !lock.try_lock())
    {
      // In use: its request may change it further. It stays queued.
      mBusy.push_back(key);
      continue;
    }
    if (session->Dead())
      continue;
    session->SetQueued(false);
    const bool changed = session->TakeChanged();
    if (session->Fresh() || (!changed && !retry.contains(key)))
      continue;
    retry.erase(key); // a key may be listed twice: written once
    TSessionRecord record;
    try
    {
      record = mSnapshot(*session);
    }
    catch (...)
    {
      if (mErrors)
        mErrors->Report("session not saved", "session writer", CurrentReason());
      continue;
    }
    const TMillis now = mTable.Now();
    const TMillis left = std::max<TMillis>(0, session->Deadline() - now);
    record.owner = mSettings.owner;
    record.generation = session->Generation() + 1;
    record.idleTimeoutMs = mTable.Timeouts().idle;
    record.expiresAt = mSettings.wallNow() + left;
    session->SetGeneration(record.generation);
    // From here on the session counts as stored: its ending deletes the
    // record, even if this write fails.
    session->SetStoredUntil(std::max<TMillis>(1, now + left));
    lock.unlock();

    std::string bytes;
    try
    {
      bytes = EncodeSessionRecord(record);
      const std::string storeKey = StoreKeyOf(key);
      std::lock_guard store(mStoreLock);
      // Ended while this was being encoded: its ending deletes the record,
      // and nothing may bring it back.
      if (session->Dead())
        continue;
      mStore.Put(storeKey, bytes, record.expiresAt);
      ++written;
      mWritesDone.fetch_add(1, std::memory_order_relaxed);
    }
    catch (...)
    {
      mWritesFailed.fetch_add(1, std::memory_order_relaxed);
      StoreFailed("session write", CurrentReason());
      mRetry.insert(key);
      continue;
    }
    StoreWorked();
  }
  mRounds.fetch_add(1, std::memory_order_relaxed);
  return written;
}

std::size_t TSessionWriter::Flush(std::chrono::milliseconds aWithin)
{
  const auto end = std::chrono::steady_clock::now() + aWithin;
  std::size_t written = 0;
  for (;;)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    written += WriteRound(std::max(std::chrono::milliseconds(1), std::min(left, std::chrono::milliseconds(100))));
    bool empty = false;
    {
      std::lock_guard round(mRoundLock);
      std::lock_guard lock(mQueueLock);
      empty = mQueue.empty() && mBusy.empty();
    }
    // A write or deletion that failed is not tried again here: at shutdown
    // the store is not waited for.
    if (empty || std::chrono::steady_clock::now() >= end)
      return written;
  }
}

void TSessionWriter::DeleteNow(TIWApplication& aSession) noexcept
{
  aSession.MarkDead();
  if (!aSession.Stored())
    return;
  std::string storeKey;
  try
  {
    storeKey = StoreKeyOf(aSession.Key());
    std::lock_guard store(mStoreLock);
    mStore.Delete(storeKey);
  }
  catch (...)
  {
    StoreFailed("session delete", CurrentReason());
    if (!storeKey.empty())
      DeleteLater(std::move(storeKey));
    return;
  }
  StoreWorked();
}

void TSessionWriter::Ended(const TIWApplication& aSession) noexcept
{
  if (!aSession.Stored())
    return;
  try
  {
    DeleteLater(StoreKeyOf(aSession.Key()));
  }
  catch (...)
  {
    StoreFailed("session delete", CurrentReason());
  }
}

void TSessionWriter::DeleteLater(std::string aStoreKey) noexcept
{
  try
  {
    std::lock_guard lock(mQueueLock);
    mDeletions.push_back(std::move(aStoreKey));
  }
  catch (...)
  {
    // Out of memory: the record outlives its session until it expires in the store.
  }
}

void TSessionWriter::DeleteQueued()
{
  std::vector<std::string> deletions;
  {
    std::lock_guard lock(mQueueLock);
    deletions.swap(mDeletions);
  }
  for (std::size_t i = 0; i < deletions.size(); ++i)
  {
    try
    {
      std::lock_guard store(mStoreLock);
      mStore.Delete(deletions[i]);
    }
    catch (...)
    {
      StoreFailed("session delete", CurrentReason());
      // The rest wait for the next round, with this one.
      std::lock_guard lock(mQueueLock);
      mDeletions.insert(mDeletions.end(), std::make_move_iterator(deletions.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(deletions.end()));
      return;
    }
  }
  if (!deletions.empty())
    StoreWorked();
}

void TSessionWriter::StoreFailed(std::string_view aWhere, std::string_view aReason)
{
  if (!mFailing.exchange(true) && mErrors)
    mErrors->Report("session store failed", aWhere, aReason);
}

void TSessionWriter::StoreWorked()
{
  if (mFailing.load(std::memory_order_relaxed) && mFailing.exchange(false) && mErrors)
    mErrors->Report("session store works again", "session writer", "writes and deletions succeed");
}
