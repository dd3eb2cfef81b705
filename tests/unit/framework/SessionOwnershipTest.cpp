#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "session/MemorySessionStore.h"
#include "session/SessionLease.h"
#include "session/SessionTable.h"

#include <gtest/gtest.h>

#include <sstream>

// The writer's part in the ownership of sessions in a store several
// processes share, against the memory store (TMemorySessionStore), the
// reference of the store's rules; the rules themselves are the conformance
// table's (SessionStoreConformanceTest). Another process is a second store
// object on the same backend.
namespace
{
using namespace std::chrono_literals;

constexpr TMillis IdleTimeout = 600'000;
constexpr std::int64_t WallStart = 1'700'000'000'000;

class SessionOwnershipTest : public ::testing::Test
{
protected:
  SessionOwnershipTest()
      : mServices(mDesigns), mTable([this] { return mNow; }, {60'000, IdleTimeout}, mServices), mErrors(mErrorText),
        mWriter(mStore, mTable, [](const TIWApplication& aSession) { return Snapshot(aSession); }, Settings(), &mErrors)
  {
    mTable.SetWriter(&mWriter);
    mStore.Watch(&mWriter);
  }
  ~SessionOwnershipTest() override { mStore.Watch(nullptr); }

  TSessionWriter::TSettings Settings()
  {
    TSessionWriter::TSettings settings;
    settings.owner = "node1";
    settings.wallNow = [this] { return WallStart + mNow; };
    return settings;
  }

  static TSessionRecord Snapshot(const TIWApplication& aSession)
  {
    TSessionRecord record;
    record.returned = !aSession.Fresh();
    record.browserWidth = aSession.BrowserWidth();
    return record;
  }

  // A session that has returned and been changed, so that a round writes it.
  std::shared_ptr<TIWApplication> NewSession(int aWidth)
  {
    auto session = mTable.Create();
    {
      std::unique_lock lock(session->Lock());
      mTable.Insert(session);
      TSessionLease lease(mTable, session, std::move(lock), true);
    }
    Change(session, aWidth);
    return session;
  }

  void Change(const std::shared_ptr<TIWApplication>& aSession, int aWidth)
  {
    std::unique_lock lock(aSession->Lock());
    TSessionLease lease(mTable, aSession, std::move(lock), false);
    aSession->SetBrowserSize(aWidth, 1);
  }

  std::string KeyOf(const TIWApplication& aSession) { return mStore.KeyOf(aSession.CookieValue()); }
  TLookUp Stored(const TIWApplication& aSession) { return mStore.Read(KeyOf(aSession), 50ms); }
  int StoredWidth(const TIWApplication& aSession)
  {
    const auto record = DecodeSessionRecord(Stored(aSession).session.record);
    return record ? record->browserWidth : -1;
  }
  // Another instance takes the session over, as its directory would; the
  // notice has been told when this returns.
  TSessionStore::TTaken TakeOverByOther(const TIWApplication& aSession)
  {
    const TSessionStore::TTaken taken =
        mOther.TakeOver(KeyOf(aSession), Stored(aSession).session.generation, mOther.Instance(), 50ms);
    mBackend->WaitUntilTold();
    return taken;
  }
  bool InTable(const TIWApplication& aSession) { return mTable.FindKey(aSession.Key()) != nullptr; }

  TMillis mNow = 5'000'000;
  TDesigns mDesigns;
  TSessionServices mServices;
  std::shared_ptr<TMemorySessionStore::TBackend> mBackend =
      std::make_shared<TMemorySessionStore::TBackend>([this] { return WallStart + mNow; });
  TMemorySessionStore mStore{mBackend, {"node1", 0x5EED}};
  TMemorySessionStore mOther{mBackend, {"node2", 77}};
  TSessionTable mTable;
  std::ostringstream mErrorText;
  TErrorLog mErrors;
  TSessionWriter mWriter;
};
} // namespace

TEST_F(SessionOwnershipTest, TheOwnerWritesUnderItsRouteAndClaimAndEachWriteRaisesTheGeneration)
{
  auto session = NewSession(10);
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  const TStoredSession first = Stored(*session).session;
  EXPECT_EQ(first.owner, "node1");
  EXPECT_EQ(first.claim, mStore.Instance().claim);
  EXPECT_EQ(first.expiresAt, WallStart + mNow + IdleTimeout);
  Change(session, 11);
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(Stored(*session).session.generation, first.generation + 1);
  EXPECT_EQ(StoredWidth(*session), 11);
}

TEST_F(SessionOwnershipTest, ANoticeOfATakeoverDropsTheCopyAtOnceAndNothingOfItIsWrittenAgain)
{
  auto session = NewSession(10);
  auto other = NewSession(20);
  mWriter.WriteRound();
  Change(session, 13); // changed, queued, not yet written
  ASSERT_EQ(TakeOverByOther(*session).result, TSessionStore::TTaken::TResult::Taken);
  // At once: no request serves it any more.
  EXPECT_TRUE(session->Dead());
  EXPECT_EQ(mWriter.SessionsLost(), 1u);
  const std::size_t tried = mBackend->WritesTried();
  mWriter.WriteRound();
  // Its change is not written over the new owner's record, and its memory is gone.
  EXPECT_EQ(mBackend->WritesTried(), tried);
  EXPECT_EQ(Stored(*session).session.owner, "node2");
  EXPECT_EQ(StoredWidth(*session), 10);
  EXPECT_FALSE(InTable(*session));
  EXPECT_TRUE(InTable(*other));
  EXPECT_FALSE(other->Dead());
  // Its ending, later, leaves the new owner's record alone.
  mWriter.Ended(*session);
  mWriter.WriteRound();
  EXPECT_EQ(Stored(*session).session.owner, "node2");
}

TEST_F(SessionOwnershipTest, AWriteAfterATakeoverWhoseNoticeWasMissedIsRefusedAndDropsTheCopy)
{
  auto session = NewSession(10);
  mWriter.WriteRound();
  mBackend->HoldNotices(true); // the notice is lost
  ASSERT_EQ(TakeOverByOther(*session).result, TSessionStore::TTaken::TResult::Taken);
  EXPECT_FALSE(session->Dead());
  Change(session, 14);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_TRUE(session->Dead());
  EXPECT_EQ(mWriter.SessionsLost(), 1u);
  EXPECT_EQ(StoredWidth(*session), 10);
  mWriter.WriteRound();
  EXPECT_FALSE(InTable(*session));
}

TEST_F(SessionOwnershipTest, AnEndedSessionLeavesAMarkerUntilTheEndOfItsIdleTime)
{
  auto session = NewSession(10);
  mWriter.WriteRound();
  {
    std::unique_lock lock(session->Lock());
    mWriter.DeleteNow(*session);
  }
  const TLookUp stored = Stored(*session);
  EXPECT_EQ(stored.kind, TLookUp::TKind::Ended);
  EXPECT_EQ(stored.session.expiresAt, WallStart + mNow + IdleTimeout);
}

TEST_F(SessionOwnershipTest, WhileTheStoreIsDownChangesWaitOncePerSessionAndAllAreWrittenAgainWhenItIsBackEmpty)
{
  auto first = NewSession(10);
  auto second = NewSession(20);
  mWriter.WriteRound();
  mBackend->SetReachable(false);
  for (int n = 0; n < 50; ++n)
    Change(first, 100 + n);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mWriter.Outages(), 1u);
  EXPECT_EQ(mWriter.Recoveries(), 0u);
  EXPECT_EQ(mErrorText.str().find("session store failed"), mErrorText.str().rfind("session store failed"));
  // Back, and empty: the store's check finds it out, and its watcher's
  // request writes every session held again.
  mBackend->SetReachable(true);
  mBackend->LoseContents();
  mStore.Check();
  mBackend->WaitUntilTold();
  const std::size_t tried = mBackend->WritesTried();
  EXPECT_EQ(mWriter.WriteRound(), 2u);
  EXPECT_EQ(mBackend->WritesTried(), tried + 2) << "one write per session, however many changes waited";
  EXPECT_EQ(StoredWidth(*first), 149);
  EXPECT_EQ(StoredWidth(*second), 20);
  EXPECT_NE(mErrorText.str().find("session store works again"), std::string::npos);
  EXPECT_EQ(mWriter.Outages(), 1u);
  EXPECT_EQ(mWriter.Recoveries(), 1u);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
}

TEST_F(SessionOwnershipTest, LookUpsThatFindNothingAreLimitedPerAddressAndWindow)
{
  const std::uint32_t address = 0x0A000001;
  const std::uint32_t neighbour = 0x0A000002;
  for (std::size_t n = 0; n < limits::StoreMissesPerAddress; ++n)
  {
    ASSERT_TRUE(mWriter.MayLookUp(address)) << n;
    mWriter.LookedUpNothing(address);
  }
  EXPECT_FALSE(mWriter.MayLookUp(address));
  EXPECT_EQ(mWriter.LookupsRefused(), 1u);
  EXPECT_TRUE(mWriter.MayLookUp(neighbour));
  // A look-up that finds its session counts nothing.
  for (int n = 0; n < 100; ++n)
    EXPECT_TRUE(mWriter.MayLookUp(neighbour));
  mNow += limits::StoreMissWindow.count() - 1;
  EXPECT_FALSE(mWriter.MayLookUp(address));
  mNow += 1;
  EXPECT_TRUE(mWriter.MayLookUp(address));
}

TEST_F(SessionOwnershipTest, AtShutdownARequestsChangeIsStoredBeforeItsLeaseEnds)
{
  // Another instance takes a session over as soon as this one stops
  // answering, so a change made while it stops cannot wait for a round.
  auto session = NewSession(10);
  mWriter.WriteRound();
  Change(session, 15);
  EXPECT_EQ(StoredWidth(*session), 10) << "written behind, before the shutdown";
  mWriter.WriteAtOnce();
  Change(session, 16);
  EXPECT_EQ(StoredWidth(*session), 16);
  // Nothing is left for a round to write, and an unchanged request writes nothing.
  const std::size_t tried = mBackend->WritesTried();
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  {
    std::unique_lock lock(session->Lock());
    TSessionLease lease(mTable, session, std::move(lock), false);
  }
  EXPECT_EQ(mBackend->WritesTried(), tried);
}
