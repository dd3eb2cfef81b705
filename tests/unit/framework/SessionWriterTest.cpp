#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "session/SessionLease.h"
#include "session/SessionTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace
{
// A store in memory that counts what it is asked and can be made to fail.
class TMemoryStore : public TSessionStore
{
public:
  struct TEntry
  {
    std::string record;
    std::int64_t expiresAt = 0;
  };

  std::optional<std::string> Get(std::string_view aKey, std::chrono::milliseconds) override
  {
    Check();
    auto it = mEntries.find(std::string(aKey));
    return it == mEntries.end() ? std::nullopt : std::optional<std::string>(it->second.record);
  }
  void Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt) override
  {
    Check();
    ++mPuts;
    mEntries[std::string(aKey)] = {std::string(aRecord), aExpiresAt};
  }
  void Delete(std::string_view aKey) override
  {
    Check();
    ++mDeletes;
    mEntries.erase(std::string(aKey));
  }
  void DeleteExpired(std::int64_t) override { Check(); }
  std::size_t Count() override { return mEntries.size(); }

  void Reset()
  {
    mEntries.clear();
    mPuts = mDeletes = 0;
  }

  void Check() const
  {
    if (mFailing)
      throw TSessionStoreError("session store test.db: disk I/O error");
  }

  std::map<std::string, TEntry> mEntries;
  int mPuts = 0;
  int mDeletes = 0;
  bool mFailing = false;
};

constexpr TMillis FirstTimeout = 60'000;
constexpr TMillis IdleTimeout = 600'000;
constexpr std::int64_t WallStart = 1'700'000'000'000;

class SessionWriterTest : public ::testing::Test
{
protected:
  SessionWriterTest()
      : mServices(mDesigns), mTable([this] { return mNow; }, {FirstTimeout, IdleTimeout}, mServices),
        mErrors(mErrorText), mWriter(mStore, mTable, [this](const TIWApplication& aSession) { return Snapshot(aSession); },
                                     Settings(), &mErrors)
  {
    mTable.SetWriter(&mWriter);
  }

  TSessionWriter::TSettings Settings()
  {
    TSessionWriter::TSettings settings;
    settings.owner = "node1";
    settings.wallNow = [this] { return WallStart + mNow; };
    return settings;
  }

  // What the program's snapshot would see of the session: here its browser width.
  TSessionRecord Snapshot(const TIWApplication& aSession)
  {
    ++mSnapshots;
    TSessionRecord record;
    record.returned = !aSession.Fresh();
    record.browserWidth = aSession.BrowserWidth();
    return record;
  }

  // A session as the dispatcher starts one: made, inserted, its first request served.
  std::shared_ptr<TIWApplication> NewSession()
  {
    auto session = mTable.Create();
    {
      std::unique_lock lock(session->Lock());
      mTable.Insert(session);
      TSessionLease lease(mTable, session, std::move(lock), true);
      session->SetBrowserSize(1, 1);
    }
    return session;
  }

  // A later request of the session, which runs aChange under its lease.
  void Request(const std::shared_ptr<TIWApplication>& aSession, const std::function<void(TIWApplication&)>& aChange = {})
  {
    std::unique_lock lock(aSession->Lock());
    TSessionLease lease(mTable, aSession, std::move(lock), false);
    if (aChange)
      aChange(*aSession);
  }

  std::optional<TSessionRecord> Stored(const TIWApplication& aSession)
  {
    auto it = mStore.mEntries.find(SessionStoreKey(aSession.CookieValue()));
    if (it == mStore.mEntries.end())
      return std::nullopt;
    return DecodeSessionRecord(it->second.record);
  }

  int ErrorLines() const
  {
    const std::string text = mErrorText.str();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TMillis mNow = 5'000'000;
  int mSnapshots = 0;
  TDesigns mDesigns;
  TSessionServices mServices;
  TMemoryStore mStore;
  TSessionTable mTable;
  std::ostringstream mErrorText;
  TErrorLog mErrors;
  TSessionWriter mWriter;
};
} // namespace

TEST_F(SessionWriterTest, OnlyReturnedSessionsThatChangedAreWrittenAndChangesCoalesce)
{
  // Each row: what happens to one new session before one round, and the
  // writes that round must make.
  struct TCase
  {
    const char* name;
    int laterRequests;  // requests after the first
    int changesEach;    // browser-size changes in each of them
    int expectedWrites;
  };
  const TCase cases[] = {
    {"one request only, however much it changed", 0, 0, 0},
    {"returned, nothing changed but the return itself", 1, 0, 1},
    {"returned, many changes in many requests", 5, 7, 1},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    mStore.Reset();
    auto session = NewSession();
    for (int r = 0; r < c.laterRequests; ++r)
      Request(session, [&](TIWApplication& aSession) {
        for (int n = 0; n < c.changesEach; ++n)
          aSession.SetBrowserSize(100 + r * 10 + n, 50);
      });
    EXPECT_EQ(mWriter.WriteRound(), static_cast<std::size_t>(c.expectedWrites));
    EXPECT_EQ(mStore.mPuts, c.expectedWrites);
    // Nothing changed since: the next round writes nothing.
    EXPECT_EQ(mWriter.WriteRound(), 0u);
    if (c.expectedWrites > 0)
    {
      const std::optional<TSessionRecord> record = Stored(*session);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->browserWidth, c.changesEach ? 100 + (c.laterRequests - 1) * 10 + c.changesEach - 1 : 1);
      EXPECT_TRUE(record->returned);
      EXPECT_EQ(record->owner, "node1");
      EXPECT_EQ(record->generation, 1u);
      EXPECT_EQ(record->idleTimeoutMs, IdleTimeout);
      // The wall clock now plus what is left of the idle time.
      EXPECT_EQ(record->expiresAt, WallStart + mNow + IdleTimeout);
      EXPECT_EQ(mStore.mEntries.begin()->second.expiresAt, record->expiresAt);
    }
    else
    {
      EXPECT_EQ(mStore.Count(), 0u);
    }
  }
}

TEST_F(SessionWriterTest, AFloodOfOneRequestSessionsNeverReachesTheStore)
{
  for (int n = 0; n < 1000; ++n)
    NewSession();
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mSnapshots, 0);
  EXPECT_EQ(mStore.mPuts + mStore.mDeletes, 0);
}

TEST_F(SessionWriterTest, EachLaterChangeIsAnotherGenerationAndAnUnchangedRequestWritesNothing)
{
  auto session = NewSession();
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  Request(session); // changes nothing
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  Request(session, [](TIWApplication& aSession) { aSession.SetBrowserSize(640, 480); });
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(Stored(*session)->generation, 2u);
  EXPECT_EQ(Stored(*session)->browserWidth, 640);
  // The same size again is no change.
  Request(session, [](TIWApplication& aSession) { aSession.SetBrowserSize(640, 480); });
  EXPECT_EQ(mWriter.WriteRound(), 0u);
}

TEST_F(SessionWriterTest, ARecordIsWrittenAgainOnceMoreThanHalfOfItsExpiryHasGone)
{
  auto session = NewSession();
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  // Exactly half gone: the record still lasts half the idle time.
  mNow += IdleTimeout / 2;
  Request(session);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  mNow += 1;
  Request(session);
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(mStore.mEntries.begin()->second.expiresAt, WallStart + mNow + IdleTimeout);
}

TEST_F(SessionWriterTest, ASessionInUseIsWrittenAtTheRoundAfterItsRequest)
{
  auto session = NewSession();
  Request(session);
  std::unique_lock held(session->Lock());
  std::size_t written = 1;
  std::thread([&] { written = mWriter.WriteRound(); }).join();
  EXPECT_EQ(written, 0u);
  session->SetBrowserSize(300, 300); // the holding request changes it further
  held.unlock();
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(Stored(*session)->browserWidth, 300);
  EXPECT_EQ(mSnapshots, 1);
}

TEST_F(SessionWriterTest, EndingByTheApplicationDeletesTheRecordBeforeTheLeaseIsGone)
{
  auto written = NewSession();
  Request(written);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  Request(written, [](TIWApplication& aSession) {
    aSession.SetBrowserSize(7, 7); // changed, and queued, in the same request
    aSession.Terminate();
  });
  // No round in between: the lease itself deleted it.
  EXPECT_EQ(mStore.Count(), 0u);
  EXPECT_EQ(mStore.mDeletes, 1);
  // Its queued change is not written back.
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mStore.Count(), 0u);

  // A session never written costs the store nothing when it ends.
  auto never = NewSession();
  Request(never, [](TIWApplication& aSession) { aSession.Terminate(); });
  EXPECT_EQ(mStore.mDeletes, 1);
}

TEST_F(SessionWriterTest, ExpiryDeletesTheRecordButShutdownKeepsIt)
{
  auto expiring = NewSession();
  Request(expiring);
  auto kept = NewSession();
  Request(kept);
  ASSERT_EQ(mWriter.WriteRound(), 2u);
  mNow += 1000;
  Request(kept);
  mNow += IdleTimeout - 1000; // expiring's deadline; kept was touched later
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(mStore.Count(), 2u); // deleted by the writer's next round
  mWriter.WriteRound();
  EXPECT_EQ(mStore.Count(), 1u);
  EXPECT_FALSE(Stored(*expiring));

  Request(kept, [](TIWApplication& aSession) { aSession.SetBrowserSize(900, 900); });
  // Shutdown: the change is flushed, then the sessions are freed and the record stays.
  EXPECT_EQ(mWriter.Flush(std::chrono::seconds(5)), 1u);
  mTable.DestroyAll();
  mWriter.WriteRound();
  ASSERT_EQ(mStore.Count(), 1u);
  EXPECT_EQ(Stored(*kept)->browserWidth, 900);
}

TEST_F(SessionWriterTest, AStoreOutageIsReportedOnceAndWhatFailedIsWrittenWhenItWorksAgain)
{
  std::vector<std::shared_ptr<TIWApplication>> sessions;
  for (int n = 0; n < 3; ++n)
  {
    sessions.push_back(NewSession());
    Request(sessions.back());
  }
  mStore.mFailing = true;
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  // A logout during the outage does not fail its request either.
  Request(sessions[0], [](TIWApplication& aSession) { aSession.Terminate(); });
  EXPECT_EQ(ErrorLines(), 1) << mErrorText.str();
  EXPECT_NE(mErrorText.str().find("disk I/O error"), std::string::npos);
  EXPECT_EQ(mWriter.WritesFailed(), 6u);

  mStore.mFailing = false;
  EXPECT_EQ(mWriter.WriteRound(), 2u);
  EXPECT_EQ(mStore.Count(), 2u);
  EXPECT_FALSE(Stored(*sessions[0]));
  EXPECT_EQ(ErrorLines(), 2) << mErrorText.str(); // and once that it works again
  EXPECT_EQ(mWriter.WriteRound(), 0u);
}

TEST_F(SessionWriterTest, TakingUpOneKeyTwiceLeavesOneSessionAndGivesThePlaceBack)
{
  auto session = NewSession();
  const std::size_t counted = mTable.CountedSessions();
  auto twin = mTable.CreateWithKey(session->Key(), 0);
  ASSERT_TRUE(twin);
  EXPECT_EQ(mTable.CountedSessions(), counted + 1);
  EXPECT_EQ(mTable.InsertUnlessPresent(twin), session);
  EXPECT_EQ(mTable.CountedSessions(), counted);
  EXPECT_EQ(mTable.Count(), 1u);
  EXPECT_FALSE(twin->Linked());

  auto other = mTable.CreateWithKey(NewSessionKey(), 0);
  EXPECT_EQ(mTable.InsertUnlessPresent(other), nullptr);
  EXPECT_EQ(mTable.FindKey(other->Key()), other);
}

TEST_F(SessionWriterTest, OneTakeoverPerSessionLeadsAndAnotherWaitsOnlyForItsOwnSession)
{
  using TTurn = TSessionWriter::TTakeOverTurn;
  const TSessionKey key = NewSessionKey();
  const TSessionKey other = NewSessionKey();
  EXPECT_EQ(mWriter.BeginTakeOver(key, std::chrono::milliseconds(0)).turn, TTurn::Lead);
  // The same session while the first takeover runs: no second one starts.
  EXPECT_EQ(mWriter.BeginTakeOver(key, std::chrono::milliseconds(0)).turn, TTurn::TimedOut);
  // Another session's takeover does not wait for it.
  EXPECT_EQ(mWriter.BeginTakeOver(other, std::chrono::milliseconds(0)).turn, TTurn::Lead);
  mWriter.EndTakeOver(other, TSessionWriter::TTakeOverOutcome::Taken);
  EXPECT_EQ(mWriter.BeginTakeOver(key, std::chrono::milliseconds(0)).turn, TTurn::TimedOut);
  // Once it has ended, the next request of the session leads its own.
  mWriter.EndTakeOver(key, TSessionWriter::TTakeOverOutcome::Failed);
  EXPECT_EQ(mWriter.BeginTakeOver(key, std::chrono::milliseconds(0)).turn, TTurn::Lead);
  mWriter.EndTakeOver(key, TSessionWriter::TTakeOverOutcome::Nothing);

  // A request that waits is told how the takeover it waited for went.
  EXPECT_EQ(mWriter.BeginTakeOver(key, std::chrono::milliseconds(0)).turn, TTurn::Lead);
  std::thread leader([&] { mWriter.EndTakeOver(key, TSessionWriter::TTakeOverOutcome::Nothing); });
  const TTurn turn = mWriter.BeginTakeOver(key, std::chrono::hours(1));
  leader.join();
  // Either it waited for the leader, or it came after the leader had ended.
  if (turn.turn == TTurn::Followed)
    EXPECT_EQ(turn.outcome, TSessionWriter::TTakeOverOutcome::Nothing);
  else
  {
    EXPECT_EQ(turn.turn, TTurn::Lead);
    mWriter.EndTakeOver(key, TSessionWriter::TTakeOverOutcome::Taken);
  }
}

TEST_F(SessionWriterTest, ChangesAndLogoutsRacingTheWriterLeaveExactlyTheLiveSessionsWithTheirLastState)
{
  constexpr int Sessions = 24;
  constexpr int Threads = 4;
  constexpr int Steps = 400;
  std::vector<std::shared_ptr<TIWApplication>> sessions;
  for (int n = 0; n < Sessions; ++n)
  {
    sessions.push_back(NewSession());
    Request(sessions.back());
  }
  std::vector<int> lastWidth(Sessions, 1);
  std::vector<char> ended(Sessions, false); // not vector<bool>: each thread writes its own elements

  // The writer's rounds, as its thread runs them, without pause.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load())
      mWriter.WriteRound();
  });
  // Each thread serves the requests of its own sessions: changes, and now and
  // then a logout, each racing the writer's snapshots and writes.
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t)
    workers.emplace_back([&, t] {
      for (int step = 0; step < Steps; ++step)
      {
        const int n = t + Threads * (step % (Sessions / Threads));
        if (ended[n])
          continue;
        const bool logout = step % 97 == 96;
        Request(sessions[n], [&](TIWApplication& aSession) {
          aSession.SetBrowserSize(step + 2, 1);
          if (logout)
            aSession.Terminate();
        });
        lastWidth[n] = step + 2;
        ended[n] = logout;
      }
    });
  for (std::thread& worker : workers)
    worker.join();
  stop = true;
  writer.join();
  mWriter.Flush(std::chrono::seconds(5));

  int live = 0;
  for (int n = 0; n < Sessions; ++n)
  {
    SCOPED_TRACE("session " + std::to_string(n));
    const std::optional<TSessionRecord> record = Stored(*sessions[n]);
    if (ended[n])
    {
      EXPECT_FALSE(record) << "a logged-out session came back";
      continue;
    }
    ++live;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->browserWidth, lastWidth[n]);
  }
  EXPECT_EQ(mStore.Count(), static_cast<std::size_t>(live));
  EXPECT_LT(live, Sessions);
}
