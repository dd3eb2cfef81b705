#include "session/MemorySessionStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The memory store's test hooks. Its rules are the conformance table's
// (SessionStoreConformanceTest), as every store's are.
namespace
{
using namespace std::chrono_literals;

// Writes down each notice with the thread it came on.
class TLog : public TStoreWatcher
{
public:
  void Asked(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t, std::string_view, std::uint64_t) override
  {
    Add("asked " + std::string(aKey) + " e" + std::to_string(aEpoch));
  }
  void Moved(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t) override
  {
    Add("moved " + std::string(aKey) + " e" + std::to_string(aEpoch));
  }
  void Absent(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t, std::uint64_t) override
  {
    Add("absent " + std::string(aKey) + " e" + std::to_string(aEpoch));
  }
  void Ended(std::string_view aKey, std::uint64_t aEpoch) override
  {
    Add("ended " + std::string(aKey) + " e" + std::to_string(aEpoch));
  }
  void WriteAllAgain(std::string_view aWhy) override { Add("write all again: " + std::string(aWhy)); }

  // The lines once there are aCount of them (waiting up to 10 s).
  std::vector<std::string> Lines(std::size_t aCount)
  {
    std::unique_lock lock(mMutex);
    mChanged.wait_for(lock, 10s, [&] { return mLines.size() >= aCount; });
    return mLines;
  }
  std::vector<std::thread::id> Threads()
  {
    std::lock_guard lock(mMutex);
    return mThreads;
  }

private:
  void Add(std::string aLine)
  {
    {
      std::lock_guard lock(mMutex);
      mLines.push_back(std::move(aLine));
      mThreads.push_back(std::this_thread::get_id());
    }
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
  std::vector<std::thread::id> mThreads;
};

class MemorySessionStore : public ::testing::Test
{
protected:
  MemorySessionStore()
      : mBackend(std::make_shared<TMemorySessionStore::TBackend>([this] { return mNow.load(); })),
        mFirst(mBackend, {"a", 1}), mSecond(mBackend, {"b", 2})
  {
    mFirst.Watch(&mFirstLog);
    mSecond.Watch(&mSecondLog);
  }
  ~MemorySessionStore() override
  {
    mFirst.Watch(nullptr);
    mSecond.Watch(nullptr);
  }

  TSessionStore::TWritten Write(TMemorySessionStore& aStore, const char* aKey, std::uint64_t aEpoch)
  {
    return aStore.Write(aKey, "r", mNow + 60'000, {aStore.Instance().owner, aStore.Instance().claim, aEpoch});
  }

  std::atomic<std::int64_t> mNow{1'000'000};
  std::shared_ptr<TMemorySessionStore::TBackend> mBackend;
  TMemorySessionStore mFirst;
  TMemorySessionStore mSecond;
  TLog mFirstLog;
  TLog mSecondLog;
};
} // namespace

TEST_F(MemorySessionStore, NoticesComeOnAThreadOfTheStoreNeverTheCallers)
{
  ASSERT_EQ(Write(mFirst, "s", 0).epoch, 1u);
  mSecond.TakeOver("s", 1, mSecond.Instance(), 50ms);
  mFirst.Ask("s", 2, mFirst.Instance(), 50ms);
  const std::vector<std::string> expected = {"moved s e2", "asked s e2"};
  EXPECT_EQ(mFirstLog.Lines(2), expected);
  EXPECT_EQ(mSecondLog.Lines(2), expected);
  for (const std::thread::id& thread : mFirstLog.Threads())
    EXPECT_NE(thread, std::this_thread::get_id());
  for (const std::thread::id& thread : mSecondLog.Threads())
    EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_NE(mFirstLog.Threads()[0], mSecondLog.Threads()[0]) << "each store object tells on a thread of its own";
}

TEST_F(MemorySessionStore, AnUnreachableBackendFailsEveryCallAndItsStoresAskForEverythingAgainAfter)
{
  ASSERT_EQ(Write(mFirst, "s", 0).epoch, 1u);
  mBackend->SetReachable(false);
  const std::function<void()> calls[] = {
    [&] { mFirst.Read("s", 50ms); },
    [&] { mFirst.TakeOver("s", 1, mFirst.Instance(), 50ms); },
    [&] { mFirst.Ask("s", 0, mFirst.Instance(), 50ms); },
    [&] { Write(mFirst, "s", 1); },
    [&] { mFirst.HandOver("s", "r", mNow + 1, {"a", 1, 1}, mSecond.Instance()); },
    [&] { mFirst.End("s", {"a", 1, 1}, mNow + 1, true); },
    [&] { mFirst.Decline("s", mSecond.Instance()); },
    [&] { mFirst.Check(); },
    [&] { mFirst.Leave(); },
    [&] { mFirst.DeleteExpired(mNow); },
    [&] { mFirst.Count(); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_THROW(calls[i](), TSessionStoreError);
  }
  mBackend->SetReachable(true);
  // Nothing changed meanwhile; the store object that failed may have missed
  // notices, and says so once; the other saw nothing amiss.
  EXPECT_EQ(mFirst.Read("s", 50ms).session.generation, 1u);
  mFirst.Check();
  mFirst.Check();
  mSecond.Check();
  mSecond.Decline("t", mFirst.Instance()); // a last notice, to know the others came
  EXPECT_EQ(mFirstLog.Lines(2), (std::vector<std::string>{"write all again: ", "absent t e0"}));
  EXPECT_EQ(mSecondLog.Lines(1), (std::vector<std::string>{"absent t e0"}));
}

TEST_F(MemorySessionStore, ABackendThatLostItsContentsIsFoundAtEachStoresNextCheck)
{
  ASSERT_EQ(Write(mFirst, "s", 0).epoch, 1u);
  mFirst.Check();
  const std::vector<std::string> secrets = mFirst.Secrets();
  mBackend->LoseContents();
  EXPECT_EQ(mFirst.Read("s", 50ms).kind, TLookUp::TKind::Recovering);
  EXPECT_EQ(mFirst.Count(), 0u);
  EXPECT_EQ(mFirst.Secrets(), secrets) << "the secret is written back, as Redis's hash key is";
  mFirst.Check();
  mFirst.Check();
  mSecond.Check();
  mSecond.Decline("t", mFirst.Instance());
  const std::vector<std::string> expected = {"write all again: it lost its contents", "absent t e0"};
  EXPECT_EQ(mFirstLog.Lines(2), expected);
  EXPECT_EQ(mSecondLog.Lines(2), expected);
  mNow += TSessionStore::RecoveryWindow.count();
  EXPECT_EQ(mFirst.Read("s", 50ms).kind, TLookUp::TKind::Missing);
}

TEST_F(MemorySessionStore, HeldNoticesArriveLateAfterNewerOnes)
{
  ASSERT_EQ(Write(mFirst, "s", 0).epoch, 1u);
  mBackend->HoldNotices(true);
  ASSERT_EQ(mSecond.TakeOver("s", 1, mSecond.Instance(), 50ms).epoch, 2u); // held
  mBackend->HoldNotices(false);
  ASSERT_EQ(mFirst.TakeOver("s", 2, mFirst.Instance(), 50ms).epoch, 3u); // passes
  mBackend->DeliverHeldNotices();
  const std::vector<std::string> expected = {"moved s e3", "moved s e2"};
  EXPECT_EQ(mFirstLog.Lines(2), expected);
  EXPECT_EQ(mSecondLog.Lines(2), expected);
}

TEST_F(MemorySessionStore, CountsTheChangesThatReachedIt)
{
  mBackend->SetReachable(false);
  EXPECT_THROW(Write(mFirst, "s", 0), TSessionStoreError);
  mBackend->SetReachable(true);
  Write(mFirst, "s", 0);
  Write(mSecond, "s", 0); // lost: counted all the same
  mFirst.End("s", {"a", 1, 1}, mNow + 1, false);
  mFirst.Read("s", 50ms);
  EXPECT_EQ(mBackend->WritesTried(), 3u);
}

TEST_F(MemorySessionStore, AfterWatchOfNullTheWatcherIsToldNothing)
{
  mSecond.Watch(nullptr);
  ASSERT_EQ(Write(mFirst, "s", 0).epoch, 1u);
  mFirst.End("s", {"a", 1, 1}, mNow + 1, false);
  mFirst.Decline("t", mSecond.Instance());
  mBackend->WaitUntilTold();
  EXPECT_EQ(mFirstLog.Lines(0), (std::vector<std::string>{"ended s e2", "absent t e0"}));
  EXPECT_TRUE(mSecondLog.Lines(0).empty());
}
