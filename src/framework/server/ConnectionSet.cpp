/*
 * Keeps the admitted connections, counted in total and per address group, within
 * TConnectionLimits, and holds newcomers that arrive at a limit until a place frees. Admit either
 * inserts a newcomer that fits, or asks the oldest idle connection to close and queues the
 * newcomer in mWaiting, or refuses it. Remove, called from a closing connection's destructor, and
 * the periodic Expire both hand freed places to waiters in arrival order. mLock guards the maps,
 * the queue and the plain counters; CloseIfIdle, Start and Shutdown run, and shared pointers are
 * released, only after unlocking, since a released last owner comes back into Remove.
 */
#include "server/ConnectionSet.h"

#include <algorithm>
#include <utility>

TConnectionSet::TConnectionSet(TConnectionLimits aLimits, TErrorLog* aErrors, TClock aClock)
    : mLimits(std::move(aLimits)), mErrors(aErrors), mClock(std::move(aClock))
{
}

TConnectionSet::~TConnectionSet()
{
  // Waiters' destructors come back to Remove: let go of them unlocked.
  std::deque<TWaiter> waiting;
  {
    // The deque is declared outside this block, so the waiters are destroyed only after lock_guard
    // has released mLock.
    std::lock_guard lock(mLock);
    waiting.swap(mWaiting);
  }
}

bool TConnectionSet::Fits(const TIpAddress& aAddress) const
{
  // The total is checked first, so even an address in unlimitedAddresses cannot push the count
  // past it.
  if (mConnections.size() >= mLimits.total)
    return false;
  if (mLimits.unlimitedAddresses.Contains(aAddress))
    return true;
  // A group with no entry holds no connections and fits whenever perAddress is above zero.
  const auto count = mPerAddress.find(aAddress.Group());
  return count == mPerAddress.end() || count->second < mLimits.perAddress;
}

void TConnectionSet::Insert(const std::shared_ptr<TConnection>& aConnection, const TIpAddress& aAddress)
{
  ++mPerAddress[aAddress.Group()];
  mConnections.emplace(aConnection.get(), TEntry{aConnection, aAddress});
  // Caller holds mLock and has checked Fits; mPeak only grows here and is reset by TakePeak.
  mPeak = std::max(mPeak, mConnections.size());
}

TAdmission TConnectionSet::Admit(const std::shared_ptr<TConnection>& aConnection, const TIpAddress& aAddress)
{
  // Asked to close only after the lock: CloseIfIdle may let go of the last
  // owner, whose destructor comes back here to Remove it.
  std::shared_ptr<TConnection> asked;
  TAdmission admission = TAdmission::Refused;
  {
    std::lock_guard lock(mLock);
    // Every place a connection frees goes to the first waiter it fits
    // (Remove), so no waiter fits now: one that fits goes ahead of them.
    if (Fits(aAddress))
    {
      Insert(aConnection, aAddress);
      return TAdmission::Admitted;
    }
    const TMillis now = mClock();
    asked = AskOldestIdle(aAddress, now);
    if (asked)
    {
      // A waiter's since and askedAt both start now: Expire asks again after AskAgainAfter and
      // drops it after MaxWait.
      mWaiting.push_back(TWaiter{aConnection, aAddress, now, now});
      admission = TAdmission::Waiting;
    }
    else
    {
      ++mRefused;
      // With total 10'000 and 10'000 open, the refusal counts as TotalLimit; below the total it
      // can only have been the address limit.
      const bool full = mConnections.size() >= mLimits.total;
      ++mRefusalTotals[static_cast<std::size_t>(full ? TConnectionRefusal::TotalLimit : TConnectionRefusal::AddressLimit)];
    }
  }
  if (asked)
    asked->CloseIfIdle();
  return admission;
}

std::shared_ptr<TConnection> TConnectionSet::AskOldestIdle(const TIpAddress& aAddress, TMillis aNow)
{
  // An address at its limit makes room from its own connections only; that
  // frees a place under the total limit as well. Another client's connection
  // would let one address grow past its limit at everyone else's cost.
  const auto count = mPerAddress.find(aAddress.Group());
  // With perAddress 256, a group holding 256 may only close its own idle connections; at 255 it
  // was the total that was hit, so any address's idle connection qualifies.
  const bool ownOnly = !mLimits.unlimitedAddresses.Contains(aAddress) && count != mPerAddress.end() &&
                       count->second >= mLimits.perAddress;
  TEntry* oldest = nullptr;
  std::int64_t oldestSince = 0;
  for (auto& [raw, entry] : mConnections)
  {
    if (ownOnly && entry.address.Group() != aAddress.Group())
      continue;
    // An entry asked at 1'000 ms is skipped at 1'200 and may be asked again from 1'250.
    if (entry.askedAt != 0 && aNow - entry.askedAt < AskAgainAfter)
      continue;
    const std::int64_t since = raw->IdleSince();
    // Only a positive IdleSince is idle (0: busy or closed, -1: already told to close); the
    // smallest value has been idle longest.
    if (since > 0 && (!oldest || since < oldestSince))
    {
      oldest = &entry;
      oldestSince = since;
    }
  }
  if (!oldest)
    return nullptr;
  // The weak pointer is empty once the connection's destructor has begun but Remove has not yet
  // run; then askedAt stays untouched and the caller sees nothing idle.
  std::shared_ptr<TConnection> connection = oldest->connection.lock();
  if (connection)
    oldest->askedAt = aNow;
  return connection;
}

void TConnectionSet::AdmitWaiting(std::vector<std::shared_ptr<TConnection>>& aStarted)
{
  if (mShutDown)
    return;
  // A waiter whose address is still full is skipped but keeps its place, so a later waiter of
  // another address may go first.
  for (auto it = mWaiting.begin(); it != mWaiting.end() && mConnections.size() < mLimits.total;)
  {
    if (!Fits(it->address))
    {
      ++it;
      continue;
    }
    Insert(it->connection, it->address);
    aStarted.push_back(std::move(it->connection));
    it = mWaiting.erase(it);
  }
}

void TConnectionSet::Remove(TConnection* aConnection)
{
  std::vector<std::shared_ptr<TConnection>> started;
  {
    std::lock_guard lock(mLock);
    const auto it = mConnections.find(aConnection);
    if (it == mConnections.end())
      return;
    // A group's count reaching zero is erased, so Fits treats it as empty.
    if (const auto count = mPerAddress.find(it->second.address.Group()); count != mPerAddress.end() && --count->second == 0)
      mPerAddress.erase(count);
    mConnections.erase(it);
    if (!mWaiting.empty())
      AdmitWaiting(started);
  }
  for (const auto& connection : started)
    connection->Start();
}

void TConnectionSet::Expire()
{
  std::vector<std::shared_ptr<TConnection>> started;
  std::vector<std::shared_ptr<TConnection>> asked;
  std::vector<std::shared_ptr<TConnection>> dropped;
  {
    std::lock_guard lock(mLock);
    if (mWaiting.empty())
      return;
    AdmitWaiting(started);
    const TMillis now = mClock();
    for (auto it = mWaiting.begin(); it != mWaiting.end();)
    {
      // Entries moved into dropped are released when the function returns, after the lock.
      if (now - it->since >= MaxWait)
      {
        dropped.push_back(std::move(it->connection));
        it = mWaiting.erase(it);
        ++mRefused;
        ++mRefusalTotals[static_cast<std::size_t>(TConnectionRefusal::WaitedTooLong)];
        continue;
      }
      if (now - it->askedAt >= AskAgainAfter)
      {
        // The connection asked for it started a request instead (or is slow
        // to go): another idle one is asked.
        if (auto next = AskOldestIdle(it->address, now))
        {
          asked.push_back(std::move(next));
          // Resetting askedAt makes the next ask come at least AskAgainAfter later.
          it->askedAt = now;
        }
      }
      ++it;
    }
  }
  for (const auto& connection : asked)
    connection->CloseIfIdle();
  for (const auto& connection : started)
    connection->Start();
}

void TConnectionSet::ShutdownAll()
{
  // Let go of after the lock, as in Admit.
  std::vector<std::shared_ptr<TConnection>> open;
  std::deque<TWaiter> waiting;
  {
    std::lock_guard lock(mLock);
    // Set under the lock, so neither Remove nor Expire admits a waiter afterwards.
    mShutDown = true;
    waiting.swap(mWaiting);
    for (auto& [raw, entry] : mConnections)
      if (auto connection = entry.connection.lock())
        open.push_back(std::move(connection));
  }
  for (const auto& connection : open)
    connection->Shutdown();
}

std::size_t TConnectionSet::Count() const
{
  std::lock_guard lock(mLock);
  return mConnections.size();
}

std::size_t TConnectionSet::WaitingCount() const
{
  std::lock_guard lock(mLock);
  return mWaiting.size();
}

std::size_t TConnectionSet::TakePeak()
{
  std::lock_guard lock(mLock);
  // The peak restarts at the present count, not at zero, so the next period includes the
  // connections still open.
  return std::exchange(mPeak, mConnections.size());
}

std::size_t TConnectionSet::TakeRefused()
{
  std::lock_guard lock(mLock);
  return std::exchange(mRefused, 0);
}

TConnectionSet::TRefusals TConnectionSet::RefusalTotals() const
{
  std::lock_guard lock(mLock);
  return mRefusalTotals;
}

void TConnectionSet::AddRequestBytes(std::int64_t aBytes)
{
  // fetch_add returns the old total, so adding aBytes gives the new one; a negative aBytes gives
  // memory back.
  const std::int64_t now = mRequestBytes.fetch_add(aBytes, std::memory_order_relaxed) + aBytes;
  std::int64_t peak = mRequestBytesPeak.load(std::memory_order_relaxed);
  // A failed compare_exchange reloads peak, and the loop stops once another thread has stored a
  // peak at least as high.
  while (now > peak && !mRequestBytesPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
  {
  }
}

std::size_t TConnectionSet::RequestBytes() const
{
  // The total can briefly be negative when a give-back is counted before its matching add; it
  // reads as 0.
  return static_cast<std::size_t>(std::max<std::int64_t>(0, mRequestBytes.load(std::memory_order_relaxed)));
}

std::size_t TConnectionSet::TakeRequestBytesPeak()
{
  const std::int64_t peak = mRequestBytesPeak.exchange(mRequestBytes.load(std::memory_order_relaxed),
                                                       std::memory_order_relaxed);
  return static_cast<std::size_t>(std::max<std::int64_t>(0, peak));
}

void TConnectionSet::CountFailedHandshake()
{
  mFailedHandshakes.fetch_add(1, std::memory_order_relaxed);
}

std::size_t TConnectionSet::TakeFailedHandshakes()
{
  return mFailedHandshakes.exchange(0, std::memory_order_relaxed);
}
