#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "session/SessionLease.h"
#include "session/SessionTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

// The ownership rules of a session store shared by several instances, as
// the writer keeps them, against a store in memory that keeps the same
// rules as the Redis store's scripts (owner and claim checked before every
// write and deletion, a compare-and-set takeover that tells the old owner).
namespace
{
class TSharedMemoryStore : public TSessionStore
{
public:
  struct TEntry
  {
    std::string record; // empty with owner "-": an ended session's marker
    std::string owner;
    std::uint64_t claim = 0;
    std::uint64_t generation = 0;
    std::int64_t expiresAt = 0;
  };

  std::optional<std::string> Get(std::string_view aKey, std::chrono::milliseconds aBound) override
  {
    auto stored = Read(aKey, aBound);
    return stored ? std::optional<std::string>(stored->record) : std::nullopt;
  }
  void Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt) override
  {
    TEntry& entry = mEntries[std::string(aKey)];
    entry = {std::string(aRecord), "", 0, entry.generation + 1, aExpiresAt};
  }
  void Delete(std::string_view aKey) override { mEntries.erase(std::string(aKey)); }
  void DeleteExpired(std::int64_t) override {}
  std::size_t Count() override
  {
    std::size_t count = 0;
    for (const auto& entry : mEntries)
      count += entry.second.owner != "-";
    return count;
  }

  bool Shared() const override { return true; }
  std::optional<TStoredSession> Read(std::string_view aKey, std::chrono::milliseconds) override
  {
    ThrowIfDown();
    auto it = mEntries.find(std::string(aKey));
    if (it == mEntries.end() || it->second.owner == "-")
      return std::nullopt;
    return TStoredSession{it->second.record, it->second.owner, it->second.generation};
  }
  TTakeOver TakeOver(std::string_view aKey, std::string_view aOwner, std::uint64_t aGeneration, std::uint64_t aClaim,
                     std::chrono::milliseconds) override
  {
    ThrowIfDown();
    auto it = mEntries.find(std::string(aKey));
    if (it == mEntries.end() || it->second.owner == "-")
      return TTakeOver::Gone;
    if (it->second.generation != aGeneration)
      return TTakeOver::Changed;
    const bool ownerChanged = it->second.owner != aOwner;
    it->second.owner = aOwner;
    it->second.claim = aClaim;
    ++it->second.generation;
    // Redis publishes; here the watcher (one instance, "node1") hears it.
    if (ownerChanged && mWatcher && aOwner != "node1")
      mWatcher->Lost(aKey);
    return TTakeOver::Taken;
  }
  bool PutIfOwner(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt, std::string_view aOwner,
                  std::uint64_t aClaim) override
  {
    ThrowIfDown();
    ++mWritesTried;
    auto it = mEntries.find(std::string(aKey));
    if (it != mEntries.end() && (it->second.owner != aOwner || it->second.claim != aClaim))
      return false;
    TEntry& entry = mEntries[std::string(aKey)];
    entry = {std::string(aRecord), std::string(aOwner), aClaim, entry.generation + 1, aExpiresAt};
    return true;
  }
  void DeleteIfOwner(std::string_view aKey, std::string_view aOwner, std::uint64_t aClaim,
                     std::int64_t aMarkerUntil) override
  {
    ThrowIfDown();
    auto it = mEntries.find(std::string(aKey));
    if (it != mEntries.end() && (it->second.owner != aOwner || it->second.claim != aClaim))
      return;
    TEntry& entry = mEntries[std::string(aKey)];
    entry = {"", "-", 0, entry.generation + 1, aMarkerUntil};
  }
  void Check() override { ThrowIfDown(); }
  void Watch(TOwnershipWatcher* aWatcher) override { mWatcher = aWatcher; }

  void ThrowIfDown() const
  {
    if (mDown)
      throw TSessionStoreError("redis://127.0.0.1:6379/0: Connection refused");
  }

  std::map<std::string, TEntry> mEntries;
  TOwnershipWatcher* mWatcher = nullptr;
  int mWritesTried = 0;
  bool mDown = false;
};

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
  TSharedMemoryStore::TEntry& Entry(const TIWApplication& aSession) { return mStore.mEntries.at(KeyOf(aSession)); }
  int StoredWidth(const TIWApplication& aSession)
  {
    const auto record = DecodeSessionRecord(Entry(aSession).record);
    return record ? record->browserWidth : -1;
  }
  // Another instance takes the session over, as its dispatcher would.
  TSessionStore::TTakeOver TakeOverAs(const std::string& aOwner, const TIWApplication& aSession, std::uint64_t aClaim)
  {
    return mStore.TakeOver(KeyOf(aSession), aOwner, Entry(aSession).generation, aClaim, std::chrono::milliseconds(50));
  }
  bool InTable(const TIWApplication& aSession) { return mTable.FindKey(aSession.Key()) != nullptr; }

  TMillis mNow = 5'000'000;
  TDesigns mDesigns;
  TSessionServices mServices;
  TSharedMemoryStore mStore;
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
  const auto first = Entry(*session);
  EXPECT_EQ(first.owner, "node1");
  EXPECT_EQ(first.claim, mWriter.Claim());
  EXPECT_NE(mWriter.Claim(), 0u);
  EXPECT_EQ(first.expiresAt, WallStart + mNow + IdleTimeout);
  Change(session, 11);
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(Entry(*session).generation, first.generation + 1);
  EXPECT_EQ(StoredWidth(*session), 11);
  // Another process under the same route (an earlier run) is another owner.
  EXPECT_FALSE(mStore.PutIfOwner(KeyOf(*session), "x", 1, "node1", mWriter.Claim() + 1));
  EXPECT_EQ(StoredWidth(*session), 11);
}

TEST_F(SessionOwnershipTest, ATakeoverIsACompareAndSetOnTheGenerationRead)
{
  auto session = NewSession(10);
  mWriter.WriteRound();
  const std::uint64_t read = Entry(*session).generation;
  // The owner writes between the read and the takeover: read it again.
  Change(session, 12);
  mWriter.WriteRound();
  EXPECT_EQ(mStore.TakeOver(KeyOf(*session), "node2", read, 77, std::chrono::milliseconds(50)),
            TSessionStore::TTakeOver::Changed);
  EXPECT_EQ(Entry(*session).owner, "node1");
  EXPECT_TRUE(InTable(*session));
  EXPECT_EQ(TakeOverAs("node2", *session, 77), TSessionStore::TTakeOver::Taken);
  EXPECT_EQ(Entry(*session).owner, "node2");
  EXPECT_EQ(mStore.TakeOver("no such key", "node2", 0, 77, std::chrono::milliseconds(50)),
            TSessionStore::TTakeOver::Gone);
}

TEST_F(SessionOwnershipTest, ANoticeOfATakeoverDropsTheCopyAtOnceAndNothingOfItIsWrittenAgain)
{
  auto session = NewSession(10);
  auto other = NewSession(20);
  mWriter.WriteRound();
  Change(session, 13); // changed, queued, not yet written
  ASSERT_EQ(TakeOverAs("node2", *session, 77), TSessionStore::TTakeOver::Taken);
  // At once: no request serves it any more.
  EXPECT_TRUE(session->Dead());
  EXPECT_EQ(mWriter.SessionsLost(), 1u);
  const int tried = mStore.mWritesTried;
  mWriter.WriteRound();
  // Its change is not written over the new owner's record, and its memory is gone.
  EXPECT_EQ(mStore.mWritesTried, tried);
  EXPECT_EQ(Entry(*session).owner, "node2");
  EXPECT_EQ(StoredWidth(*session), 10);
  EXPECT_FALSE(InTable(*session));
  EXPECT_TRUE(InTable(*other));
  EXPECT_FALSE(other->Dead());
  // Its ending, later, leaves the new owner's record alone.
  mWriter.Ended(*session);
  mWriter.WriteRound();
  EXPECT_EQ(Entry(*session).owner, "node2");
}

TEST_F(SessionOwnershipTest, AWriteAfterATakeoverWhoseNoticeWasMissedIsRefusedAndDropsTheCopy)
{
  auto session = NewSession(10);
  mWriter.WriteRound();
  mStore.mWatcher = nullptr; // the notice is lost
  ASSERT_EQ(TakeOverAs("node2", *session, 77), TSessionStore::TTakeOver::Taken);
  EXPECT_FALSE(session->Dead());
  Change(session, 14);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_TRUE(session->Dead());
  EXPECT_EQ(mWriter.SessionsLost(), 1u);
  EXPECT_EQ(StoredWidth(*session), 10);
  mWriter.WriteRound();
  EXPECT_FALSE(InTable(*session));
}

TEST_F(SessionOwnershipTest, AnEndedSessionLeavesAMarkerThatAStaleCopyCannotWriteOver)
{
  auto session = NewSession(10);
  mWriter.WriteRound();
  const std::string key = KeyOf(*session);
  {
    std::unique_lock lock(session->Lock());
    mWriter.DeleteNow(*session);
  }
  EXPECT_FALSE(mStore.Read(key, std::chrono::milliseconds(50)));
  EXPECT_EQ(mStore.mEntries.at(key).owner, "-");
  EXPECT_EQ(mStore.mEntries.at(key).expiresAt, WallStart + mNow + IdleTimeout);
  // A copy of it held by any process, this one's included, is refused.
  EXPECT_FALSE(mStore.PutIfOwner(key, "stale", 1, "node1", mWriter.Claim()));
  EXPECT_FALSE(mStore.PutIfOwner(key, "stale", 1, "node2", 77));
  EXPECT_EQ(mStore.TakeOver(key, "node2", mStore.mEntries.at(key).generation, 77, std::chrono::milliseconds(50)),
            TSessionStore::TTakeOver::Gone);
}

TEST_F(SessionOwnershipTest, WhileTheStoreIsDownChangesWaitOncePerSessionAndAllAreWrittenAgainWhenItIsBackEmpty)
{
  auto first = NewSession(10);
  auto second = NewSession(20);
  mWriter.WriteRound();
  mStore.mDown = true;
  for (int n = 0; n < 50; ++n)
    Change(first, 100 + n);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mWriter.Outages(), 1u);
  EXPECT_EQ(mWriter.Recoveries(), 0u);
  EXPECT_EQ(mErrorText.str().find("session store failed"), mErrorText.str().rfind("session store failed"));
  // Back, and empty: a watcher's request writes every session held again.
  mStore.mDown = false;
  mStore.mEntries.clear();
  mWriter.WriteAllAgain();
  const int tried = mStore.mWritesTried;
  EXPECT_EQ(mWriter.WriteRound(), 2u);
  EXPECT_EQ(mStore.mWritesTried, tried + 2) << "one write per session, however many changes waited";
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
  const int tried = mStore.mWritesTried;
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  {
    std::unique_lock lock(session->Lock());
    TSessionLease lease(mTable, session, std::move(lock), false);
  }
  EXPECT_EQ(mStore.mWritesTried, tried);
}
