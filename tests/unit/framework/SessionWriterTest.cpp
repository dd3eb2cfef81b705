#include "session/SessionWriter.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "session/MemorySessionStore.h"
#include "session/SessionLease.h"
#include "session/SessionTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

// The owner's side of the session store: what the writer writes, ends and
// hands over, and when, against the memory store (its rules are the
// conformance table's). Another process is a second store object on the
// same backend. Rounds happen when a test calls WriteRound (the interval is
// an hour); the writer's own thread, where a test starts it, does the jobs
// that do not wait for a round (a logout's end, a handover, a write before
// a reply).
namespace
{
using namespace std::chrono_literals;

constexpr TMillis FirstTimeout = 60'000;
constexpr TMillis IdleTimeout = 600'000;
constexpr std::int64_t WallStart = 1'700'000'000'000;
// How long a test waits for something another thread is to do: a bound
// for a test that fails, never a measure of speed.
constexpr auto FailAfter = 10s;

// A parked request, as the writer sees it: it counts its wakes, and looks at
// the world (aLook, on the waking thread) the moment it is woken.
class TParkedRequest : public TWakeable, public std::enable_shared_from_this<TParkedRequest>
{
public:
  static std::shared_ptr<TParkedRequest> Make(std::function<void()> aLook = {})
  {
    auto request = std::make_shared<TParkedRequest>();
    request->mLook = std::move(aLook);
    return request;
  }

  TWaiter Waiter() { return {weak_from_this(), 1}; }

  bool Wake(std::uint64_t) override
  {
    if (mLook)
      mLook();
    {
      std::lock_guard lock(mMutex);
      ++mWakes;
    }
    mWoken.notify_all();
    return true;
  }

  bool WaitForWake()
  {
    std::unique_lock lock(mMutex);
    return mWoken.wait_for(lock, FailAfter, [this] { return mWakes > 0; });
  }
  int Wakes()
  {
    std::lock_guard lock(mMutex);
    return mWakes;
  }

private:
  std::function<void()> mLook;
  std::mutex mMutex;
  std::condition_variable mWoken;
  int mWakes = 0;
};

// A process's watcher: writes the notices down, and passes WriteAllAgain on
// to the writer, when given one, as the directory does.
class TNotices : public TStoreWatcher
{
public:
  struct TNotice
  {
    std::string kind;
    std::string key;
    std::uint64_t epoch = 0;
  };

  explicit TNotices(TSessionWriter* aWriter = nullptr) : mWriter(aWriter) {}

  void Asked(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t, std::string_view, std::uint64_t) override
  {
    Add({"asked", std::string(aKey), aEpoch});
  }
  void Moved(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t) override
  {
    Add({"moved", std::string(aKey), aEpoch});
  }
  void Absent(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t, std::uint64_t) override
  {
    Add({"absent", std::string(aKey), aEpoch});
  }
  void Ended(std::string_view aKey, std::uint64_t aEpoch) override { Add({"ended", std::string(aKey), aEpoch}); }
  void WriteAllAgain(std::string_view aWhy) override
  {
    if (mWriter)
      mWriter->WriteAllAgain(aWhy);
  }

  // The notices about aKey, in the order they came.
  std::vector<TNotice> About(const std::string& aKey)
  {
    std::lock_guard lock(mMutex);
    std::vector<TNotice> about;
    std::copy_if(mNotices.begin(), mNotices.end(), std::back_inserter(about),
                 [&](const TNotice& aNotice) { return aNotice.key == aKey; });
    return about;
  }
  // Whether a notice of aKind about aKey has come (waiting for it, at most aWithin).
  bool WaitFor(const std::string& aKind, const std::string& aKey, std::chrono::milliseconds aWithin = FailAfter)
  {
    std::unique_lock lock(mMutex);
    return mAdded.wait_for(lock, aWithin, [&] {
      return std::any_of(mNotices.begin(), mNotices.end(),
                         [&](const TNotice& aNotice) { return aNotice.kind == aKind && aNotice.key == aKey; });
    });
  }

private:
  void Add(TNotice aNotice)
  {
    {
      std::lock_guard lock(mMutex);
      mNotices.push_back(std::move(aNotice));
    }
    mAdded.notify_all();
  }

  TSessionWriter* const mWriter;
  std::mutex mMutex;
  std::condition_variable mAdded;
  std::vector<TNotice> mNotices;
};

// This process's view of the store, which can hold a handover on its way
// in: a test looks at the session while the writer waits for the store.
class TStoreWithGate : public TMemorySessionStore
{
public:
  using TMemorySessionStore::TMemorySessionStore;

  TWritten HandOver(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                    const TOwnership& aOwnership, const TStoreInstance& aTaker) override
  {
    {
      std::unique_lock lock(mGateMutex);
      mArrived = true;
      mGateChanged.notify_all();
      mGateChanged.wait(lock, [this] { return !mHolding; });
    }
    const TWritten handed = TMemorySessionStore::HandOver(aKey, aRecord, aExpiresAt, aOwnership, aTaker);
    if (mLoseAnswers.load())
      throw TSessionStoreError("the answer was lost");
    return handed;
  }

  // Reads answer Recovering while aReads last: a store that is getting its
  // entries back (a new master) and cannot say what it has.
  TLookUp Read(std::string_view aKey, std::chrono::milliseconds aBound) override
  {
    if (mRecoveringReads.load() > 0)
    {
      --mRecoveringReads;
      TLookUp recovering;
      recovering.kind = TLookUp::TKind::Recovering;
      return recovering;
    }
    return TMemorySessionStore::Read(aKey, aBound);
  }

  // Handovers are made, and their answers lost (a master that took one and
  // died before it answered).
  void LoseHandOverAnswers(bool aLose) { mLoseAnswers = aLose; }
  void AnswerRecovering(int aReads) { mRecoveringReads = aReads; }

  void HoldHandOvers()
  {
    std::lock_guard lock(mGateMutex);
    mHolding = true;
    mArrived = false;
  }
  // Whether a handover has come to the gate (waiting for it).
  bool WaitForHandOver()
  {
    std::unique_lock lock(mGateMutex);
    return mGateChanged.wait_for(lock, FailAfter, [this] { return mArrived; });
  }
  void LetHandOversThrough()
  {
    {
      std::lock_guard lock(mGateMutex);
      mHolding = false;
    }
    mGateChanged.notify_all();
  }

private:
  std::mutex mGateMutex;
  std::condition_variable mGateChanged;
  bool mHolding = false; // guarded by mGateMutex
  bool mArrived = false; // guarded by mGateMutex
  std::atomic<bool> mLoseAnswers{false};
  std::atomic<int> mRecoveringReads{0};
};

// A session's change: the browser width, which the snapshot below keeps.
std::function<void(TIWApplication&)> Width(int aWidth)
{
  return [aWidth](TIWApplication& aSession) { aSession.SetBrowserSize(aWidth, 1); };
}

void LogOut(TIWApplication& aSession)
{
  aSession.Terminate();
}

class SessionWriterTest : public ::testing::Test
{
protected:
  SessionWriterTest()
      : mServices(mDesigns), mTable([this] { return mNow.load(); }, {FirstTimeout, IdleTimeout}, mServices),
        mErrors(mErrorText),
        mWriter(mStore, mTable, [this](const TIWApplication& aSession) { return Snapshot(aSession); }, Settings(),
                &mErrors)
  {
    mTable.SetWriter(&mWriter);
    mOther.Watch(&mThere);
  }
  ~SessionWriterTest() override
  {
    mStore.Watch(nullptr);
    mOther.Watch(nullptr);
    mWriter.Stop();
  }

  TSessionWriter::TSettings Settings()
  {
    TSessionWriter::TSettings settings;
    settings.interval = 3'600'000;
    settings.instance = mStore.Instance();
    settings.wallNow = [this] { return WallStart + mNow.load(); };
    return settings;
  }

  // This process hears its store's notices, as its directory would.
  void WatchHere() { mStore.Watch(&mHere); }

  // What the program's snapshot would see of the session: here its browser width.
  TSessionRecord Snapshot(const TIWApplication& aSession)
  {
    ++mSnapshots;
    TSessionRecord record;
    record.returned = !aSession.Fresh();
    record.browserWidth = aSession.BrowserWidth();
    return record;
  }

  // A session as the directory starts one: made, inserted, its first request
  // served (which sets its width).
  std::shared_ptr<TIWApplication> NewSession(int aWidth = 1)
  {
    auto session = mTable.Create();
    std::unique_lock lock(session->Lock());
    mTable.Insert(session);
    TSessionLease lease(mTable, session, std::move(lock), true);
    session->SetBrowserSize(aWidth, 1);
    return session;
  }

  // A later request of the session, which runs aChange under its lease and
  // ends as the directory's Close does: a logout's end goes to the store,
  // and after WriteAtOnce a change too; aWaiter is the parked request, to
  // be woken when that is done. Returns whether the reply waits for it.
  bool Request(const std::shared_ptr<TIWApplication>& aSession,
               const std::function<void(TIWApplication&)>& aChange = {}, const TWaiter& aWaiter = {})
  {
    std::unique_lock lock(aSession->Lock());
    TSessionLease lease(mTable, aSession, std::move(lock), false);
    if (aChange)
      aChange(*aSession);
    // A logout's end; without a waiter, the lease sends it as it goes.
    if (aSession->Terminated())
      return !aWaiter.request.expired() && lease.EndInStore(aWaiter);
    lease.EndRequest();
    return mWriter.AtOnce() && mWriter.WriteBeforeReply(*aSession, aWaiter);
  }

  std::string KeyOf(const TIWApplication& aSession) { return mStore.KeyOf(aSession.CookieValue()); }
  TLookUp Stored(const TIWApplication& aSession) { return mStore.Read(KeyOf(aSession), 50ms); }
  // The width in the session's record; -1 without one.
  int StoredWidth(const TIWApplication& aSession)
  {
    const std::optional<TSessionRecord> record = DecodeSessionRecord(Stored(aSession).session.record);
    return record ? record->browserWidth : -1;
  }
  // The other process takes the session over, as its directory would from
  // an owner gone silent; this process hears nothing of it.
  TSessionStore::TTaken TakeOverByOther(const TIWApplication& aSession)
  {
    return mOther.TakeOver(KeyOf(aSession), Stored(aSession).session.generation, mOther.Instance(), 50ms);
  }
  // The other process, having taken the session over, serves it and writes
  // it with aWidth, under the epoch of its takeover.
  void WriteByOther(const TIWApplication& aSession, std::uint64_t aEpoch, int aWidth)
  {
    TSessionRecord record;
    record.returned = true;
    record.browserWidth = aWidth;
    const TSessionStore::TWritten written = mOther.Write(KeyOf(aSession), EncodeSessionRecord(record),
                                                         WallStart + mNow + IdleTimeout,
                                                         {mOther.Instance().owner, mOther.Instance().claim, aEpoch});
    ASSERT_EQ(written.result, TSessionStore::TWritten::TResult::Written);
  }
  bool InTable(const TIWApplication& aSession) { return mTable.FindKey(aSession.Key()) != nullptr; }
  std::size_t WritesTried() { return mBackend->WritesTried(); }
  // The lines of the error log that contain aText.
  int ErrorLines(const std::string& aText)
  {
    std::istringstream lines(mErrorText.str());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line.find(aText) != std::string::npos ? 1 : 0;
    return count;
  }

  std::atomic<TMillis> mNow{5'000'000};
  std::atomic<int> mSnapshots{0};
  TDesigns mDesigns;
  TSessionServices mServices;
  std::shared_ptr<TMemorySessionStore::TBackend> mBackend =
      std::make_shared<TMemorySessionStore::TBackend>([this] { return WallStart + mNow.load(); });
  TStoreWithGate mStore{mBackend, {"node1", 0x5EED}};
  TMemorySessionStore mOther{mBackend, {"node2", 77}};
  TSessionTable mTable;
  std::ostringstream mErrorText;
  TErrorLog mErrors;
  TSessionWriter mWriter;
  TNotices mHere{&mWriter};
  TNotices mThere;
};
} // namespace

TEST_F(SessionWriterTest, OnlyReturnedSessionsThatChangedAreWrittenAndChangesCoalesce)
{
  // Each row: what happens to one new session before one round, and the
  // writes that round must make.
  struct TCase
  {
    const char* name;
    int laterRequests; // requests after the first
    int changesEach;   // width changes in each of them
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
    const std::size_t tried = WritesTried();
    auto session = NewSession();
    for (int r = 0; r < c.laterRequests; ++r)
      Request(session, [&](TIWApplication& aSession) {
        for (int n = 0; n < c.changesEach; ++n)
          aSession.SetBrowserSize(100 + r * 10 + n, 50);
      });
    EXPECT_EQ(mWriter.WriteRound(), static_cast<std::size_t>(c.expectedWrites));
    EXPECT_EQ(WritesTried(), tried + c.expectedWrites);
    // Nothing changed since: the next round writes nothing.
    EXPECT_EQ(mWriter.WriteRound(), 0u);
    EXPECT_EQ(WritesTried(), tried + c.expectedWrites);
    const TLookUp stored = Stored(*session);
    if (c.expectedWrites == 0)
    {
      EXPECT_EQ(stored.kind, TLookUp::TKind::Missing);
      continue;
    }
    ASSERT_EQ(stored.kind, TLookUp::TKind::Found);
    const std::optional<TSessionRecord> record = DecodeSessionRecord(stored.session.record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->browserWidth, c.changesEach ? 100 + (c.laterRequests - 1) * 10 + c.changesEach - 1 : 1);
    EXPECT_TRUE(record->returned);
    EXPECT_EQ(record->owner, "node1");
    EXPECT_EQ(record->idleTimeoutMs, IdleTimeout);
    // The wall clock now plus what is left of the idle time.
    EXPECT_EQ(record->expiresAt, WallStart + mNow + IdleTimeout);
    EXPECT_EQ(stored.session.expiresAt, record->expiresAt);
    // Under this process's owner name and claim; its first write is epoch 1.
    EXPECT_EQ(stored.session.owner, "node1");
    EXPECT_EQ(stored.session.claim, mStore.Instance().claim);
    EXPECT_EQ(stored.session.generation, 1u);
    EXPECT_EQ(session->Epoch(), 1u);
  }
}

TEST_F(SessionWriterTest, AFloodOfOneRequestSessionsNeverReachesTheStore)
{
  for (int n = 0; n < 1000; ++n)
    NewSession();
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  // Nor does their end: they were never written.
  mNow += FirstTimeout;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 1000u);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mSnapshots.load(), 0);
  EXPECT_EQ(WritesTried(), 0u);
}

TEST_F(SessionWriterTest, EachLaterChangeIsAnotherGenerationAndAnUnchangedRequestWritesNothing)
{
  auto session = NewSession();
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  Request(session); // changes nothing
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  Request(session, Width(640));
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(Stored(*session).session.generation, 2u);
  EXPECT_EQ(StoredWidth(*session), 640);
  // The same width again is no change.
  const std::size_t tried = WritesTried();
  Request(session, Width(640));
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(WritesTried(), tried);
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
  EXPECT_EQ(Stored(*session).session.expiresAt, WallStart + mNow + IdleTimeout);
}

TEST_F(SessionWriterTest, ASessionInUseIsWrittenAtTheRoundAfterItsRequest)
{
  auto session = NewSession();
  Request(session);
  std::unique_lock held(session->Lock());
  std::size_t written = 1;
  std::thread([&] { written = mWriter.WriteRound(); }).join();
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(mSnapshots.load(), 0) << "not even looked at while in use";
  session->SetBrowserSize(300, 300); // the holding request changes it further
  held.unlock();
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(StoredWidth(*session), 300);
  EXPECT_EQ(mSnapshots.load(), 1);
}

TEST_F(SessionWriterTest, ALogoutEndsTheSessionWhoeverOwnsItBeforeItsRequestIsWoken)
{
  mWriter.Start();
  struct TCase
  {
    const char* name;
    bool written;      // a round wrote it before the logout
    bool takenByOther; // and another process took it over since, unheard of here
    bool parked;       // its request waits for the end (else the lease sends it as it goes)
  };
  const TCase cases[] = {
    {"written, owned here", true, false, true},
    {"written, another process owns it now", true, true, true},
    {"written, nobody waiting", true, false, false},
    {"never written: nothing to end, no store call", false, false, true},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = NewSession(10);
    Request(session);
    if (c.written)
    {
      ASSERT_EQ(mWriter.WriteRound(), 1u);
    }
    if (c.takenByOther)
    {
      ASSERT_EQ(TakeOverByOther(*session).result, TSessionStore::TTaken::TResult::Taken);
    }
    const std::string key = KeyOf(*session);
    const std::size_t tried = WritesTried();
    TLookUp::TKind atWake = TLookUp::TKind::Found;
    const auto request = TParkedRequest::Make([&] { atWake = Stored(*session).kind; });
    // Changed (and queued) in the same request that logs out.
    const bool waits = Request(
        session,
        [](TIWApplication& aSession) {
          aSession.SetBrowserSize(7, 7);
          LogOut(aSession);
        },
        c.parked ? request->Waiter() : TWaiter{});
    EXPECT_FALSE(InTable(*session));
    EXPECT_EQ(waits, c.written && c.parked);
    if (!c.written)
    {
      EXPECT_EQ(mWriter.WriteRound(), 0u);
      EXPECT_EQ(WritesTried(), tried);
      EXPECT_EQ(Stored(*session).kind, TLookUp::TKind::Missing);
      EXPECT_EQ(request->Wakes(), 0);
      continue;
    }
    if (c.parked)
    {
      ASSERT_TRUE(request->WaitForWake());
      EXPECT_EQ(atWake, TLookUp::TKind::Ended) << "woken before the store had the end";
      EXPECT_EQ(request->Wakes(), 1);
    }
    ASSERT_TRUE(mThere.WaitFor("ended", key)) << "the other process is told";
    EXPECT_EQ(WritesTried(), tried + 1);
    // The marker stays until the end of the idle time, as long as any copy
    // anywhere could still live.
    EXPECT_EQ(Stored(*session).session.expiresAt, WallStart + mNow + IdleTimeout);
    // Its queued change is not written back.
    EXPECT_EQ(mWriter.WriteRound(), 0u);
    EXPECT_EQ(WritesTried(), tried + 1);
    EXPECT_EQ(Stored(*session).kind, TLookUp::TKind::Ended);
  }
}

TEST_F(SessionWriterTest, ExpiryEndsTheRecordOnlyWhileThisProcessOwnsItAndShutdownKeepsIt)
{
  auto expiring = NewSession(10);
  Request(expiring);
  auto takenAway = NewSession(20);
  Request(takenAway);
  auto kept = NewSession(30);
  Request(kept);
  ASSERT_EQ(mWriter.WriteRound(), 3u);
  mNow += 1000;
  Request(kept);
  // Served by the other process since, which has written it: its record
  // outlives this process's copy.
  const TSessionStore::TTaken taken = TakeOverByOther(*takenAway);
  ASSERT_EQ(taken.result, TSessionStore::TTaken::TResult::Taken);
  WriteByOther(*takenAway, taken.epoch, 21);
  mNow += IdleTimeout - 1000; // the others' deadline; kept was touched later
  const std::size_t tried = WritesTried();
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 2u);
  EXPECT_EQ(WritesTried(), tried) << "ended at the writer's next round, not on the expiry check's thread";
  mWriter.WriteRound();
  EXPECT_EQ(WritesTried(), tried + 2);
  // Its record ran out in the store at the same moment; the end leaves a
  // marker all the same, so that no stale copy can write it back.
  EXPECT_EQ(Stored(*expiring).kind, TLookUp::TKind::Ended);
  // The other process's record is not this process's to end.
  const TLookUp other = Stored(*takenAway);
  EXPECT_EQ(other.kind, TLookUp::TKind::Found);
  EXPECT_EQ(other.session.claim, mOther.Instance().claim);
  EXPECT_EQ(StoredWidth(*takenAway), 21);

  // Shutdown: the change is flushed, the sessions are freed, the record
  // stays, and this process leaves in order.
  Request(kept, Width(900));
  EXPECT_EQ(mWriter.Flush(5s), 1u);
  const std::size_t flushed = WritesTried();
  mTable.DestroyAll();
  mWriter.WriteRound();
  EXPECT_EQ(WritesTried(), flushed);
  EXPECT_EQ(Stored(*kept).kind, TLookUp::TKind::Found);
  EXPECT_EQ(StoredWidth(*kept), 900);
  mWriter.Leave();
  EXPECT_EQ(mOther.Read(KeyOf(*kept), 50ms).ownerState, TOwnerState::Gone);
}

TEST_F(SessionWriterTest, AStoreOutageIsReportedOnceAndEachChangedSessionIsWrittenOnceWhenItWorksAgain)
{
  // This process does not watch its store here: when the store is back it
  // would ask for everything to be written again (notices may have been
  // missed), which would hide what waited. That is the next test's.
  mWriter.Start();
  auto changed = NewSession(10);
  Request(changed);
  auto unchanged = NewSession(20);
  Request(unchanged);
  auto loggedOut = NewSession(30);
  Request(loggedOut);
  ASSERT_EQ(mWriter.WriteRound(), 3u);

  mBackend->SetReachable(false);
  for (int n = 0; n < 50; ++n)
    Request(changed, Width(100 + n));
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  // A logout during the outage: its request is woken (not kept waiting for
  // the store), and the end is tried again later.
  const auto request = TParkedRequest::Make();
  EXPECT_TRUE(Request(loggedOut, LogOut, request->Waiter()));
  ASSERT_TRUE(request->WaitForWake());
  mWriter.Stop(); // the rest on this thread: the error log is read below
  EXPECT_EQ(mWriter.Outages(), 1u);
  EXPECT_EQ(mWriter.Recoveries(), 0u);
  EXPECT_EQ(ErrorLines("session store failed"), 1) << mErrorText.str();
  EXPECT_EQ(ErrorLines("cannot be reached"), 1) << mErrorText.str();

  mBackend->SetReachable(true);
  const std::size_t tried = WritesTried();
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_EQ(WritesTried(), tried + 2) << "one write however many changes waited, and the end";
  EXPECT_EQ(StoredWidth(*changed), 149);
  EXPECT_EQ(StoredWidth(*unchanged), 20);
  EXPECT_EQ(Stored(*loggedOut).kind, TLookUp::TKind::Ended);
  EXPECT_EQ(mWriter.Outages(), 1u);
  EXPECT_EQ(mWriter.Recoveries(), 1u);
  EXPECT_EQ(ErrorLines("session store failed"), 1) << mErrorText.str();
  EXPECT_EQ(ErrorLines("session store works again"), 1) << mErrorText.str();
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(WritesTried(), tried + 2);
}

TEST_F(SessionWriterTest, AStoreThatLostItsContentsGetsEverySessionHeldWrittenAgain)
{
  WatchHere();
  auto unchanged = NewSession(10);
  Request(unchanged);
  auto changed = NewSession(20);
  Request(changed);
  ASSERT_EQ(mWriter.WriteRound(), 2u);
  Request(changed, Width(25)); // not yet written
  auto fresh = NewSession(30); // one request only: never held

  mBackend->LoseContents();
  mWriter.WriteRound(); // its check finds the loss out, and the store says so
  mBackend->WaitUntilTold();
  mWriter.WriteRound();
  EXPECT_EQ(mStore.Count(), 2u);
  EXPECT_EQ(StoredWidth(*unchanged), 10);
  EXPECT_EQ(StoredWidth(*changed), 25);
  // No record: while the owners write theirs again, that reads as recovering.
  EXPECT_EQ(Stored(*fresh).kind, TLookUp::TKind::Recovering);
  EXPECT_EQ(Stored(*unchanged).session.claim, mStore.Instance().claim);
  EXPECT_EQ(ErrorLines("it lost its contents"), 1) << mErrorText.str();
  EXPECT_EQ(mWriter.WriteRound(), 0u) << "written again once";
}

TEST_F(SessionWriterTest, ACopyAnotherProcessTookIsDroppedAndNothingOfItIsWritten)
{
  struct TCase
  {
    const char* name;
    bool toldByNotice; // the directory heard the takeover and called DropLost
  };
  const TCase cases[] = {
    {"found out at its write, which the store refuses", false},
    {"told by a notice before its write", true},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = NewSession(10);
    Request(session);
    auto bystander = NewSession(20);
    Request(bystander);
    ASSERT_EQ(mWriter.WriteRound(), 2u);
    ASSERT_EQ(TakeOverByOther(*session).result, TSessionStore::TTaken::TResult::Taken);
    Request(session, Width(13)); // changed, queued, not yet written
    const std::size_t lost = mWriter.SessionsLost();
    if (c.toldByNotice)
      mWriter.DropLost(session);
    else
      EXPECT_EQ(mWriter.WriteRound(), 0u);
    // At once: no request serves it any more.
    EXPECT_TRUE(session->Dead());
    EXPECT_EQ(mWriter.SessionsLost(), lost + 1);
    // Freed at the next round, which writes nothing of it.
    const std::size_t tried = WritesTried();
    mWriter.WriteRound();
    EXPECT_EQ(WritesTried(), tried);
    EXPECT_FALSE(InTable(*session));
    EXPECT_TRUE(InTable(*bystander));
    EXPECT_FALSE(bystander->Dead());
    EXPECT_EQ(Stored(*session).session.claim, mOther.Instance().claim);
    EXPECT_EQ(StoredWidth(*session), 10);
    // Its ending, later, leaves the new owner's record alone.
    mWriter.Ended(*session);
    mWriter.WriteRound();
    EXPECT_EQ(Stored(*session).kind, TLookUp::TKind::Found);
    EXPECT_EQ(Stored(*session).session.claim, mOther.Instance().claim);
  }
}

TEST_F(SessionWriterTest, AHandOverGivesTheTakerTheLatestStateWhileRequestsWait)
{
  mWriter.Start();
  struct TCase
  {
    const char* name;
    bool writtenBefore;
  };
  const TCase cases[] = {
    {"written before, changed since", true},
    {"never written (asked for as soon as its browser returned)", false},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = NewSession(10);
    Request(session);
    if (c.writtenBefore)
    {
      ASSERT_EQ(mWriter.WriteRound(), 1u);
    }
    Request(session, Width(20)); // the latest state, not written
    const std::string key = KeyOf(*session);
    ASSERT_TRUE(mWriter.Held(key)) << "held, so that it can be asked for";
    const std::size_t handOvers = mWriter.HandOvers();
    const std::size_t lost = mWriter.SessionsLost();

    mStore.HoldHandOvers();
    mWriter.HandOver(session->Key(), mOther.Instance());
    ASSERT_TRUE(mStore.WaitForHandOver());
    // While the writer waits for the store, a request of the session comes:
    // the lock is free, but the session is leaving, so the request waits.
    {
      std::lock_guard lock(session->Lock());
      EXPECT_TRUE(session->Leaving());
      EXPECT_FALSE(session->Dead());
    }
    bool deadAtWake = false;
    std::uint64_t claimAtWake = 0;
    const auto request = TParkedRequest::Make([&] {
      deadAtWake = session->Dead();
      claimAtWake = Stored(*session).session.claim;
    });
    ASSERT_TRUE(session->Lock().ParkUntilWakeAll(request->Waiter(), [&] { return session->Leaving(); }));
    EXPECT_EQ(request->Wakes(), 0);
    mStore.LetHandOversThrough();

    ASSERT_TRUE(request->WaitForWake());
    EXPECT_TRUE(deadAtWake) << "woken before the copy was dropped";
    EXPECT_EQ(claimAtWake, mOther.Instance().claim) << "woken before the taker owned it";
    EXPECT_FALSE(session->Leaving());
    EXPECT_EQ(mWriter.HandOvers(), handOvers + 1);
    EXPECT_EQ(mWriter.SessionsLost(), lost + 1);
    const TLookUp stored = Stored(*session);
    EXPECT_EQ(stored.session.owner, "node2");
    EXPECT_EQ(StoredWidth(*session), 20);
    EXPECT_TRUE(mThere.WaitFor("moved", key));
    EXPECT_EQ(mThere.About(key).back().epoch, stored.session.epoch) << "the taker's epoch";
    // The copy is freed at the next round, and nothing of it is written;
    // it is no longer held then.
    const std::size_t tried = WritesTried();
    mWriter.WriteRound();
    EXPECT_FALSE(InTable(*session));
    EXPECT_EQ(WritesTried(), tried);
    EXPECT_FALSE(mWriter.Held(key));
  }
}

TEST_F(SessionWriterTest, AHandOverTheStoreDidNotAnswerKeepsTheCopyLeavingUntilAReadShowsItWasNotDone)
{
  // A handover sent to a store that gave no answer (a frozen Redis) may be
  // done later: until a read tells, the copy takes no change that the
  // handover would undo. This process does not watch its store, so nothing
  // but the writer's own read settles it.
  mWriter.Start();
  auto session = NewSession(10);
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  Request(session, Width(20)); // queued, not yet written

  mStore.HoldHandOvers();
  mWriter.HandOver(session->Key(), mOther.Instance());
  ASSERT_TRUE(mStore.WaitForHandOver());
  mBackend->SetReachable(false);
  bool deadAtWake = true;
  bool leavingAtWake = true;
  const auto request = TParkedRequest::Make([&] {
    deadAtWake = session->Dead();
    leavingAtWake = session->Leaving();
  });
  ASSERT_TRUE(session->Lock().ParkUntilWakeAll(request->Waiter(), [&] { return session->Leaving(); }));
  mStore.LetHandOversThrough();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!mWriter.Failing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(mWriter.Failing());
  // The request still waits, and the copy is still leaving.
  EXPECT_EQ(request->Wakes(), 0);
  EXPECT_TRUE(session->Leaving());

  // Once the store works again, a read shows the handover was never done:
  // the request goes on here, with this copy, and the change the handover
  // took up is written as any change is.
  mBackend->SetReachable(true);
  EXPECT_EQ(mWriter.WriteRound(), 1u);
  ASSERT_TRUE(request->WaitForWake());
  EXPECT_FALSE(deadAtWake);
  EXPECT_FALSE(leavingAtWake);
  EXPECT_TRUE(InTable(*session));
  EXPECT_EQ(mWriter.HandOvers(), 0u);
  EXPECT_EQ(mWriter.SessionsLost(), 0u);
  EXPECT_EQ(StoredWidth(*session), 20);
  EXPECT_EQ(Stored(*session).session.claim, mStore.Instance().claim);
}

TEST_F(SessionWriterTest, AHandOverMadeButUnansweredThatTheStoreCannotTellOfIsSettledBeforeTheCopyTakesAChange)
{
  // The handover reached the store, whose answer was lost, and the store
  // then reads Recovering (a new master getting its sessions back): the
  // copy may not take a change until a fenced write of it shows the
  // handover was made. Let go at a read's word, it would serve, take a
  // change, and lose it to the write that then fails.
  mWriter.Start();
  auto session = NewSession(10);
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  Request(session, Width(20)); // queued, not yet written

  mStore.HoldHandOvers();
  mStore.LoseHandOverAnswers(true);
  mWriter.HandOver(session->Key(), mOther.Instance());
  ASSERT_TRUE(mStore.WaitForHandOver());
  bool deadAtWake = false;
  const auto request = TParkedRequest::Make([&] { deadAtWake = session->Dead(); });
  ASSERT_TRUE(session->Lock().ParkUntilWakeAll(request->Waiter(), [&] { return session->Leaving(); }));
  mStore.LetHandOversThrough();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!mWriter.Failing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(mWriter.Failing());
  EXPECT_TRUE(session->Leaving());
  EXPECT_EQ(request->Wakes(), 0);

  mStore.LoseHandOverAnswers(false);
  mStore.AnswerRecovering(1);
  mWriter.WriteRound();
  ASSERT_TRUE(request->WaitForWake());
  EXPECT_TRUE(deadAtWake) << "woken to a copy the store had handed over";
  EXPECT_EQ(mWriter.SessionsLost(), 1u);
  const TLookUp stored = Stored(*session);
  EXPECT_EQ(stored.session.claim, mOther.Instance().claim);
  EXPECT_EQ(StoredWidth(*session), 20) << "the handover took the change along";
}

TEST_F(SessionWriterTest, AHandOverWaitsForTheRequestThatHoldsTheSessionOnlyAWhile)
{
  mWriter.Start();
  // The writer's HandOverLockWait is 2 s on the table's clock.
  struct TCase
  {
    const char* name;
    TMillis heldFor; // by the request, after the handover was asked for
    bool handedOver;
  };
  const TCase cases[] = {
    {"let go within the wait: handed over, with what the request changed", 1'999, true},
    {"held for the whole wait: the copy stays (the taker asks again)", 2'000, false},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto session = NewSession(10);
    Request(session);
    ASSERT_EQ(mWriter.WriteRound(), 1u);
    const std::string key = KeyOf(*session);
    const std::size_t handOvers = mWriter.HandOvers();
    {
      std::unique_lock held(session->Lock());
      mWriter.HandOver(session->Key(), mOther.Instance());
      // Each round on this thread does the jobs waiting, after any the
      // writer's thread is doing: the first makes sure the handover has
      // found the session in use before the clock moves, the second that
      // it has looked again since.
      mWriter.WriteRound(1ms);
      session->SetBrowserSize(30, 1);
      mNow += c.heldFor;
      mWriter.WriteRound(1ms);
      EXPECT_FALSE(session->Leaving());
      EXPECT_EQ(Stored(*session).session.claim, mStore.Instance().claim) << "handed over under a request";
    }
    if (c.handedOver)
    {
      ASSERT_TRUE(mThere.WaitFor("moved", key));
      // The writer's thread is still in that job (rounds and jobs take
      // turns): a round here comes after it.
      mWriter.WriteRound();
      EXPECT_EQ(mWriter.HandOvers(), handOvers + 1);
      EXPECT_EQ(Stored(*session).session.claim, mOther.Instance().claim);
      EXPECT_EQ(StoredWidth(*session), 30);
      EXPECT_TRUE(session->Dead());
      continue;
    }
    // Given up: a round (which would do a handover still waiting first)
    // writes the change as this process's own.
    EXPECT_EQ(mWriter.WriteRound(), 1u);
    EXPECT_EQ(mWriter.HandOvers(), handOvers);
    EXPECT_FALSE(session->Dead());
    EXPECT_FALSE(session->Leaving());
    EXPECT_EQ(Stored(*session).session.claim, mStore.Instance().claim);
    EXPECT_EQ(StoredWidth(*session), 30);
    EXPECT_TRUE(mThere.About(key).empty());
  }
}

TEST_F(SessionWriterTest, ASessionNotHeldIsDeclinedOnlyAfterTheJobsQueuedBefore)
{
  auto session = NewSession(10);
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  const std::string key = KeyOf(*session);
  // Asked for while held; then, before the writer gets to it, a logout takes
  // the session out of the table and queues its end. The writer finds it
  // gone when it comes to the handover, and must not tell the taker so
  // before the end is in the store: the taker would take the record up.
  mWriter.HandOver(session->Key(), mOther.Instance());
  const auto request = TParkedRequest::Make();
  ASSERT_TRUE(Request(session, LogOut, request->Waiter()));
  mWriter.Start();
  ASSERT_TRUE(request->WaitForWake());
  ASSERT_TRUE(mThere.WaitFor("absent", key));
  const std::vector<TNotices::TNotice> notices = mThere.About(key);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, "ended");
  EXPECT_EQ(notices[1].kind, "absent");
  EXPECT_EQ(notices[1].epoch, notices[0].epoch) << "declined at the marker's epoch";
  EXPECT_EQ(mWriter.HandOvers(), 0u);
}

TEST_F(SessionWriterTest, ASessionNotHeldIsDeclinedOnlyAfterALogoutsEndTheStoreFailed)
{
  mWriter.Start();
  auto session = NewSession(10);
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  const std::string key = KeyOf(*session);
  // A logout while the store cannot be reached: its request is told, and
  // its end waits to be tried again.
  mBackend->SetReachable(false);
  const auto request = TParkedRequest::Make();
  ASSERT_TRUE(Request(session, LogOut, request->Waiter()));
  ASSERT_TRUE(request->WaitForWake());
  // The store is back, and before the next round another process asks for
  // the session: it must not hear that it may take the record up while
  // the end queued before is still to come.
  mBackend->SetReachable(true);
  mWriter.HandOver(session->Key(), mOther.Instance());
  // What the writer's thread does at once it has done within this (no
  // assertion on it); then comes the round that tries the end again.
  mThere.WaitFor("absent", key, 500ms);
  mWriter.WriteRound();
  ASSERT_TRUE(mThere.WaitFor("absent", key));
  const std::vector<TNotices::TNotice> notices = mThere.About(key);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front().kind, "ended") << "declined while the logged-out record was live";
}

TEST_F(SessionWriterTest, AtShutdownARequestsChangeIsInTheStoreBeforeItIsWoken)
{
  // Another instance takes a session over as soon as this one stops
  // answering, so a change made while it stops cannot wait for a round.
  mWriter.Start();
  auto session = NewSession(10);
  Request(session);
  ASSERT_EQ(mWriter.WriteRound(), 1u);
  EXPECT_FALSE(Request(session, Width(15)));
  EXPECT_EQ(StoredWidth(*session), 10) << "written behind, before the shutdown";

  mWriter.WriteAtOnce();
  int widthAtWake = 0;
  const auto request = TParkedRequest::Make([&] { widthAtWake = StoredWidth(*session); });
  EXPECT_TRUE(Request(session, Width(16), request->Waiter()));
  ASSERT_TRUE(request->WaitForWake());
  EXPECT_EQ(widthAtWake, 16);
  // Nothing is left for a round to write, and an unchanged request neither
  // writes nor waits.
  const std::size_t tried = WritesTried();
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  const auto unchanged = TParkedRequest::Make();
  EXPECT_FALSE(Request(session, {}, unchanged->Waiter()));
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  EXPECT_EQ(WritesTried(), tried);
  EXPECT_EQ(unchanged->Wakes(), 0);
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
  ASSERT_EQ(mWriter.WriteRound(), static_cast<std::size_t>(Sessions));
  std::vector<int> lastWidth(Sessions, 1);
  std::vector<char> ended(Sessions, false); // not vector<bool>: each thread writes its own elements
  std::vector<char> woken(Sessions, false);

  // The writer's thread does the logouts' ends; rounds run on another
  // thread without pause.
  mWriter.Start();
  std::atomic<bool> stop{false};
  std::thread rounds([&] {
    while (!stop.load())
      mWriter.WriteRound();
  });
  // Each thread serves the requests of its own sessions: changes, and now and
  // then a logout, which waits for its end as its request would.
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t)
    workers.emplace_back([&, t] {
      for (int step = 0; step < Steps; ++step)
      {
        const int n = t + Threads * (step % (Sessions / Threads));
        if (ended[n])
          continue;
        const bool logout = step % 97 == 96;
        const auto request = TParkedRequest::Make();
        const bool waits = Request(
            sessions[n],
            [&](TIWApplication& aSession) {
              aSession.SetBrowserSize(step + 2, 1);
              if (logout)
                aSession.Terminate();
            },
            request->Waiter());
        lastWidth[n] = step + 2;
        ended[n] = logout;
        woken[n] = waits && request->WaitForWake();
      }
    });
  for (std::thread& worker : workers)
    worker.join();
  stop = true;
  rounds.join();
  mWriter.Stop();
  mWriter.Flush(5s);

  int live = 0;
  for (int n = 0; n < Sessions; ++n)
  {
    SCOPED_TRACE("session " + std::to_string(n));
    const TLookUp stored = Stored(*sessions[n]);
    if (ended[n])
    {
      EXPECT_TRUE(woken[n]);
      EXPECT_EQ(stored.kind, TLookUp::TKind::Ended) << "a logged-out session came back";
      continue;
    }
    ++live;
    ASSERT_EQ(stored.kind, TLookUp::TKind::Found);
    EXPECT_EQ(StoredWidth(*sessions[n]), lastWidth[n]);
  }
  EXPECT_EQ(mStore.Count(), static_cast<std::size_t>(live));
  EXPECT_LT(live, Sessions);
}
