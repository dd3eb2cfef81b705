#include "session/SessionQuota.h"

#include "session/Application.h"

#include <cassert>

bool TSessionQuota::TryReserve(const TIpAddress& aAddress)
{
  const TIpAddress group = aAddress.Group();
  std::lock_guard lock(mLock);
  TAddress& address = mAddresses[group];
  if (mCount >= mLimits.total || address.count >= mLimits.perAddress)
  {
    if (address.count == 0)
      mAddresses.erase(group);
    return false;
  }
  ++mCount;
  ++address.count;
  return true;
}

void TSessionQuota::Release(const TIpAddress& aAddress) noexcept
{
  std::lock_guard lock(mLock);
  --mCount;
  const auto it = mAddresses.find(aAddress.Group());
  if (it != mAddresses.end() && --it->second.count == 0)
    mAddresses.erase(it);
}

void TSessionQuota::AddFresh(TIWApplication& aSession) noexcept
{
  std::lock_guard lock(mLock);
  // The address's entry exists while it counts a session, this one among
  // them; looking it up (rather than operator[]) cannot allocate.
  const auto address = mAddresses.find(aSession.mAddress.Group());
  assert(address != mAddresses.end() && !aSession.Linked());
  if (address == mAddresses.end())
    return;
  TList& perAddress = address->second.fresh;
  aSession.mFresh = true;
  aSession.mFreshPrev = mFresh.back;
  aSession.mFreshNext = nullptr;
  (mFresh.back ? mFresh.back->mFreshNext : mFresh.front) = &aSession;
  mFresh.back = &aSession;
  aSession.mAddressPrev = perAddress.back;
  aSession.mAddressNext = nullptr;
  (perAddress.back ? perAddress.back->mAddressNext : perAddress.front) = &aSession;
  perAddress.back = &aSession;
}

void TSessionQuota::Unlink(TIWApplication& aSession) noexcept
{
  if (!aSession.mFresh)
    return;
  aSession.mFresh = false;
  (aSession.mFreshPrev ? aSession.mFreshPrev->mFreshNext : mFresh.front) = aSession.mFreshNext;
  (aSession.mFreshNext ? aSession.mFreshNext->mFreshPrev : mFresh.back) = aSession.mFreshPrev;
  if (const auto it = mAddresses.find(aSession.mAddress.Group()); it != mAddresses.end())
  {
    TList& perAddress = it->second.fresh;
    (aSession.mAddressPrev ? aSession.mAddressPrev->mAddressNext : perAddress.front) = aSession.mAddressNext;
    (aSession.mAddressNext ? aSession.mAddressNext->mAddressPrev : perAddress.back) = aSession.mAddressPrev;
  }
  aSession.mFreshPrev = aSession.mFreshNext = aSession.mAddressPrev = aSession.mAddressNext = nullptr;
}

void TSessionQuota::Establish(TIWApplication& aSession) noexcept
{
  std::lock_guard lock(mLock);
  Unlink(aSession);
}

void TSessionQuota::Forget(TIWApplication& aSession) noexcept
{
  std::lock_guard lock(mLock);
  Unlink(aSession);
}

std::vector<TSessionKey> TSessionQuota::Candidates(const TIpAddress& aAddress, std::size_t aCount) const
{
  std::vector<TSessionKey> keys;
  std::lock_guard lock(mLock);
  const auto address = mAddresses.find(aAddress.Group());
  if (address != mAddresses.end() && address->second.count >= mLimits.perAddress)
  {
    for (const TIWApplication* s = address->second.fresh.front; s && keys.size() < aCount; s = s->mAddressNext)
      keys.push_back(s->Key());
  }
  else
  {
    for (const TIWApplication* s = mFresh.front; s && keys.size() < aCount; s = s->mFreshNext)
      keys.push_back(s->Key());
  }
  return keys;
}

std::size_t TSessionQuota::Count() const
{
  std::lock_guard lock(mLock);
  return mCount;
}
