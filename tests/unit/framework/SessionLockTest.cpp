#include "session/SessionLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

TEST(SessionLock, ContendedIncrementsAreNeverLost)
{
  // More threads than cores, so lockers are put to sleep and woken again.
  constexpr int Threads = 6;
  constexpr int Rounds = 20'000;
  TSessionLock lock;
  long counter = 0; // guarded by lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < Rounds; ++i)
      {
        std::lock_guard guard(lock);
        counter = counter + 1;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(counter, long{Threads} * Rounds);
}

TEST(SessionLock, TryLockFailsWhileAnotherThreadHoldsIt)
{
  TSessionLock lock;
  std::unique_lock held(lock);
  bool taken = true;
  std::thread([&] { taken = lock.try_lock(); }).join();
  EXPECT_FALSE(taken);

  held.unlock();
  std::thread([&] {
    taken = lock.try_lock();
    if (taken)
      lock.unlock();
  }).join();
  EXPECT_TRUE(taken);
}
