#include "session/SessionLock.h"

#include <array>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace
{
// Sleeps while *aWord holds aValue, at most aTimeout when one is given.
// Returns on a wake-up, a signal, a timeout, or at once when the value
// differs; the caller looks at the value again in every case.
void FutexWait(std::atomic<int>& aWord, int aValue, const timespec* aTimeout) noexcept
{
  syscall(SYS_futex, reinterpret_cast<int*>(&aWord), FUTEX_WAIT_PRIVATE, aValue, aTimeout, nullptr, 0);
}

// Tells the CPU this is a wait loop: a hyperthreaded sibling gets the core,
// and leaving the loop costs no mispredicted memory-order flush.
// The parked waiters of every lock, in stripes chosen by the lock's
// address: a list exists only while someone waits.
struct TParkedList
{
  std::deque<TWaiter> lockers;  // LockOrPark
  std::vector<TWaiter> others;  // ParkUntilWakeAll
};
struct TStripe
{
  std::mutex mutex;
  std::unordered_map<const void*, TParkedList> lists;
};
constexpr std::size_t StripeCount = 64;

TStripe& StripeOf(const void* aLock)
{
  static std::array<TStripe, StripeCount> stripes;
  return stripes[(reinterpret_cast<std::uintptr_t>(aLock) >> 6) % StripeCount];
}

inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
} // namespace

bool TSessionLock::SpinFor(State& aSeen) noexcept
{
  for (int i = 0; i < SpinLimit; ++i)
  {
    CpuRelax();
    aSeen = mState.load(std::memory_order_relaxed);
    if (aSeen == Free)
    {
      if (mState.compare_exchange_strong(aSeen, Locked, std::memory_order_acquire))
        return true;
    }
  }
  return false;
}

void TSessionLock::LockContended(State aSeen) noexcept
{
  // Watch it a while; then mark that someone waits, so the holder's unlock
  // wakes a thread, and sleep until the lock is seen free.
  State expected = aSeen;
  if (SpinFor(expected))
    return;
  if (expected != Contended)
    expected = mState.exchange(Contended, std::memory_order_acquire);
  while (expected != Free)
  {
    FutexWait(mState, Contended, nullptr);
    expected = mState.exchange(Contended, std::memory_order_acquire);
  }
}

bool TSessionLock::LockContendedFor(std::chrono::nanoseconds aTimeout, State aSeen) noexcept
{
  using Clock = std::chrono::steady_clock;
  // FUTEX_WAIT measures its relative timeout on CLOCK_MONOTONIC, the steady
  // clock; what is left is computed afresh before every sleep.
  State expected = aSeen;
  if (SpinFor(expected))
    return true;
  const Clock::time_point deadline = Clock::now() + aTimeout;
  if (expected != Contended)
    expected = mState.exchange(Contended, std::memory_order_acquire);
  while (expected != Free)
  {
    const std::chrono::nanoseconds left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero())
      return false; // Contended stays: see the class comment
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec relative{static_cast<std::time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
    FutexWait(mState, Contended, &relative);
    expected = mState.exchange(Contended, std::memory_order_acquire);
  }
  return true;
}


void TSessionLock::WakeOne() noexcept
{
  syscall(SYS_futex, reinterpret_cast<int*>(&mState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  WakeParked();
}

void TSessionLock::WakeParked() noexcept
{
  TStripe& stripe = StripeOf(this);
  std::unique_lock lock(stripe.mutex);
  const auto it = stripe.lists.find(this);
  if (it == stripe.lists.end())
    return;
  std::deque<TWaiter>& lockers = it->second.lockers;
  while (!lockers.empty())
  {
    const TWaiter waiter = std::move(lockers.front());
    lockers.pop_front();
    // Wake only posts to the waiter's thread: it takes no lock of ours.
    if (waiter.Wake())
      break;
  }
  if (lockers.empty() && it->second.others.empty())
    stripe.lists.erase(it);
}

bool TSessionLock::LockOrPark(const TWaiter& aWaiter, bool aWoken)
{
  const State taken = aWoken ? Contended : Locked;
  State seen = Free;
  if (mState.compare_exchange_strong(seen, taken, std::memory_order_acquire))
    return true;
  if (!aWoken && SpinFor(seen))
    return true;
  TStripe& stripe = StripeOf(this);
  std::lock_guard lock(stripe.mutex);
  for (;;)
  {
    if (seen == Free)
    {
      // Let go meanwhile: taken as contended, since others may be parked.
      if (mState.compare_exchange_weak(seen, Contended, std::memory_order_acquire))
        return true;
      continue;
    }
    if (seen == Contended || mState.compare_exchange_weak(seen, Contended, std::memory_order_relaxed))
      break;
  }
  // Still held, and marked so that its unlock comes to this list, which it
  // can only look at once this registration is done.
  stripe.lists[this].lockers.push_back(aWaiter);
  return false;
}

bool TSessionLock::ParkUntilWakeAll(const TWaiter& aWaiter, const std::function<bool()>& aStillWaiting)
{
  TStripe& stripe = StripeOf(this);
  std::lock_guard lock(stripe.mutex);
  if (!aStillWaiting())
    return false;
  stripe.lists[this].others.push_back(aWaiter);
  return true;
}

void TSessionLock::WakeAll() noexcept
{
  TParkedList parked;
  {
    TStripe& stripe = StripeOf(this);
    std::lock_guard lock(stripe.mutex);
    const auto it = stripe.lists.find(this);
    if (it == stripe.lists.end())
      return;
    parked = std::move(it->second);
    stripe.lists.erase(it);
  }
  // Every parked locker tries again too: more wakes than needed cost a
  // retry each, never a lost wake.
  for (const TWaiter& waiter : parked.others)
    waiter.Wake();
  for (const TWaiter& waiter : parked.lockers)
    waiter.Wake();
}
