#include "server/ConnectionSet.h"

#include <utility>
#include <vector>

bool TConnectionSet::Admit(const std::shared_ptr<TConnection>& aConnection, std::uint32_t aAddress)
{
  // A connection asked to close is let go of only after the lock: if this
  // were its last owner, its destructor would come back here to Remove it.
  std::shared_ptr<TConnection> evicted;
  std::lock_guard lock(mLock);
  std::size_t& fromAddress = mPerAddress[aAddress];
  // Making room closes a connection asynchronously: until it is gone the set
  // may hold one more than its limit. An address at its limit makes room
  // from its own connections only; that frees a place under the total limit
  // as well.
  const bool atAddressLimit = !mLimits.unlimitedAddresses.Contains(aAddress) && fromAddress >= mLimits.perAddress;
  const bool atLimit = atAddressLimit || mConnections.size() >= mLimits.total;
  if (atLimit)
    evicted = OldestIdle(!atAddressLimit, aAddress);
  if (atLimit && !evicted)
  {
    if (fromAddress == 0)
      mPerAddress.erase(aAddress);
    ++mRefused;
    return false;
  }
  if (evicted)
    evicted->CloseIfIdle();
  ++fromAddress;
  mConnections.emplace(aConnection.get(), TEntry{aConnection, aAddress});
  return true;
}

std::shared_ptr<TConnection> TConnectionSet::OldestIdle(bool aAnyAddress, std::uint32_t aAddress) const
{
  const TEntry* oldest = nullptr;
  std::int64_t oldestSince = 0;
  for (const auto& [raw, entry] : mConnections)
  {
    if (!aAnyAddress && entry.address != aAddress)
      continue;
    const std::int64_t since = raw->IdleSince();
    if (since > 0 && (!oldest || since < oldestSince))
    {
      oldest = &entry;
      oldestSince = since;
    }
  }
  return oldest ? oldest->connection.lock() : nullptr;
}

void TConnectionSet::Remove(TConnection* aConnection)
{
  std::lock_guard lock(mLock);
  const auto it = mConnections.find(aConnection);
  if (it == mConnections.end())
    return;
  if (const auto count = mPerAddress.find(it->second.address); count != mPerAddress.end() && --count->second == 0)
    mPerAddress.erase(count);
  mConnections.erase(it);
}

void TConnectionSet::ShutdownAll()
{
  // Let go of after the lock, as in Admit.
  std::vector<std::shared_ptr<TConnection>> open;
  {
    std::lock_guard lock(mLock);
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

std::size_t TConnectionSet::TakeRefused()
{
  std::lock_guard lock(mLock);
  return std::exchange(mRefused, 0);
}

void TConnectionSet::CountFailedHandshake()
{
  mFailedHandshakes.fetch_add(1, std::memory_order_relaxed);
}

std::size_t TConnectionSet::TakeFailedHandshakes()
{
  return mFailedHandshakes.exchange(0, std::memory_order_relaxed);
}
