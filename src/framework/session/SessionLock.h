#pragma once

#include "session/Parking.h"

#include <atomic>
#include <chrono>
#include <functional>

// The lock of one session: a mutex in four bytes instead of std::mutex's
// forty, because a server holds one per live session and most sessions are
// never contended. Meets Lockable and has try_lock_for, so std::unique_lock
// and std::lock_guard take it, and std::unique_lock(lock, timeout) waits a
// bounded time. A thread that finds it taken watches it for a few
// microseconds, the time most requests hold their session, and takes it if
// it comes free: sleeping and being woken cost two system calls and, on a
// busy machine, a wait for the sleeper's CPU that is far longer than that.
// Then it sleeps in the kernel (a futex; Linux only): a request may hold
// its session for as long as its handler runs.
//
// The algorithm is the three-state futex mutex of Ulrich Drepper, "Futexes
// Are Tricky" (2004, revised 2011), "Mutex, Take 2/3": 0 free, 1 locked,
// 2 locked and maybe contended. (Its unlock swaps in 0 in one step where the
// paper decrements, then stores.) A thread sleeps only while the value is
// Contended (the kernel checks that atomically with going to sleep), and
// only an unlock can change Contended (lockers store it again; the
// compare-exchanges succeed only from Free), so the unlock that ends the
// sleep sees Contended and wakes a thread. A woken thread takes the lock by
// exchanging in Contended, never Locked, so while others still sleep its own
// unlock wakes the next one: no wake-up is lost. A timed waiter that gives
// up has stored Contended as well and leaves it there; the holder's unlock
// then wakes a thread that may not need it, which costs one system call and
// loses nothing. A woken thread always tries the lock before it looks at
// its deadline, so a wake-up meant for it is never dropped on the floor.
// The acquiring exchanges pair with the releasing one in unlock; the wait
// itself orders nothing.
//
// A worker thread must not sleep on a lock: it serves hundreds of
// connections. LockOrPark takes the lock as lock() would, but instead of
// sleeping it parks the request (Parking.h): the waiter goes on a list kept
// beside the lock (in a table shared by all locks, so that the lock stays
// four bytes) and the request's thread goes back to its other connections.
// An unlock that finds the lock Contended wakes one sleeping thread and
// one parked request, which then takes the lock as a woken thread does
// (with Contended, so that its own unlock wakes the next). A parked request
// that no longer waits (its time ran out) refuses the wake, and the next is
// woken instead. A parker marks the lock Contended under its list's mutex,
// and the unlock takes that mutex before it looks at the list, so a waiter
// is either seen by the unlock or finds the lock free itself.
//
// The waits and wakes are raw futex calls on the state, not
// std::atomic::wait/notify_one: libstdc++'s notify skips the wake when no
// std::atomic::wait is registered, which would strand a timed waiter.
//
// What it does not do: no fairness (a woken thread races newcomers and may
// lose again, so a bounded wait may fail even if the lock was free for a
// moment), no recursion (a second lock() by the holder deadlocks; a second
// try_lock_for waits out its bound and fails), no interruptible waits, no
// owner check on unlock. The last holder of a contended period pays one
// needless wake-up, since it cannot tell whether anyone still sleeps.
// unlock() touches the lock after releasing it (to wake a sleeper), so the
// lock must outlive every unlock in progress; a session is kept alive by
// the shared_ptr each locker holds.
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
    LockContended(expected);
  }

  bool try_lock() noexcept
  {
    State expected = Free;
    return mState.compare_exchange_strong(expected, Locked, std::memory_order_acquire);
  }

  // Waits at most aTimeout for the lock (measured on the steady clock); false
  // when it was not free in time. An uncontended call costs what lock() does:
  // one compare-exchange, no clock read.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& aTimeout) noexcept
  {
    State expected = Free;
    if (mState.compare_exchange_strong(expected, Locked, std::memory_order_acquire))
      return true;
    return LockContendedFor(std::chrono::ceil<std::chrono::nanoseconds>(aTimeout), expected);
  }

  void unlock() noexcept
  {
    if (mState.exchange(Free, std::memory_order_release) == Contended)
      WakeOne();
  }

  // For a worker: the lock, if it comes free within a few microseconds
  // (true); else aWaiter is woken when it is let go (false). aWoken: the
  // caller was woken by an unlock, and takes over its duty to wake the next
  // (see the class comment). Throws std::bad_alloc (nothing registered).
  bool LockOrPark(const TWaiter& aWaiter, bool aWoken);

  // Waits of another kind on the same list: aWaiter is woken by the next
  // WakeAll, unless aStillWaiting() is false; it is asked under the list's
  // mutex, which WakeAll takes too, so no wake is missed between the
  // question and the registration. Throws std::bad_alloc.
  bool ParkUntilWakeAll(const TWaiter& aWaiter, const std::function<bool()>& aStillWaiting);
  // Wakes everyone parked by ParkUntilWakeAll (and any parked locker: it
  // tries again). Any thread.
  void WakeAll() noexcept;

private:
  using State = int;
  static constexpr State Free = 0;
  static constexpr State Locked = 1;    // held, nobody waiting
  static constexpr State Contended = 2; // held, and a thread may be waiting
  // Rounds of watching before sleeping, each one pause instruction (10 to
  // 140 cycles by CPU model) and a load: up to a few microseconds.
  static constexpr int SpinLimit = 100;

  // The slow paths; aSeen is the value the failed compare-exchange found.
  // SpinFor first watches the lock for a few microseconds and takes it if
  // it comes free; aSeen gets the value last seen.
  bool SpinFor(State& aSeen) noexcept;
  void LockContended(State aSeen) noexcept;
  bool LockContendedFor(std::chrono::nanoseconds aTimeout, State aSeen) noexcept;
  void WakeOne() noexcept;
  // Wakes parked lockers until one takes the wake.
  void WakeParked() noexcept;

  std::atomic<State> mState{Free};
  static_assert(sizeof(std::atomic<State>) == sizeof(int) && std::atomic<State>::is_always_lock_free,
                "the futex word is the atomic itself");
};
