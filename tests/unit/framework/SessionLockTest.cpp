#include "session/SessionLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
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

namespace
{
// A worker as the server has them: one thread running what is posted to it.
class TFakeWorker
{
public:
  TFakeWorker()
      : mThread([this] {
          std::unique_lock lock(mMutex);
          for (;;)
          {
            mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
            if (mQueue.empty())
              return;
            auto job = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            job();
            lock.lock();
          }
        })
  {
  }
  ~TFakeWorker()
  {
    {
      std::lock_guard lock(mMutex);
      mStop = true;
    }
    mWake.notify_all();
    mThread.join();
  }
  void Post(std::function<void()> aJob)
  {
    {
      std::lock_guard lock(mMutex);
      mQueue.push_back(std::move(aJob));
    }
    mWake.notify_all();
  }

private:
  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mQueue;
  bool mStop = false;
  std::thread mThread;
};

// A request that takes a lock aRounds times on its worker, parking whenever
// it is held. Now and then it refuses a wake, as a request whose bound has
// passed does, and tries again later on its own.
class TFakeRequest : public TWakeable, public std::enable_shared_from_this<TFakeRequest>
{
public:
  TFakeRequest(TFakeWorker& aWorker, TSessionLock& aLock, int aRounds, int aSeed, std::function<void()> aCritical,
               std::function<void()> aDone)
      : mWorker(aWorker), mLock(aLock), mLeft(aRounds), mRandom(aSeed), mCritical(std::move(aCritical)),
        mDone(std::move(aDone))
  {
  }

  void Begin() { mWorker.Post([self = shared_from_this()] { self->Try(false); }); }

  bool Wake(std::uint64_t aTicket) override
  {
    std::uint64_t armed = aTicket;
    if (!mArmed.compare_exchange_strong(armed, 0))
      return false;
    mWorker.Post([self = shared_from_this()] { self->Try(true); });
    return true;
  }

private:
  void Try(bool aWoken)
  {
    for (;;)
    {
      const std::uint64_t ticket = ++mTicket;
      // One park in five gives up: the wake it gets then is refused.
      const bool givesUp = mRandom() % 5 == 0;
      mArmed.store(givesUp ? 0 : ticket);
      if (!mLock.LockOrPark({weak_from_this(), ticket}, aWoken))
      {
        if (givesUp)
          mWorker.Post([self = shared_from_this()] { self->Try(false); });
        return;
      }
      mArmed.store(0);
      mCritical();
      mLock.unlock();
      if (--mLeft == 0)
        return mDone();
      aWoken = false;
    }
  }

  TFakeWorker& mWorker;
  TSessionLock& mLock;
  int mLeft;
  std::minstd_rand mRandom;
  std::function<void()> mCritical;
  std::function<void()> mDone;
  std::uint64_t mTicket = 0;
  std::atomic<std::uint64_t> mArmed{0};
};
} // namespace

TEST(SessionLock, ParkedRequestsAndSleepingThreadsAllGetTheLockInTurn)
{
  // Requests on two workers park instead of sleeping; two plain threads
  // sleep on the same lock. Every unlock of a contended lock must wake a
  // parked request (or pass the wake on when one refuses it), or a request
  // would wait for ever and the test would hang.
  constexpr int Requests = 24;
  constexpr int Rounds = 300;
  constexpr int ThreadRounds = 3000;
  TSessionLock lock;
  long counter = 0; // guarded by lock only
  int inside = 0;   // guarded by lock only
  std::atomic<int> overlaps{0};
  const auto critical = [&] {
    if (inside++ != 0)
      ++overlaps;
    counter = counter + 1;
    std::this_thread::yield();
    --inside;
  };
  std::promise<void> allDone;
  std::atomic<int> done{0};
  const auto finished = [&] {
    if (++done == Requests)
      allDone.set_value();
  };
  {
    TFakeWorker workers[2];
    std::vector<std::shared_ptr<TFakeRequest>> requests;
    for (int i = 0; i < Requests; ++i)
      requests.push_back(std::make_shared<TFakeRequest>(workers[i % 2], lock, Rounds, i, critical, finished));
    std::vector<std::thread> sleepers;
    for (int t = 0; t < 2; ++t)
      sleepers.emplace_back([&] {
        for (int i = 0; i < ThreadRounds; ++i)
        {
          std::lock_guard guard(lock);
          critical();
        }
      });
    for (const auto& request : requests)
      request->Begin();
    ASSERT_EQ(allDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << done.load() << " of " << Requests << " requests finished: a wake was lost";
    for (std::thread& sleeper : sleepers)
      sleeper.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{Requests} * Rounds + 2L * ThreadRounds);
}
