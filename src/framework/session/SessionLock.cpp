#include "session/SessionLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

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
}
