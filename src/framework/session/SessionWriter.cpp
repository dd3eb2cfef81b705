#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "session/Application.h"
#include "session/SessionTable.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <random>

namespace
{
std::string StoreKeyOf(TSessionStore& aStore, const TSessionKey& aKey)
{
  return aStore.KeyOf(SessionKeyText(aKey));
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
    : mStore(aStore), mTable(aTable), mSnapshot(std::move(aSnapshot)), mSettings(std::move(aSettings)), mErrors(aErrors),
      mClaim(NewClaim())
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
  {
    mStore.Watch(this);
    mThread = std::thread([this] { Run(); });
  }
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
  mStore.Watch(nullptr);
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
  FreeLost(aLockWait);
  const bool shared = mStore.Shared();
  if (shared)
  {
    try
    {
      mStore.Check();
    }
    catch (...)
    {
      StoreFailed("session store", CurrentReason());
      // Nothing is tried while the store cannot be reached: the sessions
      // that changed wait in the retry set, each once.
      std::lock_guard lock(mQueueLock);
      mRetry.insert(mQueue.begin(), mQueue.end());
      mQueue.clear();
      mRounds.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    StoreWorked();
    if (mWriteAll.exchange(false))
    {
      // Every session held is written again; their keys come back into the
      // map as they are written.
      std::lock_guard lock(mOwnedLock);
      for (const auto& entry : mOwned)
        mRetry.insert(entry.second);
      mOwned.clear();
    }
  }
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
    std::optional<TSessionRecord> record = TakeRecord(*session);
    if (!record)
      continue;
    lock.unlock();
    const TStored stored = Store(session, *record);
    if (stored == TStored::Written)
      ++written;
    else if (stored == TStored::Failed)
      mRetry.insert(key);
  }
  mRounds.fetch_add(1, std::memory_order_relaxed);
  return written;
}

std::optional<TSessionRecord> TSessionWriter::TakeRecord(TIWApplication& aSession)
{
  TSessionRecord record;
  try
  {
    record = mSnapshot(aSession);
  }
  catch (...)
  {
    if (mErrors)
      mErrors->Report("session not saved", "session writer", CurrentReason());
    return std::nullopt;
  }
  const TMillis now = mTable.Now();
  const TMillis left = std::max<TMillis>(0, aSession.Deadline() - now);
  record.owner = mSettings.owner;
  record.idleTimeoutMs = mTable.Timeouts().idle;
  record.expiresAt = mSettings.wallNow() + left;
  // A shared store keeps owner, claim and generation beside the record,
  // where its checks can see them.
  record.generation = mStore.Shared() ? 0 : aSession.Generation() + 1;
  aSession.SetGeneration(record.generation);
  // From here on the session counts as stored: its ending deletes the
  // record, even if this write fails.
  aSession.SetStoredUntil(std::max<TMillis>(1, now + left));
  return record;
}

TSessionWriter::TStored TSessionWriter::Store(const std::shared_ptr<TIWApplication>& aSession,
                                             const TSessionRecord& aRecord)
{
  try
  {
    const std::string bytes = EncodeSessionRecord(aRecord);
    const std::string storeKey = StoreKeyOf(mStore, aSession->Key());
    std::lock_guard store(mStoreLock);
    // Ended while this was being encoded: its ending deletes the record,
    // and nothing may bring it back. Or lost to another instance.
    if (aSession->Dead())
      return TStored::Skipped;
    if (!mStore.Shared())
      mStore.Put(storeKey, bytes, aRecord.expiresAt);
    else if (mStore.PutIfOwner(storeKey, bytes, aRecord.expiresAt, mSettings.owner, mClaim))
      Owned(storeKey, aSession->Key());
    else
    {
      // Another instance took it over (or ended it) meanwhile.
      LoseLocked(aSession);
      return TStored::Skipped;
    }
    mWritesDone.fetch_add(1, std::memory_order_relaxed);
  }
  catch (...)
  {
    mWritesFailed.fetch_add(1, std::memory_order_relaxed);
    StoreFailed("session write", CurrentReason());
    return TStored::Failed;
  }
  StoreWorked();
  return TStored::Written;
}

void TSessionWriter::WriteAtOnce()
{
  mAtOnce.store(true);
}

void TSessionWriter::RequestEnded(const std::shared_ptr<TIWApplication>& aSession)
{
  if (!mAtOnce.load(std::memory_order_relaxed) || aSession->Dead() || aSession->Fresh() || !aSession->Queued())
    return;
  aSession->SetQueued(false);
  if (!aSession->TakeChanged())
    return;
  const std::optional<TSessionRecord> record = TakeRecord(*aSession);
  if (record && Store(aSession, *record) == TStored::Failed)
    aSession->MarkChanged(); // the writer's next round tries again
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
    storeKey = StoreKeyOf(mStore, aSession.Key());
    std::lock_guard store(mStoreLock);
    if (mStore.Shared())
    {
      {
        std::lock_guard owned(mOwnedLock);
        mOwned.erase(storeKey);
      }
      mStore.DeleteIfOwner(storeKey, mSettings.owner, mClaim, mSettings.wallNow() + mTable.Timeouts().idle);
    }
    else
      mStore.Delete(storeKey);
  }
  catch (...)
  {
    StoreFailed("session delete", CurrentReason());
    if (!storeKey.empty())
    {
      try
      {
        std::lock_guard lock(mQueueLock);
        mDeletions.push_back({std::move(storeKey), true});
      }
      catch (...)
      {
        // Out of memory: the record outlives its session until it expires in the store.
      }
    }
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
    std::string storeKey = StoreKeyOf(mStore, aSession.Key());
    if (mStore.Shared())
    {
      std::lock_guard owned(mOwnedLock);
      mOwned.erase(storeKey);
    }
    std::lock_guard lock(mQueueLock);
    mDeletions.push_back({std::move(storeKey), true});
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
    mDeletions.push_back({std::move(aStoreKey), false});
  }
  catch (...)
  {
    // Out of memory: the record outlives its session until it expires in the store.
  }
}

void TSessionWriter::DeleteQueued()
{
  std::vector<TDeletion> deletions;
  {
    std::lock_guard lock(mQueueLock);
    deletions.swap(mDeletions);
  }
  for (std::size_t i = 0; i < deletions.size(); ++i)
  {
    try
    {
      std::lock_guard store(mStoreLock);
      const TDeletion& deletion = deletions[i];
      if (mStore.Shared() && deletion.owned)
        mStore.DeleteIfOwner(deletion.storeKey, mSettings.owner, mClaim, mSettings.wallNow() + mTable.Timeouts().idle);
      else
        mStore.Delete(deletion.storeKey);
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
  if (!mFailing.exchange(true))
  {
    mOutages.fetch_add(1, std::memory_order_relaxed);
    if (mErrors)
      mErrors->Report("session store failed", aWhere, aReason);
  }
}

void TSessionWriter::StoreWorked()
{
  if (mFailing.load(std::memory_order_relaxed) && mFailing.exchange(false))
  {
    mRecoveries.fetch_add(1, std::memory_order_relaxed);
    if (mErrors)
      mErrors->Report("session store works again", "session writer", "writes and deletions succeed");
  }
}

void TSessionWriter::Owned(const std::string& aStoreKey, const TSessionKey& aKey)
{
  std::lock_guard lock(mOwnedLock);
  mOwned.insert_or_assign(aStoreKey, aKey);
}

void TSessionWriter::LoseLocked(const std::shared_ptr<TIWApplication>& aSession)
{
  if (aSession->Dead())
    return;
  aSession->MarkDead();
  mSessionsLost.fetch_add(1, std::memory_order_relaxed);
  try
  {
    std::lock_guard lock(mQueueLock);
    mLost.push_back(aSession);
  }
  catch (...)
  {
    // Out of memory: it stays in the table, dead, and is freed at shutdown.
  }
}

void TSessionWriter::MarkLost(TIWApplication& aSession)
{
  std::lock_guard store(mStoreLock);
  if (aSession.Dead())
    return;
  aSession.MarkDead();
  mSessionsLost.fetch_add(1, std::memory_order_relaxed);
}

void TSessionWriter::Lost(std::string_view aStoreKey)
{
  TSessionKey key;
  {
    std::lock_guard lock(mOwnedLock);
    const auto it = mOwned.find(std::string(aStoreKey));
    if (it == mOwned.end())
      return; // not held here, or ended meanwhile
    key = it->second;
    mOwned.erase(it);
  }
  const std::shared_ptr<TIWApplication> session = mTable.FindKey(key);
  if (!session)
    return;
  // Without the session's lock: a request under way on it finishes, none
  // after it serves it (Dead), and no write of it starts (mStoreLock).
  std::lock_guard store(mStoreLock);
  LoseLocked(session);
}

TSessionWriter::TTakeOverTurn TSessionWriter::BeginTakeOver(const TSessionKey& aKey, std::chrono::milliseconds aWait)
{
  const auto end = std::chrono::steady_clock::now() + aWait;
  std::unique_lock lock(mFlightLock);
  const auto [it, first] = mFlights.try_emplace(aKey);
  if (first)
  {
    try
    {
      it->second = std::make_shared<TFlight>();
    }
    catch (...)
    {
      mFlights.erase(it);
      throw;
    }
    return {};
  }
  // Held here even once the leader has taken it out of the map.
  const std::shared_ptr<TFlight> flight = it->second;
  TTakeOverTurn turn;
  if (mFlightDone.wait_until(lock, end, [&] { return flight->done; }))
  {
    turn.turn = TTakeOverTurn::Followed;
    turn.outcome = flight->outcome;
  }
  else
  {
    turn.turn = TTakeOverTurn::TimedOut;
  }
  return turn;
}

void TSessionWriter::EndTakeOver(const TSessionKey& aKey, TTakeOverOutcome aOutcome) noexcept
{
  {
    std::lock_guard lock(mFlightLock);
    const auto it = mFlights.find(aKey);
    if (it == mFlights.end())
      return;
    it->second->done = true;
    it->second->outcome = aOutcome;
    mFlights.erase(it);
  }
  mFlightDone.notify_all();
}

void TSessionWriter::WriteAllAgain()
{
  mWriteAll.store(true);
}

void TSessionWriter::FreeLost(std::chrono::milliseconds aLockWait)
{
  std::vector<std::shared_ptr<TIWApplication>> lost;
  {
    std::lock_guard lock(mQueueLock);
    lost.swap(mLost);
  }
  std::vector<std::shared_ptr<TIWApplication>> busy;
  for (const std::shared_ptr<TIWApplication>& session : lost)
  {
    std::unique_lock lock(session->Lock(), std::defer_lock);
    if (aLockWait.count() > 0 ? !lock.try_lock_for(aLockWait) : !lock.try_lock())
    {
      busy.push_back(session);
      continue;
    }
    // Whoever takes a dead session out of the table, holding its lock,
    // frees it; a request may have done so (and put the session taken back
    // from the store in its place).
    if (mTable.FindKey(session->Key()) != session)
      continue;
    mTable.Remove(*session);
    lock.unlock();
    DestroySession(*session);
  }
  if (!busy.empty())
  {
    std::lock_guard lock(mQueueLock);
    mLost.insert(mLost.end(), busy.begin(), busy.end());
  }
}

std::uint64_t TSessionWriter::NewClaim()
{
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t claim = 0;
  while (claim == 0)
    claim = random();
  return claim;
}

bool TSessionWriter::MayLookUp(const TIpAddress& aAddress)
{
  std::lock_guard lock(mMissLock);
  const TMillis now = mTable.Now();
  if (now - mMissWindowStart >= limits::StoreMissWindow.count())
  {
    mMisses.clear();
    mOtherMisses = 0;
    mMissWindowStart = now;
  }
  const auto it = mMisses.find(aAddress.Group());
  const std::size_t misses = it != mMisses.end() ? it->second
                             : mMisses.size() >= limits::StoreMissAddresses ? mOtherMisses
                                                                              : 0;
  if (misses < limits::StoreMissesPerAddress)
    return true;
  mLookupsRefused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TSessionWriter::LookedUpNothing(const TIpAddress& aAddress)
{
  std::lock_guard lock(mMissLock);
  if (auto it = mMisses.find(aAddress.Group()); it != mMisses.end())
    ++it->second;
  else if (mMisses.size() < limits::StoreMissAddresses)
    mMisses.emplace(aAddress.Group(), 1);
  else
    ++mOtherMisses;
}
