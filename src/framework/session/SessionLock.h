#pragma once

#include <atomic>

// The lock of one session: a mutex in four bytes instead of std::mutex's
// forty, because a server holds one per live session and most sessions are
// never contended. Meets Lockable, so std::unique_lock and std::lock_guard
// take it. A waiting thread sleeps in the kernel (atomic wait, a futex on
// Linux) rather than spinning: a request may hold its session for as long as
// its handler runs.
//
// The algorithm is the three-state futex mutex of Ulrich Drepper, "Futexes
// Are Tricky" (2004, revised 2011), "Mutex, Take 2/3", written on C++20
// std::atomic wait/notify: 0 free, 1 locked, 2 locked and maybe contended.
// (Its unlock swaps in 0 in one step where the paper decrements, then
// stores.) A thread sleeps only while the value is Contended, and only an
// unlock can change Contended (lockers store it again; the compare-exchanges
// succeed only from Free), so the unlock that ends the sleep sees Contended
// and wakes a thread. A woken thread takes the lock by exchanging in
// Contended, never Locked, so while others still sleep its own unlock wakes
// the next one: no wake-up is lost. The acquiring exchanges pair with the
// releasing one in unlock; the wait itself orders nothing.
//
// What it does not do: no fairness (a woken thread races newcomers and may
// lose again), no recursion (a second lock() by the holder deadlocks), no
// timed or interruptible waits, no owner check on unlock. The last holder
// of a contended period pays one needless wake-up, since it cannot tell
// whether anyone still sleeps. unlock() touches the lock after releasing it
// (to wake a sleeper), so the lock must outlive every unlock in progress;
// a session is kept alive by the shared_ptr each locker holds.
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
