/*
 * Keeps the live sessions in 64 shards. Each shard has a set found by key and a min-heap of
 * deadline entries, and a quota counts places per address. Create or CreateWithKey reserves a
 * place, ending a fresh idle session when a limit is reached. Insert or InsertUnlessPresent then
 * links the session, or Discard gives the place back. ExpireIdle, EndFreshSession and DestroyAll
 * end sessions through Remove while holding the session's lock, then call DestroySession after
 * releasing it. Heap entries may outlive their sessions or come due early; TakeDue drops or files
 * them again.
 */
#include "session/SessionTable.h"

#include "session/SessionWriter.h"

#include <algorithm>

TSessionTable::TSessionTable(TClock aClock, TTimeouts aTimeouts, const TSessionServices& aServices,
                             TSessionQuota::TLimits aLimits)
    : mClock(std::move(aClock)), mTimeouts(aTimeouts), mServices(aServices), mQuota(aLimits)
{
}

TSessionTable::~TSessionTable()
{
  DestroyAll();
}

// The shard is byte 15 modulo 64: a last byte of 200 gives shard 8.
TSessionTable::TShard& TSessionTable::ShardOf(const TSessionKey& aKey) const
{
  // The key's last byte is independent of the bytes the map hashes on.
  return mShards[aKey[15] % ShardCount];
}

std::shared_ptr<TIWApplication> TSessionTable::Create(const TIpAddress& aAddress)
{
  return Make(nullptr, aAddress);
}

std::shared_ptr<TIWApplication> TSessionTable::CreateWithKey(const TSessionKey& aKey, const TIpAddress& aAddress)
{
  return Make(&aKey, aAddress);
}

std::shared_ptr<TIWApplication> TSessionTable::Make(const TSessionKey* aKey, const TIpAddress& aAddress)
{
  // A few rounds: another newcomer may take the place just made.
  constexpr int Rounds = 4;
  // Each failed reservation ends one fresh session and tries again. After four evictions whose
  // places were each taken by someone else, round reaches 4 and the newcomer is refused. That is
  // at most five reservation attempts.
  for (int round = 0; !mQuota.TryReserve(aAddress); ++round)
  {
    if (round == Rounds || !EndFreshSession(aAddress))
    {
      ++mRefused;
      return nullptr;
    }
  }
  try
  {
    // If construction throws, the place reserved above is given back before rethrowing, so the
    // quota count does not grow.
    return std::make_shared<TIWApplication>(aKey ? *aKey : NewSessionKey(), mClock(), mTimeouts.firstRequest, mServices,
                                            aAddress, mWriter);
  }
  catch (...)
  {
    mQuota.Release(aAddress);
    throw;
  }
}

bool TSessionTable::EndFreshSession(const TIpAddress& aAddress)
{
  // Candidates no longer in the table are skipped. try_to_lock means a session in use is never
  // waited for; the next candidate is tried instead.
  for (const TSessionKey& key : mQuota.Candidates(aAddress, 4))
  {
    const std::shared_ptr<TIWApplication> session = FindKey(key);
    if (!session)
      continue;
    std::unique_lock lock(session->Lock(), std::try_to_lock);
    // In use, or its second request came meanwhile: it stays.
    if (!lock.owns_lock() || session->Dead() || !session->Fresh())
      continue;
    // Remove runs under the session's lock, then the writer hears of the end. Only after unlocking
    // is the session destroyed.
    Remove(*session, TSessionEnd::Eviction);
    if (mWriter)
      mWriter->Ended(*session);
    lock.unlock();
    DestroySession(*session);
    ++mEvicted;
    return true;
  }
  return false;
}

void TSessionTable::Insert(const std::shared_ptr<TIWApplication>& aSession)
{
  Link(aSession, false);
}

std::shared_ptr<TIWApplication> TSessionTable::InsertUnlessPresent(const std::shared_ptr<TIWApplication>& aSession)
{
  return Link(aSession, true);
}

std::shared_ptr<TIWApplication> TSessionTable::Link(const std::shared_ptr<TIWApplication>& aSession, bool aUnlessPresent)
{
  std::shared_ptr<TIWApplication> present;
  // The quota's lists first, which cannot fail, so that the quota's mutex is
  // not taken under the shard's; each step that allocates below is undone
  // if a later one throws.
  mQuota.AddFresh(*aSession);
  try
  {
    TShard& shard = ShardOf(aSession->Key());
    std::unique_lock lock(shard.mutex);
    if (aUnlessPresent)
    {
      if (auto it = shard.sessions.find(aSession->Key()); it != shard.sessions.end())
        present = *it;
    }
    // The shard mutex is released before the quota is touched, so the quota's mutex is never taken
    // under it.
    if (present)
    {
      lock.unlock();
      mQuota.Forget(*aSession);
      mQuota.Release(aSession->Address());
      return present;
    }
    if (mInsertFault)
      mInsertFault(TInsertStep::DeadlineEntry);
    // The entry goes to the vector's end before the set insert, so a throwing insert is undone by
    // pop_back. push_heap runs only once both steps succeeded.
    shard.deadlines.push_back({aSession->Deadline(), aSession->Key()});
    try
    {
      if (mInsertFault)
        mInsertFault(TInsertStep::ShardSet);
      shard.sessions.insert(aSession);
    }
    catch (...)
    {
      shard.deadlines.pop_back(); // not yet part of the heap
      throw;
    }
    std::push_heap(shard.deadlines.begin(), shard.deadlines.end(), std::greater<>());
    // The live count grows only once the session is fully linked, matching the decrement in
    // Remove.
    mLive.fetch_add(1, std::memory_order_relaxed);
  }
  catch (...)
  {
    mQuota.Forget(*aSession);
    mQuota.Release(aSession->Address());
    throw;
  }
  CountEvent(mCounters, aUnlessPresent ? TCounterIndex::SessionsRestored : TCounterIndex::SessionsStarted);
  // nullptr tells InsertUnlessPresent's caller that aSession itself went in.
  return nullptr;
}

void TSessionTable::Discard(const TIWApplication& aSession)
{
  mQuota.Release(aSession.Address());
}

void TSessionTable::Established(TIWApplication& aSession)
{
  mQuota.Establish(aSession);
}

std::shared_ptr<TIWApplication> TSessionTable::Find(std::string_view aCookieValue) const
{
  const std::optional<TSessionKey> key = ParseSessionKey(aCookieValue);
  return key ? FindKey(*key) : nullptr;
}

std::shared_ptr<TIWApplication> TSessionTable::FindKey(const TSessionKey& aKey) const
{
  TShard& shard = ShardOf(aKey);
  std::lock_guard lock(shard.mutex);
  auto it = shard.sessions.find(aKey);
  return it == shard.sessions.end() ? nullptr : *it;
}

void TSessionTable::Remove(TIWApplication& aSession, TSessionEnd aWhy)
{
  // Marking dead first lets anyone holding a Find result see Dead once they lock.
  aSession.MarkDead();
  bool removed = false;
  {
    TShard& shard = ShardOf(aSession.Key());
    std::lock_guard lock(shard.mutex);
    // Its deadline entry stays behind and is dropped when it comes due...
    if (auto it = shard.sessions.find(aSession.Key()); it != shard.sessions.end())
    {
      shard.sessions.erase(it);
      mLive.fetch_sub(1, std::memory_order_relaxed);
      removed = true;
    }
    // ...unless sessions end faster than their entries come due (a flood of
    // newcomers making room for each other): then the entries of the live
    // ones are filed anew, which costs no more than the removals did.
    if (shard.deadlines.size() > 2 * shard.sessions.size() + MinDeadlinesKept)
      RefileDeadlines(shard);
  }
  // Only the call that actually erased the session gives back its place. A repeated Remove does
  // not release the quota twice.
  if (removed)
  {
    mQuota.Forget(aSession);
    mQuota.Release(aSession.Address());
    CountEvent(mCounters, TCounterIndex::Ended(aWhy));
  }
}

void TSessionTable::RefileDeadlines(TShard& aShard)
{
  aShard.deadlines.clear();
  for (const std::shared_ptr<TIWApplication>& session : aShard.sessions)
    aShard.deadlines.push_back({session->Deadline(), session->Key()});
  // Rebuilding is linear in the shard's live sessions, and stale entries disappear.
  std::make_heap(aShard.deadlines.begin(), aShard.deadlines.end(), std::greater<>());
}

void TSessionTable::Requeue(TShard& aShard, const TSessionKey& aKey, TMillis aAt)
{
  aShard.deadlines.push_back({aAt, aKey});
  std::push_heap(aShard.deadlines.begin(), aShard.deadlines.end(), std::greater<>());
}

std::vector<std::shared_ptr<TIWApplication>> TSessionTable::TakeDue(TShard& aShard, TMillis aNow,
                                                                   std::size_t& aExamined)
{
  std::vector<std::shared_ptr<TIWApplication>> due;
  std::vector<TDeadline> early;
  std::lock_guard lock(aShard.mutex);
  auto& heap = aShard.deadlines;
  // std::greater makes the front the earliest deadline, so the loop stops at the first entry not
  // yet due.
  while (!heap.empty() && heap.front().at <= aNow)
  {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const TDeadline entry = heap.back();
    heap.pop_back();
    ++aExamined;
    auto it = aShard.sessions.find(entry.key);
    if (it == aShard.sessions.end())
      continue; // ended some other way
    // A session touched since its entry was filed has a later deadline. It is collected and filed
    // again at that deadline after the loop, not destroyed.
    const TMillis deadline = (*it)->Deadline();
    if (deadline > aNow)
      early.push_back({deadline, entry.key});
    else
      due.push_back(*it);
  }
  for (const TDeadline& entry : early)
    Requeue(aShard, entry.key, entry.at);
  return due;
}

TSessionTable::TCheck TSessionTable::ExpireIdle()
{
  TCheck check;
  for (TShard& shard : mShards)
  {
    // The clock is read again for each shard.
    const TMillis now = mClock();
    for (const std::shared_ptr<TIWApplication>& session : TakeDue(shard, now, check.examined))
    {
      std::unique_lock sessionLock(session->Lock(), std::try_to_lock);
      // A session in use, or touched since it was taken, waits for a later check.
      if (!sessionLock.owns_lock() || session->Deadline() > now)
      {
        std::lock_guard lock(shard.mutex);
        // The max keeps the new entry after now, so a busy session whose deadline passed is not
        // taken again in this check. For example, now 1000 and deadline 900 give 1001.
        Requeue(shard, session->Key(), std::max(session->Deadline(), now + 1));
        continue;
      }
      // A session already marked dead is neither removed nor destroyed here, and its entry is not
      // filed again.
      if (session->Dead())
        continue;
      Remove(*session, TSessionEnd::Expiry);
      if (mWriter)
        mWriter->Ended(*session);
      sessionLock.unlock();
      DestroySession(*session);
      ++check.destroyed;
    }
  }
  return check;
}

void TSessionTable::DestroyAll()
{
  for (TShard& shard : mShards)
  {
    // The set is copied under the shard mutex. Each session's lock is then awaited without it, so
    // the shard mutex is never held while waiting.
    std::vector<std::shared_ptr<TIWApplication>> sessions;
    {
      std::lock_guard lock(shard.mutex);
      sessions.assign(shard.sessions.begin(), shard.sessions.end());
    }
    for (const std::shared_ptr<TIWApplication>& session : sessions)
    {
      std::unique_lock sessionLock(session->Lock());
      if (session->Dead())
        continue;
      // Unlike expiry and eviction, shutdown does not tell the writer, so stored records are not
      // ended.
      Remove(*session, TSessionEnd::Shutdown);
      sessionLock.unlock();
      DestroySession(*session);
    }
    std::lock_guard lock(shard.mutex);
    // Entries left by sessions already removed, or skipped as dead, are cleared.
    shard.deadlines.clear();
  }
}

void DestroySession(TIWApplication& aSession)
{
  TCurrentSessionGuard current(&aSession);
  aSession.Destroy();
}
