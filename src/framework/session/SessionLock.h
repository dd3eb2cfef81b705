#pragma once

#include <atomic>

// The lock of one session: a mutex in four bytes instead of std::mutex's
// forty, because a server holds one per live session and most sessions are
// never contended. Meets Lockable, so std::unique_lock and std::lock_guard
// take it. A waiting thread sleeps in the kernel (atomic wait, a futex on
// Linux) rather than spinning: a request may hold its session for as long as
// its handler runs.
class TSessionLock
{
public:
  TSessionLock() = default;
  TSessionLock(const TSessionLock&) = delete;
  TSessionLock& operator=(const TSessionLock&) = delete;

  void lock() noexcept
  {
    State expected = Free;
    if (mState.compare_exchange_strong(expected, Locked, std::memory_order_acquire))
      return;
    // Contended: mark that someone waits, so the holder's unlock wakes a
    // thread, and sleep until the lock is seen free.
    if (expected != Contended)
      expected = mState.exchange(Contended, std::memory_order_acquire);
    while (expected != Free)
    {
      mState.wait(Contended, std::memory_order_relaxed);
      expected = mState.exchange(Contended, std::memory_order_acquire);
    }
  }

  bool try_lock() noexcept
  {
    State expected = Free;
    return mState.compare_exchange_strong(expected, Locked, std::memory_order_acquire);
  }

  void unlock() noexcept
  {
    if (mState.exchange(Free, std::memory_order_release) == Contended)
      mState.notify_one();
  }

private:
  using State = int;
  static constexpr State Free = 0;
  static constexpr State Locked = 1;    // held, nobody waiting
  static constexpr State Contended = 2; // held, and a thread may be waiting
  std::atomic<State> mState{Free};
};
