#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "session/Application.h"
#include "session/SessionTable.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace
{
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

// How long a handover waits for a session a request of this process holds
// before it gives up (the taker then asks again, or answers 503).
constexpr TMillis HandOverLockWait = 2'000;
// While a handover waits for its session's lock, the writer looks again
// this often.
constexpr std::chrono::milliseconds JobRetry{2};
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
  auto nextRound = std::chrono::steady_clock::now() + std::chrono::milliseconds(mSettings.interval);
  bool pending = false;
  std::unique_lock lock(mThreadLock);
  for (;;)
  {
    const auto until = pending ? std::min(nextRound, std::chrono::steady_clock::now() + JobRetry) : nextRound;
    mWake.wait_until(lock, until, [this] { return mStopping || mPoked; });
    if (mStopping)
      return;
    mPoked = false;
    lock.unlock();
    try
    {
      if (std::chrono::steady_clock::now() >= nextRound)
      {
        nextRound = std::chrono::steady_clock::now() + std::chrono::milliseconds(mSettings.interval);
        WriteRound();
        if (mTable.Now() - lastSweep >= mSettings.expiredSweepInterval)
        {
          lastSweep = mTable.Now();
          mStore.DeleteExpired(mSettings.wallNow());
          StoreWorked();
        }
      }
      std::lock_guard round(mRoundLock);
      pending = DoJobs(std::chrono::milliseconds(0));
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

void TSessionWriter::Push(TJob aJob)
{
  {
    std::lock_guard lock(mQueueLock);
    mJobs.push_back(std::move(aJob));
  }
  {
    std::lock_guard lock(mThreadLock);
    mPoked = true;
  }
  mWake.notify_one();
}

std::string TSessionWriter::KeyOf(const TSessionKey& aKey)
{
  return mStore.KeyOf(SessionKeyText(aKey));
}

std::size_t TSessionWriter::WriteRound(std::chrono::milliseconds aLockWait)
{
  std::lock_guard round(mRoundLock);
  FreeLost(aLockWait);
  try
  {
    mStore.Check();
  }
  catch (...)
  {
    // The store cannot be reached: a failure of the reads' kind (writes
    // that fail while it answers are the other kind).
    StoreFailed("session store", CurrentReason(), true);
    // Nothing is tried while the store cannot be reached: the sessions
    // that changed wait in the retry set, each once.
    std::lock_guard lock(mQueueLock);
    mRetry.insert(mQueue.begin(), mQueue.end());
    mQueue.clear();
    mRounds.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  StoreWorked(true);
  SettleUnsureHandOvers();
  const std::size_t failedBefore = mWritesFailed.load(std::memory_order_relaxed);
  if (mWriteAll.exchange(false))
  {
    // Every session held is written again (a lost one is found lost), and
    // held under the key it is written under, should a store that lost its
    // contents key its hashes anew (the old key is forgotten once its
    // session is gone).
    {
      std::lock_guard lock(mHeldLock);
      for (const auto& entry : mHeld)
        mRetry.insert(entry.second);
    }
    // And every logout of late ended again, should the store have lost it.
    std::lock_guard lock(mQueueLock);
    const TMillis now = mTable.Now();
    while (!mRecentEnds.empty() && now - mRecentEnds.front().at > RecentEndsKept)
      mRecentEnds.pop_front();
    for (const TRecentEnd& ended : mRecentEnds)
    {
      TJob job;
      job.kind = TJob::TKind::End;
      job.key = ended.key;
      job.epoch = ended.epoch;
      mJobs.push_back(std::move(job));
    }
    mRecentEnds.clear(); // each is kept again once its end is done
  }
  {
    // Jobs the store failed are tried again once a round, before the new.
    std::lock_guard lock(mQueueLock);
    for (TJob& job : mFailedJobs)
      mJobs.push_front(std::move(job));
    mFailedJobs.clear();
  }
  DoJobs(aLockWait);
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
    if (session->Dead() || session->Leaving())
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
  // A round in which nothing failed ends a failure of writes, even one that
  // left nothing to try again.
  if (mWritesFailed.load(std::memory_order_relaxed) == failedBefore && mFailedJobs.empty())
    StoreWorked(false);
  mRounds.fetch_add(1, std::memory_order_relaxed);
  return written;
}

bool TSessionWriter::DoJobs(std::chrono::milliseconds aLockWait)
{
  std::deque<TJob> jobs;
  {
    std::lock_guard lock(mQueueLock);
    jobs.swap(mJobs);
  }
  // Those put back last time go first: a session's jobs stay in order.
  std::vector<TJob> later;
  later.swap(mLater);
  const auto doJob = [&](TJob& aJob) {
    switch (DoJob(aJob, aLockWait))
    {
    case TDone::Done:
      break;
    case TDone::LockBusy:
      mLater.push_back(std::move(aJob));
      break;
    case TDone::StoreFailed:
      mFailedJobs.push_back(std::move(aJob));
      break;
    }
  };
  for (TJob& job : later)
    doJob(job);
  for (TJob& job : jobs)
    doJob(job);
  return !mLater.empty();
}

TSessionWriter::TDone TSessionWriter::DoJob(TJob& aJob, std::chrono::milliseconds aLockWait)
{
  if (aJob.kind == TJob::TKind::HandOver)
    return DoHandOver(aJob, aLockWait);
  try
  {
    switch (aJob.kind)
    {
    case TJob::TKind::End:
    case TJob::TKind::EndIfOwned:
    {
      const std::string storeKey = KeyOf(aJob.key);
      const TOwnership ownership{mSettings.instance.owner, mSettings.instance.claim, aJob.epoch};
      // The marker lasts as long as a copy anywhere could still live.
      const std::int64_t until = mSettings.wallNow() + std::max<TMillis>(mTable.Timeouts().idle, 1000);
      mStore.End(storeKey, ownership, until, aJob.kind == TJob::TKind::End);
      {
        std::lock_guard lock(mHeldLock);
        mHeld.erase(storeKey);
      }
      {
        std::lock_guard lock(mQueueLock);
        mEnding.erase(aJob.key);
        mEndingStoreKeys.erase(storeKey);
        if (aJob.kind == TJob::TKind::End)
        {
          const TMillis now = mTable.Now();
          while (!mRecentEnds.empty() && now - mRecentEnds.front().at > RecentEndsKept)
            mRecentEnds.pop_front();
          mRecentEnds.push_back({aJob.key, aJob.epoch, now});
        }
      }
      aJob.waiter.Wake();
      break;
    }
    case TJob::TKind::Write:
    {
      if (Store(aJob.session, *aJob.record) == TStored::Failed)
        mRetry.insert(aJob.key); // the round tries again
      aJob.waiter.Wake();
      return TDone::Done;
    }
    case TJob::TKind::Decline:
      // Not before an end of this session that waits for the store: the
      // taker would take the ended session up.
      if (EndingStoreKey(aJob.storeKey))
      {
        if (aJob.firstTry == 0)
          aJob.firstTry = mTable.Now();
        if (mTable.Now() - aJob.firstTry < HandOverLockWait)
          return TDone::LockBusy;
        break;
      }
      mStore.Decline(aJob.storeKey, aJob.taker);
      break;
    case TJob::TKind::HandOver:
      break;
    }
  }
  catch (...)
  {
    StoreFailed("session end", CurrentReason());
    // The request's reply does not wait for the store any longer: it was
    // told what could be done. An end is tried again at every round; a
    // taker that was not told asks again.
    aJob.waiter.Wake();
    aJob.waiter = {};
    return aJob.kind == TJob::TKind::Decline ? TDone::Done : TDone::StoreFailed;
  }
  StoreWorked();
  return TDone::Done;
}

TSessionWriter::TDone TSessionWriter::DoHandOver(TJob& aJob, std::chrono::milliseconds aLockWait)
{
  const std::shared_ptr<TIWApplication> session = mTable.FindKey(aJob.key);
  const auto decline = [&] {
    // Not held here (any more). Told after every job already queued, so
    // that a logout's end of this session, queued before its copy left the
    // table, is in the store before the taker hears it may take over; not
    // not before that end is in the store, should it wait for the store.
    if (Ending(aJob.key))
    {
      if (aJob.firstTry == 0)
        aJob.firstTry = mTable.Now();
      return mTable.Now() - aJob.firstTry >= HandOverLockWait ? TDone::Done : TDone::LockBusy;
    }
    TJob job;
    job.kind = TJob::TKind::Decline;
    job.taker = aJob.taker;
    try
    {
      job.storeKey = KeyOf(aJob.key);
      Push(std::move(job));
    }
    catch (...)
    {
      StoreFailed("session handover", CurrentReason());
    }
    return TDone::Done;
  };
  if (!session || session->Dead())
    return decline();
  // A request of this process holds it, or is on its way to (woken by the
  // takeover that brought it here): the handover waits for them, a while.
  // The taker's request waits meanwhile.
  const auto waitForRequests = [&] {
    if (aJob.firstTry == 0)
      aJob.firstTry = mTable.Now();
    return mTable.Now() - aJob.firstTry >= HandOverLockWait ? TDone::Done : TDone::LockBusy;
  };
  if (session->Pinned() && (aJob.firstTry == 0 || mTable.Now() - aJob.firstTry < HandOverLockWait))
    return waitForRequests();
  std::unique_lock lock(session->Lock(), std::defer_lock);
  if (aLockWait.count() > 0 ? !lock.try_lock_for(aLockWait) : !lock.try_lock())
    return waitForRequests();
  if (session->Dead())
    return decline();
  std::optional<TSessionRecord> record = TakeRecord(*session);
  if (!record)
    return TDone::Done;
  session->SetLeaving(true);
  session->SetQueued(false);
  session->TakeChanged();
  lock.unlock();
  bool gone = false;
  std::string storeKey;
  try
  {
    storeKey = KeyOf(session->Key());
    const std::string bytes = EncodeSessionRecord(*record);
    const TOwnership ownership{mSettings.instance.owner, mSettings.instance.claim, session->Epoch()};
    const TSessionStore::TWritten handed = mStore.HandOver(storeKey, bytes, record->expiresAt, ownership, aJob.taker);
    gone = true;
    if (handed.result == TSessionStore::TWritten::TResult::Written)
      mHandOvers.fetch_add(1, std::memory_order_relaxed);
    // Its key stays held until the copy is out of the table (Held lets go
    // of it then): the session may be back here already, handed back by
    // the taker, and held again under the same key.
    StoreWorked();
  }
  catch (...)
  {
    StoreFailed("session handover", CurrentReason());
    if (!storeKey.empty())
    {
      // Sent, perhaps, with no answer: a store that was only slow (a
      // frozen Redis) may do it yet. Until a read tells whether it did, the
      // copy takes no change that the handover would then undo: it stays
      // leaving, and its requests wait (or get 503 at their bound).
      mUnsure.push_back({session, storeKey});
      return TDone::Done;
    }
    // Never sent: the copy stays, with what it had that the store may not
    // have, and is written at the next round, as a failed write is.
    mRetry.insert(session->Key());
  }
  if (gone)
    DropLost(session);
  // The requests that waited go on: to the taker through the store, or,
  // when the store failed, with this copy, which stays.
  session->SetLeaving(false);
  session->Lock().WakeAll();
  return TDone::Done;
}

void TSessionWriter::SettleUnsureHandOvers()
{
  std::vector<TUnsureHandOver> unsure;
  unsure.swap(mUnsure);
  for (TUnsureHandOver& handOver : unsure)
  {
    const std::shared_ptr<TIWApplication>& session = handOver.session;
    TLookUp lookUp;
    try
    {
      lookUp = mStore.Read(handOver.storeKey, limits::SessionStoreCallBound);
    }
    catch (...)
    {
      mUnsure.push_back(std::move(handOver));
      continue;
    }
    // A store that is getting its entries back (a new master, a restart)
    // cannot say yet whether the handover reached the replica that is the
    // master now. A write of the copy can: it is fenced like any write,
    // refused when the handover happened (and the copy is dropped then),
    // made when it did not. Until then the copy takes no change.
    if (lookUp.kind == TLookUp::TKind::Recovering)
    {
      std::optional<TSessionRecord> record;
      {
        std::unique_lock lock(session->Lock(), std::try_to_lock);
        if (lock.owns_lock())
          record = TakeRecord(*session);
      }
      if (!record || Store(session, *record) == TStored::Failed)
      {
        mUnsure.push_back(std::move(handOver));
        continue;
      }
      session->SetLeaving(false);
      session->Lock().WakeAll();
      continue;
    }
    const bool stillHere = lookUp.kind == TLookUp::TKind::Missing ||
                           (lookUp.kind == TLookUp::TKind::Found && lookUp.session.claim == mSettings.instance.claim &&
                            lookUp.session.epoch == session->Epoch());
    if (stillHere)
      mRetry.insert(session->Key()); // the handover never happened: the copy is written again
    else
      DropLost(session); // it did, or the session moved or ended since
    session->SetLeaving(false);
    session->Lock().WakeAll();
  }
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
  record.owner = mSettings.instance.owner;
  record.idleTimeoutMs = mTable.Timeouts().idle;
  record.expiresAt = mSettings.wallNow() + left;
  // The store keeps owner, claim and generation beside the record, where
  // its checks can see them.
  record.generation = 0;
  // From here on the session counts as stored: its ending ends the record,
  // even if this write fails.
  aSession.SetStoredUntil(std::max<TMillis>(1, now + left));
  return record;
}

TSessionWriter::TStored TSessionWriter::Store(const std::shared_ptr<TIWApplication>& aSession,
                                             const TSessionRecord& aRecord)
{
  try
  {
    // Ended while this was being encoded, or lost to another process: its
    // ending saw to its record, and nothing may bring it back. A notice
    // that comes after this check finds the write fenced on the store's
    // side.
    if (aSession->Dead())
      return TStored::Skipped;
    const std::string bytes = EncodeSessionRecord(aRecord);
    const std::string storeKey = KeyOf(aSession->Key());
    const TOwnership ownership{mSettings.instance.owner, mSettings.instance.claim, aSession->Epoch()};
    const TSessionStore::TWritten written = mStore.Write(storeKey, bytes, aRecord.expiresAt, ownership);
    if (written.result != TSessionStore::TWritten::TResult::Written)
    {
      // Another process owns it now, or it ended there.
      DropLost(aSession);
      return TStored::Skipped;
    }
    if (aSession->Epoch() == 0)
      aSession->SetEpoch(written.epoch);
    Hold(storeKey, aSession->Key());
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

bool TSessionWriter::WriteBeforeReply(TIWApplication& aSession, const TWaiter& aWaiter)
{
  if (!AtOnce() || aSession.Dead() || aSession.Fresh() || !aSession.Queued())
    return false;
  const std::shared_ptr<TIWApplication> session = mTable.FindKey(aSession.Key());
  if (session.get() != &aSession)
    return false;
  aSession.SetQueued(false);
  if (!aSession.TakeChanged())
    return false;
  std::optional<TSessionRecord> record = TakeRecord(aSession);
  if (!record)
    return false;
  TJob job;
  job.kind = TJob::TKind::Write;
  job.key = aSession.Key();
  job.session = session;
  job.record = std::move(record);
  job.waiter = aWaiter;
  Push(std::move(job));
  return true;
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
      empty = mQueue.empty() && mBusy.empty() && mJobs.empty() && mLater.empty();
    }
    // A write or an end that failed is not tried again here: at shutdown
    // the store is not waited for.
    if (empty || std::chrono::steady_clock::now() >= end)
      return written;
  }
}

void TSessionWriter::Leave()
{
  try
  {
    mStore.Leave();
  }
  catch (...)
  {
    // Takers then wait until this process's check-in runs out.
    StoreFailed("session store", CurrentReason());
  }
}

bool TSessionWriter::End(TIWApplication& aSession, const TWaiter& aWaiter)
{
  aSession.MarkDead();
  if (!aSession.Stored())
    return false;
  TJob job;
  job.kind = TJob::TKind::End;
  job.key = aSession.Key();
  job.epoch = aSession.Epoch();
  job.waiter = aWaiter;
  std::string storeKey;
  try
  {
    storeKey = KeyOf(job.key);
  }
  catch (const TSessionStoreError&)
  {
    // Not keyed yet (never reached): nobody can ask for it either.
  }
  {
    std::lock_guard lock(mQueueLock);
    mEnding.insert(job.key);
    if (!storeKey.empty())
      mEndingStoreKeys.insert(storeKey);
  }
  Push(std::move(job));
  return true;
}

bool TSessionWriter::EndingStoreKey(const std::string& aStoreKey)
{
  std::lock_guard lock(mQueueLock);
  return mEndingStoreKeys.contains(aStoreKey);
}

bool TSessionWriter::Ending(const TSessionKey& aKey)
{
  std::lock_guard lock(mQueueLock);
  return mEnding.contains(aKey);
}

void TSessionWriter::Ended(const TIWApplication& aSession) noexcept
{
  if (!aSession.Stored())
    return;
  try
  {
    TJob job;
    job.kind = TJob::TKind::EndIfOwned;
    job.key = aSession.Key();
    job.epoch = aSession.Epoch();
    std::string storeKey = KeyOf(job.key);
    std::lock_guard lock(mQueueLock);
    mEnding.insert(job.key);
    mEndingStoreKeys.insert(std::move(storeKey));
    mJobs.push_back(std::move(job));
  }
  catch (...)
  {
    // Out of memory: the record outlives its session until it expires in the store.
  }
}

void TSessionWriter::HandOver(const TSessionKey& aKey, const TStoreInstance& aTaker)
{
  TJob job;
  job.kind = TJob::TKind::HandOver;
  job.key = aKey;
  job.taker = aTaker;
  Push(std::move(job));
}

void TSessionWriter::Decline(const std::string& aStoreKey, const TStoreInstance& aTaker)
{
  TJob job;
  job.kind = TJob::TKind::Decline;
  job.storeKey = aStoreKey;
  job.taker = aTaker;
  Push(std::move(job));
}

std::optional<TSessionKey> TSessionWriter::Held(const std::string& aStoreKey)
{
  std::lock_guard lock(mHeldLock);
  const auto it = mHeld.find(aStoreKey);
  if (it == mHeld.end())
    return std::nullopt;
  if (!mTable.FindKey(it->second))
  {
    mHeld.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void TSessionWriter::Hold(const std::string& aStoreKey, const TSessionKey& aKey)
{
  std::lock_guard lock(mHeldLock);
  mHeld.insert_or_assign(aStoreKey, aKey);
}

void TSessionWriter::Established(const TIWApplication& aSession) noexcept
{
  try
  {
    Hold(KeyOf(aSession.Key()), aSession.Key());
  }
  catch (...)
  {
    // The store cannot key it yet (never reached): nobody can ask for it
    // either. Its first write holds it.
  }
}

void TSessionWriter::DropLost(const std::shared_ptr<TIWApplication>& aSession) noexcept
{
  // Without the session's lock: a request under way on it finishes, none
  // after it serves it (Dead), and no write of it starts.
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

void TSessionWriter::WriteAllAgain(std::string_view aWhy)
{
  if (!aWhy.empty() && mErrors)
    mErrors->Report("session store", mStore.Description(), std::string(aWhy) + "; every session held is written again");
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
    mTable.Remove(*session, TSessionEnd::Moved);
    lock.unlock();
    DestroySession(*session);
  }
  if (!busy.empty())
  {
    std::lock_guard lock(mQueueLock);
    mLost.insert(mLost.end(), busy.begin(), busy.end());
  }
}

void TSessionWriter::StoreFailed(std::string_view aWhere, std::string_view aReason, bool aReads)
{
  // One outage, reported once, from the first failure while everything
  // worked to the moment everything works again: a Redis out of memory
  // answers reads and refuses writes, and is one outage, not one a round.
  std::lock_guard lock(mHealthLock);
  const bool underWay = mReadsFailing || mWritesFailing;
  (aReads ? mReadsFailing : mWritesFailing) = true;
  if (underWay)
    return;
  mFailing.store(true, std::memory_order_relaxed);
  mOutages.fetch_add(1, std::memory_order_relaxed);
  if (mErrors)
    mErrors->Report("session store failed", aWhere, aReason);
}

void TSessionWriter::StoreWorked(bool aReads)
{
  if (!mFailing.load(std::memory_order_relaxed))
    return;
  std::lock_guard lock(mHealthLock);
  (aReads ? mReadsFailing : mWritesFailing) = false;
  if (mReadsFailing || mWritesFailing || !mFailing.load(std::memory_order_relaxed))
    return;
  mFailing.store(false, std::memory_order_relaxed);
  mRecoveries.fetch_add(1, std::memory_order_relaxed);
  if (mErrors)
    mErrors->Report("session store works again", "session writer", "reads and writes succeed");
}
