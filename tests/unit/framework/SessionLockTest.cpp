#include "session/SessionLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(SessionLock, BoundedWaitGivesUpWhileHeldAndTakesTheLockOnceFree)
{
  using namespace std::chrono_literals;
  TSessionLock lock;
  std::unique_lock held(lock);
  bool taken = true;
  // Held by another thread for the whole wait: the wait ends, unsuccessful.
  std::thread([&] { taken = lock.try_lock_for(2ms); }).join();
  EXPECT_FALSE(taken);
  // The waiter that gave up left no trace that stops the lock from working.
  held.unlock();
  std::thread([&] {
    std::unique_lock again(lock, 2ms);
    taken = again.owns_lock();
  }).join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(SessionLock, WaitersThatGiveUpNeverStrandTheOthers)
{
  // Plain lockers, patient timed lockers and impatient ones that give up
  // after a few microseconds and try again, all on one lock. A wake-up lost
  // to a waiter that gave up would leave a plain locker asleep (a hang) or a
  // patient one failing.
  using namespace std::chrono_literals;
  constexpr int Threads = 6;
  constexpr int Rounds = 3000;
  TSessionLock lock;
  long counter = 0; // guarded by lock only
  int inside = 0;   // guarded by lock only
  std::atomic<int> overlaps{0};
  std::atomic<int> patientFailures{0};
  std::atomic<int> gaveUp{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < Rounds; ++i)
      {
        switch (t % 3)
        {
        case 0:
          lock.lock();
          break;
        case 1:
          if (!lock.try_lock_for(std::chrono::hours(1)))
          {
            ++patientFailures;
            continue;
          }
          break;
        default:
          while (!lock.try_lock_for(5us))
            ++gaveUp;
          break;
        }
        if (inside++ != 0)
          ++overlaps;
        counter = counter + 1;
        std::this_thread::yield();
        --inside;
        lock.unlock();
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(patientFailures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{Threads} * Rounds);
  RecordProperty("gaveUp", gaveUp.load());
}
