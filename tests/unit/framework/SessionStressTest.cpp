#include "session/SessionTable.h"

#include "design/Designs.h"
#include "session/SessionLease.h"
#include "session/SessionLock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
// What the test knows about one session, kept apart from it so that it
// outlives the session.
struct TRecord
{
  std::atomic<int> freed{0};
  int inside = 0; // requests inside the session right now; guarded by the session's lock only
  std::weak_ptr<TIWApplication> session;
};

// The session object: counts its own destruction.
class TProbe : public TObject
{
public:
  explicit TProbe(TRecord& aRecord) : mRecord(aRecord) {}
  ~TProbe() override { ++mRecord.freed; }
  TRecord& Record() const { return mRecord; }

private:
  TRecord& mRecord;
};

// Request threads start sessions, find them by cookie, hold them, touch them
// and end some, while another thread runs the expiry check over and over.
// The clock counts operations: each one moves it by a tick, so sessions
// come due however fast the machine is. The timeouts are a few dozen ticks,
// so the check often finds a due session that a request is holding or is
// about to touch.
class SessionTableStress : public ::testing::Test
{
protected:
  static constexpr int Threads = 8;
  static constexpr int OperationsPerThread = 4000;
  // Requests pick among the newest sessions only, so that several threads
  // often want the same session at once.
  static constexpr std::size_t RecentCount = 16;

  SessionTableStress()
      : mServices(mDesigns), mRecords(Threads * OperationsPerThread),
        mTable([this] { return mNow.load(); }, {16, 24}, mServices)
  {
  }

  void RunRequests(unsigned aSeed)
  {
    std::minstd_rand random(aSeed);
    for (int i = 0; i < OperationsPerThread; ++i)
    {
      ++mNow;
      if (random() % 5 == 0)
        StartSession();
      else
        Request(PickRecentCookie(random), random() % 16 == 0);
    }
  }

  void StartSession()
  {
    std::shared_ptr<TIWApplication> session = mTable.Create();
    TRecord& record = mRecords[mNextRecord++];
    record.session = session;
    {
      std::lock_guard lock(session->Lock());
      session->SetData(std::make_unique<TProbe>(record));
    }
    mTable.Insert(session);
    ++mInserted;
    std::lock_guard lock(mRecentMutex);
    mRecent[mRecentNext++ % RecentCount] = session->CookieValue();
  }

  // What the dispatcher does with a request that brings a cookie: find,
  // lock, check, and hold the session in a lease for the request.
  void Request(const std::string& aCookie, bool aEndsSession)
  {
    std::shared_ptr<TIWApplication> session = mTable.Find(aCookie);
    if (!session)
      return; // expired or ended, or no session yet
    std::unique_lock lock(session->Lock());
    if (session->Dead())
      return; // ended between the look-up and the lock
    {
      TSessionLease lease(mTable, session, std::move(lock), false);
      ASSERT_EQ(TIWApplication::Current(), session.get());
      const auto* probe = static_cast<const TProbe*>(session->Data());
      ASSERT_NE(probe, nullptr) << "a live session without its session object";
      TRecord& record = probe->Record();
      EXPECT_EQ(record.freed.load(), 0) << "a live session whose object was freed";
      ++mServed;
      if (record.inside++ != 0)
        ++mOverlaps;
      std::this_thread::yield(); // a window for another holder to show itself
      EXPECT_EQ(session->Data(), probe) << "the session was destroyed while held";
      EXPECT_EQ(record.freed.load(), 0) << "the session was destroyed while held";
      --record.inside;
      if (aEndsSession)
        session->Terminate();
    }
    EXPECT_EQ(TIWApplication::Current(), nullptr);
    if (!aEndsSession)
      return;
    ++mTerminated;
    EXPECT_TRUE(session->Dead());
    EXPECT_EQ(session->Data(), nullptr) << "the lease left an ended session's object alive";
    EXPECT_EQ(mTable.Find(aCookie), nullptr) << "an ended session was found again";
  }

  std::string PickRecentCookie(std::minstd_rand& aRandom)
  {
    std::lock_guard lock(mRecentMutex);
    return mRecent[aRandom() % RecentCount];
  }

  std::atomic<TMillis> mNow{1'000'000};
  TDesigns mDesigns;
  TSessionServices mServices;
  std::vector<TRecord> mRecords; // one per session started; outlives the table
  std::atomic<std::size_t> mNextRecord{0};
  TSessionTable mTable;

  std::mutex mRecentMutex;
  std::array<std::string, RecentCount> mRecent; // guarded by mRecentMutex
  std::size_t mRecentNext = 0;                  // guarded by mRecentMutex

  std::atomic<std::size_t> mInserted{0};
  std::atomic<std::size_t> mServed{0};
  std::atomic<std::size_t> mTerminated{0};
  std::atomic<int> mOverlaps{0};
};
} // namespace

TEST_F(SessionTableStress, ConcurrentRequestsAndExpiryFreeEachSessionOnceAndNeverShareOne)
{
  std::atomic<bool> requestsDone{false};
  std::size_t expired = 0;
  std::size_t checks = 0;
  std::thread expiry([&] {
    while (!requestsDone)
    {
      expired += mTable.ExpireIdle().destroyed;
      ++checks;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> requests;
  for (int t = 0; t < Threads; ++t)
    requests.emplace_back([this, t] { RunRequests(static_cast<unsigned>(t) + 1); });
  for (std::thread& thread : requests)
    thread.join();
  requestsDone = true;
  expiry.join();

  EXPECT_EQ(mOverlaps.load(), 0) << "two requests held one session at once";
  // Requests did meet live sessions, and each way of ending one was taken.
  EXPECT_GT(mServed.load(), 0u);
  EXPECT_GT(mTerminated.load(), 0u);
  EXPECT_GT(expired, 0u) << "after " << checks << " checks";

  const std::size_t started = mNextRecord.load();
  ASSERT_EQ(started, mInserted.load());
  std::size_t live = 0;
  for (std::size_t i = 0; i < started; ++i)
    live += mRecords[i].freed.load() == 0 ? 1 : 0;
  EXPECT_EQ(mTable.Count(), started - mTerminated.load() - expired);
  EXPECT_EQ(mTable.Count(), live) << "sessions in the table and sessions not yet freed differ";

  mTable.DestroyAll();
  EXPECT_EQ(mTable.Count(), 0u);
  for (std::size_t i = 0; i < started; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(mRecords[i].freed.load(), 1);
    EXPECT_TRUE(mRecords[i].session.expired()) << "the session object itself was never released";
  }
}

TEST(SessionLockStress, HoldersNeverOverlapAndNoWaiterIsLeftAsleep)
{
  // All threads start at once and a holder sometimes sleeps, so lockers find
  // the lock taken and go to sleep in the kernel; a lost wake-up hangs here.
  constexpr int Threads = 8;
  constexpr int Rounds = 5000;
  TSessionLock lock;
  long counter = 0; // guarded by lock only
  int inside = 0;   // guarded by lock only
  std::atomic<int> overlaps{0};
  std::atomic<int> contended{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&] {
      while (!go)
        std::this_thread::yield();
      for (int i = 0; i < Rounds; ++i)
      {
        if (!lock.try_lock())
        {
          ++contended;
          lock.lock();
        }
        if (inside++ != 0)
          ++overlaps;
        counter = counter + 1;
        if (i % 256 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        else
          std::this_thread::yield();
        --inside;
        lock.unlock();
      }
    });
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(counter, long{Threads} * Rounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(contended.load(), 0) << "the threads never met at the lock";
}
