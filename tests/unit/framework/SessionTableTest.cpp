#include "session/SessionTable.h"

#include "design/Designs.h"
#include "session/SessionLease.h"
#include "session/UserSessionBase.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace
{
struct TCounts
{
  int dataFreed = 0;
  int formsFreed = 0;
  bool dataEmptyWhileFormsFreed = true;
  TIWApplication* currentWhileDataFreed = nullptr;
};

// A session object that counts its destruction; its OnDestroy may throw.
class TCountingAgent : public TIWUserSessionBase
{
public:
  TCountingAgent(TIWApplication* aSession, TCounts& aCounts, bool aThrowOnDestroy)
      : TIWUserSessionBase(nullptr, aSession), mCounts(aCounts)
  {
    if (aThrowOnDestroy)
      OnDestroy() = [](TObject*) { throw std::runtime_error("destroy failed"); };
  }
  ~TCountingAgent() override
  {
    ++mCounts.dataFreed;
    mCounts.currentWhileDataFreed = TIWApplication::Current();
  }

private:
  TCounts& mCounts;
};

class TCountingForm : public TComponent
{
public:
  TCountingForm(TIWApplication& aSession, TCounts& aCounts) : mSession(aSession), mCounts(aCounts) {}
  ~TCountingForm() override
  {
    ++mCounts.formsFreed;
    if (mSession.Data() != nullptr)
      mCounts.dataEmptyWhileFormsFreed = false;
  }
  const TClassInfo& ClassInfo() const override { return TIWUserSessionBase::StaticClassInfo(); }

private:
  TIWApplication& mSession;
  TCounts& mCounts;
};

class SessionTableTest : public ::testing::Test
{
protected:
  SessionTableTest() : mServices(mDesigns), mTable([this] { return mNow; }, {60'000, 600'000}, mServices) {}

  std::shared_ptr<TIWApplication> NewSession(TCounts& aCounts, bool aThrowOnDestroy = false)
  {
    auto session = mTable.Create();
    session->SetData(std::make_unique<TCountingAgent>(session.get(), aCounts, aThrowOnDestroy));
    session->AddForm(std::make_unique<TCountingForm>(*session, aCounts));
    session->AddForm(std::make_unique<TCountingForm>(*session, aCounts));
    mTable.Insert(session);
    return session;
  }

  // What the dispatcher does around a request of a live session.
  void Request(TIWApplication& aSession)
  {
    std::lock_guard lock(aSession.Lock());
    aSession.Touch(mNow, mTable.Timeouts().idle);
  }

  // Counters outlive the table, which destroys what is left when it goes.
  TCounts& Counts() { return mCounts.emplace_back(); }

  TMillis mNow = 1'000'000;
  std::deque<TCounts> mCounts;
  TDesigns mDesigns;
  TSessionServices mServices;
  TSessionTable mTable;
};
} // namespace

TEST_F(SessionTableTest, FindsOnlySessionsItHolds)
{
  TCounts& counts = Counts();
  auto session = NewSession(counts);
  EXPECT_EQ(mTable.Find(session->CookieValue()), session);
  EXPECT_EQ(mTable.Find(SessionKeyText(NewSessionKey())), nullptr);
  EXPECT_EQ(mTable.Find("not a key"), nullptr);
  EXPECT_EQ(mTable.Find(""), nullptr);
}

TEST_F(SessionTableTest, SessionWithoutSecondRequestEndsAfterOneMinute)
{
  TCounts& counts = Counts();
  auto session = NewSession(counts);
  mNow += 59'999;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u);
  mNow += 1;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(mTable.Find(session->CookieValue()), nullptr);
  EXPECT_TRUE(session->Dead());
  EXPECT_EQ(counts.dataFreed, 1);
  EXPECT_EQ(counts.formsFreed, 2);
}

TEST_F(SessionTableTest, SecondRequestSwitchesToTheIdleTimeout)
{
  TCounts& counts = Counts();
  auto session = NewSession(counts);
  mNow += 30'000;
  Request(*session);
  mNow += 60'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u) << "past the first minute, but not idle for ten";
  mNow += 539'999;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u);
  mNow += 1;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(counts.dataFreed, 1);
}

TEST_F(SessionTableTest, SessionUsedWithinItsTimeoutOutlivesEveryCheck)
{
  // A browser that keeps using its session, each request just inside the
  // timeout, with a check before and after every request; the first gap
  // that reaches the timeout ends it.
  TCounts& counts = Counts();
  auto session = NewSession(counts);
  const auto request = [&] {
    std::unique_lock lock(session->Lock());
    TSessionLease lease(mTable, session, std::move(lock), false);
  };
  mNow += 59'999;
  request();
  for (int i = 0; i < 20; ++i)
  {
    SCOPED_TRACE(i);
    mNow += 599'999;
    EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u);
    request();
    EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u);
  }
  mNow += 600'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(counts.dataFreed, 1);
}

TEST_F(SessionTableTest, SessionInUseIsLeftForALaterCheck)
{
  TCounts& counts = Counts();
  auto session = NewSession(counts);
  mNow += 120'000;
  {
    std::lock_guard busy(session->Lock());
    EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u);
  }
  EXPECT_EQ(mTable.Find(session->CookieValue()), session);
  mNow += 60'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(counts.dataFreed, 1);
}

TEST_F(SessionTableTest, ExpiryLeavesOtherSessionsAlone)
{
  TCounts& idle = Counts();
  TCounts& active = Counts();
  auto idleSession = NewSession(idle);
  auto activeSession = NewSession(active);
  Request(*activeSession);
  mNow += 61'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(mTable.Count(), 1u);
  EXPECT_EQ(mTable.Find(activeSession->CookieValue()), activeSession);
  EXPECT_EQ(active.dataFreed, 0);
}

TEST_F(SessionTableTest, AgentFreedExactlyOnceWhicheverWayTheSessionEnds)
{
  // Expiry, then a shutdown that must not free it again.
  TCounts& expired = Counts();
  auto expiredSession = NewSession(expired);
  mNow += 61'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);

  // Termination by a request: taken out under its lock, destroyed after.
  TCounts& terminated = Counts();
  auto terminatedSession = NewSession(terminated);
  {
    std::unique_lock lock(terminatedSession->Lock());
    terminatedSession->Terminate();
    mTable.Remove(*terminatedSession);
  }
  DestroySession(*terminatedSession);

  // Shutdown.
  TCounts& remaining = Counts();
  auto remainingSession = NewSession(remaining);
  mTable.DestroyAll();
  mTable.DestroyAll();
  mNow += 61'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 0u);

  // The objects themselves going away must not free anything twice.
  expiredSession.reset();
  terminatedSession.reset();
  remainingSession.reset();
  for (const TCounts* counts : {&expired, &terminated, &remaining})
  {
    EXPECT_EQ(counts->dataFreed, 1);
    EXPECT_EQ(counts->formsFreed, 2);
    EXPECT_TRUE(counts->dataEmptyWhileFormsFreed) << "the agent goes before the pages";
  }
  EXPECT_EQ(mTable.Count(), 0u);
}

TEST_F(SessionTableTest, DestroyedSessionIsTheCurrentOneMeanwhile)
{
  TCounts& counts = Counts();
  auto session = NewSession(counts);
  mNow += 61'000;
  ASSERT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(counts.currentWhileDataFreed, session.get());
  EXPECT_EQ(TIWApplication::Current(), nullptr);
}

TEST_F(SessionTableTest, ThrowingOnDestroyDoesNotStopTheDestruction)
{
  TCounts& counts = Counts();
  auto session = NewSession(counts, /*aThrowOnDestroy=*/true);
  mNow += 61'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1u);
  EXPECT_EQ(counts.dataFreed, 1);
  EXPECT_EQ(counts.formsFreed, 2);
  EXPECT_EQ(session->Data(), nullptr);
  EXPECT_TRUE(session->Forms().empty());
}

TEST_F(SessionTableTest, CheckLooksOnlyAtEntriesThatHaveComeDue)
{
  // Every session was touched after its first entry was filed: the first
  // check after a minute finds each entry early and files it again at the
  // session's real deadline, so a check right after it looks at nothing.
  std::vector<std::shared_ptr<TIWApplication>> sessions;
  for (int i = 0; i < 2000; ++i)
    sessions.push_back(NewSession(Counts()));
  for (auto& s : sessions)
    Request(*s);
  mNow += 61'000;
  const TSessionTable::TCheck refiled = mTable.ExpireIdle();
  EXPECT_EQ(refiled.examined, sessions.size());
  EXPECT_EQ(refiled.destroyed, 0u);
  const TSessionTable::TCheck quiet = mTable.ExpireIdle();
  EXPECT_EQ(quiet.examined, 0u);

  mNow += 600'000;
  const TSessionTable::TCheck due = mTable.ExpireIdle();
  EXPECT_EQ(due.examined, sessions.size());
  EXPECT_EQ(due.destroyed, sessions.size());
  EXPECT_EQ(mTable.Count(), 0u);
}

// A table that holds at most four sessions, two per client address.
class SessionLimitsTest : public ::testing::Test
{
protected:
  SessionLimitsTest() : mServices(mDesigns), mTable([this] { return mNow; }, {60'000, 600'000}, mServices, {4, 2}) {}

  std::shared_ptr<TIWApplication> NewSession(std::uint32_t aAddress)
  {
    auto session = mTable.Create(aAddress);
    if (session)
      mTable.Insert(session);
    return session;
  }
  // The browser's second request: the session is established.
  void SecondRequest(TIWApplication& aSession)
  {
    std::lock_guard lock(aSession.Lock());
    aSession.Touch(mNow, mTable.Timeouts().idle);
    mTable.Established(aSession);
  }
  bool Live(const std::shared_ptr<TIWApplication>& aSession) const
  {
    return mTable.Find(aSession->CookieValue()) == aSession;
  }

  TMillis mNow = 1'000'000;
  TDesigns mDesigns;
  TSessionServices mServices;
  TSessionTable mTable;
};

TEST_F(SessionLimitsTest, FreshSessionsMakeRoomOldestFirstOfTheAddressAtItsLimit)
{
  const auto a1 = NewSession(1);
  const auto a2 = NewSession(1);
  const auto b1 = NewSession(2);
  // Address 1 is at its limit: its own oldest fresh session makes room.
  const auto a3 = NewSession(1);
  ASSERT_TRUE(a3);
  EXPECT_FALSE(Live(a1));
  EXPECT_TRUE(a1->Dead());
  EXPECT_TRUE(Live(a2));
  EXPECT_TRUE(Live(b1));
  // The table is full (a2, a3, b1, b2): the oldest fresh session of all goes.
  const auto b2 = NewSession(2);
  const auto c1 = NewSession(3);
  ASSERT_TRUE(c1);
  EXPECT_FALSE(Live(a2));
  EXPECT_TRUE(Live(a3) && Live(b1) && Live(b2));
  EXPECT_EQ(mTable.Count(), 4u);
  EXPECT_EQ(mTable.TakeEvicted(), 2u);
  EXPECT_EQ(mTable.TakeRefused(), 0u);
}

TEST_F(SessionLimitsTest, NoEstablishedOrBusySessionIsEndedForANewcomer)
{
  std::vector<std::shared_ptr<TIWApplication>> sessions{NewSession(1), NewSession(2), NewSession(3), NewSession(4)};
  for (std::size_t i = 0; i < 3; ++i)
    SecondRequest(*sessions[i]);
  // The one fresh session is in use: it cannot make room either.
  {
    std::lock_guard busy(sessions[3]->Lock());
    EXPECT_EQ(NewSession(5), nullptr);
  }
  for (const auto& session : sessions)
    EXPECT_TRUE(Live(session));
  EXPECT_EQ(mTable.TakeRefused(), 1u);
  // Once it is free again it makes room; then nothing can.
  const auto fifth = NewSession(5);
  ASSERT_NE(fifth, nullptr);
  EXPECT_FALSE(Live(sessions[3]));
  SecondRequest(*fifth);
  EXPECT_EQ(NewSession(6), nullptr);
}

TEST_F(SessionLimitsTest, EndedSessionsGiveTheirPlaceBack)
{
  const auto a1 = NewSession(1);
  const auto a2 = NewSession(1);
  SecondRequest(*a1);
  SecondRequest(*a2);
  EXPECT_EQ(NewSession(1), nullptr) << "address 1 at its limit with no fresh session";
  {
    std::unique_lock lock(a1->Lock());
    mTable.Remove(*a1);
  }
  DestroySession(*a1);
  EXPECT_NE(NewSession(1), nullptr);
  // A session that could not be started gives its place back too.
  const auto unused = mTable.Create(7);
  ASSERT_TRUE(unused);
  mTable.Discard(*unused);
  mNow += 600'000;
  mTable.ExpireIdle();
  EXPECT_EQ(mTable.Count(), 0u);
  for (std::uint32_t address = 10; address < 14; ++address)
    EXPECT_NE(NewSession(address), nullptr) << "every place is free again";
}

TEST_F(SessionLimitsTest, NewcomersMakingRoomForEachOtherLeaveNoTrailBehind)
{
  // Every newcomer ends the oldest fresh session; the ended ones' deadline
  // entries must not pile up until their first timeout comes round.
  constexpr int Newcomers = 20'000;
  for (int i = 0; i < Newcomers; ++i)
    ASSERT_NE(NewSession(100 + (i % 2)), nullptr);
  EXPECT_EQ(mTable.Count(), 4u);
  mNow += 60'000;
  const TSessionTable::TCheck check = mTable.ExpireIdle();
  EXPECT_EQ(check.destroyed, 4u);
  EXPECT_LT(check.examined, Newcomers / 4) << "entries of ended sessions were kept";
}

TEST_F(SessionLimitsTest, InsertThatRunsOutOfMemoryLinksAndCountsNothing)
{
  using TStep = TSessionTable::TInsertStep;
  for (const TStep step : {TStep::DeadlineEntry, TStep::ShardSet})
  {
    SCOPED_TRACE(static_cast<int>(step));
    // Two places in all: the failed session's place must come back.
    TSessionTable table([this] { return mNow; }, {60'000, 600'000}, mServices, {2, 2});
    const auto older = table.Create(1);
    table.Insert(older);
    const auto failed = table.Create(1);
    ASSERT_TRUE(failed);
    table.SetInsertFault([step](TStep aAt) {
      if (aAt == step)
        throw std::bad_alloc();
    });
    EXPECT_THROW(table.Insert(failed), std::bad_alloc);
    table.SetInsertFault(nullptr);

    EXPECT_FALSE(failed->Linked());
    EXPECT_TRUE(older->Linked());
    EXPECT_EQ(table.Find(failed->CookieValue()), nullptr);
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.CountedSessions(), 1u);
    // Its place is free: a newcomer takes it without ending anyone.
    const auto newer = table.Create(1);
    ASSERT_TRUE(newer);
    table.Insert(newer);
    EXPECT_EQ(table.TakeEvicted(), 0u);
    // The fresh list still runs oldest first: the next newcomer ends the older.
    const auto third = table.Create(1);
    ASSERT_TRUE(third);
    table.Insert(third);
    EXPECT_TRUE(older->Dead());
    EXPECT_FALSE(newer->Dead());
    // One deadline entry per inserted session, none for the failed one.
    const TMillis start = mNow;
    mNow += 60'000;
    const TSessionTable::TCheck check = table.ExpireIdle();
    EXPECT_EQ(check.examined, 3u);
    EXPECT_EQ(check.destroyed, 2u);
    EXPECT_EQ(table.CountedSessions(), 0u);
    mNow = start;
  }
}
