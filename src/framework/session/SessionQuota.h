#pragma once

#include "http/IpAddress.h"
#include "session/SessionId.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class TIWApplication;

// How many sessions the server holds, in all and per client address (an
// IPv6 client by its /64: TIpAddress::Group), and
// which of them may make room for a newcomer: only sessions whose browser
// never sent a second request ("fresh" ones: robots, one-off requests, a
// flood of cookieless requests), oldest first. A session that is in use is
// never ended for a newcomer.
//
// Threads: every call takes the quota's mutex briefly. It may be taken
// while a session's lock is held (AddFresh, Establish, Forget), never the
// other way round: nobody locks or destroys a session while holding it. A
// session's fresh flag and links are written under this mutex, the flag
// also only while the session's lock is held (see TIWApplication::Fresh).
class TSessionQuota
{
public:
  struct TLimits
  {
    std::size_t total = SIZE_MAX;
    std::size_t perAddress = SIZE_MAX;
  };

  explicit TSessionQuota(TLimits aLimits) : mLimits(aLimits) {}

  const TLimits& Limits() const { return mLimits; }

  // Counts a new session from aAddress when both limits allow it.
  bool TryReserve(const TIpAddress& aAddress);
  // A counted session is gone (or was never made).
  void Release(const TIpAddress& aAddress) noexcept;

  // A counted session starts as fresh; Establish takes it off the fresh
  // lists (its second request), Forget when it ends. None of them allocates
  // or throws: a session is linked entirely or not at all, and unlinking
  // always succeeds. AddFresh needs the place TryReserve counted for the
  // session's address.
  void AddFresh(TIWApplication& aSession) noexcept;
  void Establish(TIWApplication& aSession) noexcept;
  void Forget(TIWApplication& aSession) noexcept;

  // Up to aCount fresh sessions to end for a newcomer from aAddress, oldest
  // first: of that address when the address is at its limit, else of all.
  std::vector<TSessionKey> Candidates(const TIpAddress& aAddress, std::size_t aCount) const;

  std::size_t Count() const;

private:
  // Two intrusive lists through the sessions: all fresh sessions, and the
  // fresh sessions of each address, oldest at the front.
  struct TList
  {
    TIWApplication* front = nullptr;
    TIWApplication* back = nullptr;
  };
  struct TAddress
  {
    std::size_t count = 0;
    TList fresh;
  };
  void Unlink(TIWApplication& aSession) noexcept;

  const TLimits mLimits;
  mutable std::mutex mLock;
  std::size_t mCount = 0;
  TList mFresh;
  // By TIpAddress::Group: an IPv6 client counts by its /64.
  std::unordered_map<TIpAddress, TAddress, TIpAddressHash> mAddresses;
};
