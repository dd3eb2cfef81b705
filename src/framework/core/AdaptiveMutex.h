#pragma once

#include <pthread.h>

// A mutex that, finding itself taken, first watches the holder for a short
// while (glibc's adaptive mutex: up to glibc.pthread.mutex_spin_count tries,
// 100 unless tuned) and only then sleeps in the kernel. For a lock held for
// a few hundred nanoseconds by threads that run on other CPUs, such as a
// shard of the session table that every request looks its session up in: a
// std::mutex sleeps at once, and the sleep and the wake-up cost two system
// calls and, on a busy machine, a wait for the sleeper's CPU far longer than
// the lock was ever held. Meets Lockable, so std::lock_guard and
// std::unique_lock take it; not for std::condition_variable.
class TAdaptiveMutex
{
public:
  TAdaptiveMutex() = default;
  TAdaptiveMutex(const TAdaptiveMutex&) = delete;
  TAdaptiveMutex& operator=(const TAdaptiveMutex&) = delete;
  ~TAdaptiveMutex() { pthread_mutex_destroy(&mMutex); }

  // An adaptive mutex fails neither call (no error checking, no robustness).
  void lock() noexcept { pthread_mutex_lock(&mMutex); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mMutex) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mMutex); }

private:
  pthread_mutex_t mMutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
