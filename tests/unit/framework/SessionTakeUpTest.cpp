/*
 * Checks what the dispatcher does when a cookie finds no session in the table but a record in the
 * store. The fixture builds a session table with room for two sessions in all and two per address,
 * a writer over an in-memory store, and a dispatcher whose new-session event only counts. Get
 * sends one request with the IW_MyApp cookie and returns the reply. Store puts raw bytes under a
 * new identifier, and Record gives a valid encoded state. Tests cover a normal take-up, unusable
 * records, two requests racing for one record, and a full table.
 */
#include "dispatch/Dispatcher.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "pages/AppForm.h"
#include "pages/SessionSnapshot.h"
#include "session/SessionId.h"
#include "session/SessionTable.h"
#include "session/SessionWriter.h"
#include "unit/TestCaches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// The dispatcher's read path: a cookie that names no session in memory is
// looked up in the session store and taken up from there.
namespace
{
namespace http = boost::beast::http;

// A creatable page class whose name the stored records use; the fixture makes it the main form, so
// a record naming it can be rebuilt.
class TStoredPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    // Built once on the first call; a function-local static is initialised thread-safely, which
    // matters because both threads of the race test may get here.
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TStoredPage>(i, "TStoredPage", &TIWAppForm::StaticClassInfo()).Creatable();
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

// A store in memory whose Get can be held until a number of readers have
// come, so that two requests are seen to miss the table at once.
class TMemoryStore : public TSessionStore
{
public:
  // Each call counts itself and wakes any waiting caller, then blocks until mGets reaches
  // mHoldUntilGets. With the default 0 it returns at once; with 2, the first reader waits until
  // the second arrives, so both read before either goes on. The time bound is ignored.
  std::optional<std::string> Get(std::string_view aKey, std::chrono::milliseconds) override
  {
    std::unique_lock lock(mLock);
    ++mGets;
    mArrived.notify_all();
    mArrived.wait(lock, [this] { return mGets >= mHoldUntilGets; });
    auto it = mEntries.find(std::string(aKey));
    return it == mEntries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void Put(std::string_view aKey, std::string_view aRecord, std::int64_t) override
  {
    std::lock_guard lock(mLock);
    mEntries[std::string(aKey)] = std::string(aRecord);
  }
  void Delete(std::string_view aKey) override
  {
    std::lock_guard lock(mLock);
    mEntries.erase(std::string(aKey));
  }
  // Does nothing: no test here lets a stored record expire.
  void DeleteExpired(std::int64_t) override {}
  std::size_t Count() override
  {
    std::lock_guard lock(mLock);
    return mEntries.size();
  }

  std::mutex mLock;
  std::condition_variable mArrived;
  std::map<std::string, std::string> mEntries;
  // Read directly by tests once the requests are over.
  int mGets = 0;
  int mHoldUntilGets = 0;
};

// Room for two sessions: the race below needs both places for a moment.
constexpr std::size_t SessionCap = 2;

class SessionTakeUpTest : public ::testing::Test
{
protected:
  // mDispatcher is an optional emplaced last, so it sees pages, cache settings, the writer and the
  // event that are set up first.
  SessionTakeUpTest()
      : mServices(mDesigns), mSessions([this] { return mNow; }, {60'000, 600'000}, mServices, {SessionCap, SessionCap}),
        mWebRoot(std::filesystem::temp_directory_path() / "no-web-root", [this] { return mNow; }, KeepCaches()),
        mWriter(mStore, mSessions, SnapshotSession, {}, &mErrorLog)
  {
    mServices.pages.mainForm = &TStoredPage::StaticClassInfo();
    mServices.keepRenderedPages = KeepCaches();
    mSessions.SetWriter(&mWriter);
    TDispatcherSettings settings;
    settings.keepCompressedBodies = KeepCaches();
    settings.errorLog = &mErrorLog;
    settings.onNewSession = [this](TIWApplication&) { ++mNewSessions; };
    // Settings are moved in, so the counting event lives in the dispatcher from here on.
    mDispatcher.emplace(std::move(settings), mHandlers, mSessions, mWebRoot);
  }

  THttpReply Get(const std::string& aTarget, const std::string& aCookie)
  {
    // 11 is HTTP/1.1 in Beast's version encoding.
    THttpRequest::TMessage message{http::verb::get, aTarget, 11};
    message.set(http::field::cookie, "IW_MyApp=" + aCookie);
    THttpRequest request(std::move(message));
    THttpReply reply;
    mDispatcher->Dispatch(request, reply);
    return reply;
  }

  // A record a server wrote for a browser that was shown the stored page.
  static TSessionRecord Record()
  {
    TSessionRecord record;
    // returned = true makes the session count as established, so it cannot be ended to make room;
    // the Title value is what the reply must show.
    record.generation = 4;
    // Expiry is on the wall clock, ten minutes ahead, not on the table's mNow.
    record.expiresAt = SystemNowMillis() + 600'000;
    record.idleTimeoutMs = 600'000;
    record.returned = true;
    record.browserWidth = 800;
    record.browserHeight = 600;
    record.activePage = "TStoredPage";
    record.pages.push_back({"TStoredPage", {{"", {{"Title", TStoredValue(std::string("Typed before"))}}}}});
    return record;
  }

  // Puts aBytes into the store for a new identifier; returns the cookie value.
  std::string Store(const std::string& aBytes)
  {
    const std::string id = SessionKeyText(NewSessionKey());
    // Written past the lock and past Get's counter, so mGets counts only the dispatcher's reads.
    mStore.mEntries[SessionStoreKey(id)] = aBytes;
    return id;
  }

  TMillis mNow = 1'000;
  std::atomic<int> mNewSessions{0}; // the event may run on two threads at once
  std::ostringstream mErrors;
  TErrorLog mErrorLog{mErrors};
  TDesigns mDesigns;
  TSessionServices mServices;
  THandlers mHandlers;
  TSessionTable mSessions;
  TWebRoot mWebRoot;
  TMemoryStore mStore;
  TSessionWriter mWriter;
  std::optional<TDispatcher> mDispatcher;
};
} // namespace

TEST_F(SessionTakeUpTest, AStoredSessionIsTakenUpUnderItsIdentifierOnItsPage)
{
  const std::string cookie = Store(EncodeSessionRecord(Record()));
  const THttpReply reply = Get("/$/page", cookie);
  ASSERT_EQ(reply.Status(), 200);
  EXPECT_TRUE(reply.HeaderValue("Set-Cookie").empty()) << "the browser keeps its cookie";
  EXPECT_NE(std::string(reply.Body()).find("Typed before"), std::string::npos) << reply.Body();
  EXPECT_EQ(mNewSessions.load(), 1) << "the new-session event ran first";
  const std::shared_ptr<TIWApplication> session = mSessions.Find(cookie);
  ASSERT_TRUE(session);
  {
    std::lock_guard lock(session->Lock());
    EXPECT_FALSE(session->Fresh()) << "its browser had returned";
    EXPECT_EQ(session->BrowserWidth(), 800);
    EXPECT_EQ(session->Generation(), 4u);
    EXPECT_TRUE(session->Stored());
  }
  // Counted against the limits as any other.
  EXPECT_EQ(mSessions.CountedSessions(), 1u);
  // Taken up as it was stored: nothing to write again.
  EXPECT_EQ(mWriter.WriteRound(), 0u);
  // The next request finds it in memory: the store is asked once.
  EXPECT_EQ(Get("/$/page", cookie).Status(), 200);
  // The second request found the session in the table without asking the store.
  EXPECT_EQ(mStore.mGets, 1);
}

TEST_F(SessionTakeUpTest, ARecordThatCannotBeTakenUpIsASessionThatDoesNotExist)
{
  struct TCase
  {
    const char* name;
    std::string bytes;
    // Also whether one error line is expected: only the expired case expects neither a deletion
    // nor a log line.
    bool deleted; // the record is deleted as unusable
    int errorLines;
  };
  TSessionRecord expired = Record();
  expired.expiresAt = SystemNowMillis() - 1;
  TSessionRecord unknownPage = Record();
  unknownPage.pages[0].className = "TGone";
  unknownPage.activePage = "TGone";
  std::string newerVersion = EncodeSessionRecord(Record());
  // The first byte is taken as the record's version; one past the current version must be refused.
  newerVersion[0] = static_cast<char>(TSessionRecord::CurrentVersion + 1);
  const TCase cases[] = {
    {"garbage", "\x07garbage that is no record", true, 1},
    {"a version this program does not know", newerVersion, true, 1},
    {"a page class this program does not have", EncodeSessionRecord(unknownPage), true, 1},
    {"idle time ran out while no process ran", EncodeSessionRecord(expired), false, 0},
    {"cut short by one byte", EncodeSessionRecord(Record()).substr(0, EncodeSessionRecord(Record()).size() - 1), true, 1},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Cleared so each case counts only its own log lines.
    mErrors.str("");
    const std::string cookie = Store(c.bytes);
    const THttpReply reply = Get("/$/page", cookie);
    EXPECT_EQ(reply.Status(), 500);
    EXPECT_NE(std::string(reply.Body()).find("Session ended"), std::string::npos);
    EXPECT_EQ(reply.HeaderValue("Set-Cookie").rfind("IW_MyApp=;", 0), 0u) << "the cookie is deleted";
    EXPECT_EQ(mSessions.Count(), 0u);
    EXPECT_EQ(mSessions.CountedSessions(), 0u);
    const std::string text = mErrors.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.errorLines) << text;
    EXPECT_EQ(text.find(cookie), std::string::npos) << "no identifier in the log";
    // Unusable records are deleted by the writer's round, so the store is checked only after one.
    mWriter.WriteRound();
    // The expired record stays in the store: running out of idle time is not a fault, so it is not
    // deleted as unusable.
    EXPECT_EQ(mStore.mEntries.count(SessionStoreKey(cookie)), c.deleted ? 0u : 1u);
  }
}

TEST_F(SessionTakeUpTest, TwoRequestsOfOneStoredSessionAtOnceTakeItUpOnce)
{
  const std::string cookie = Store(EncodeSessionRecord(Record()));
  // Both requests miss the table and read the record before either goes on.
  mStore.mHoldUntilGets = 2;
  int statuses[2] = {};
  std::thread other([&] { statuses[1] = Get("/$/page", cookie).Status(); });
  statuses[0] = Get("/$/page", cookie).Status();
  other.join();
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  EXPECT_EQ(mStore.mGets, 2);
  EXPECT_EQ(mSessions.Count(), 1u);
  // Both replies are 200, yet there is one session; the loser's place in the limits was given
  // back, so only one is counted.
  EXPECT_EQ(mSessions.CountedSessions(), 1u) << "the loser's place is given back";
  const std::shared_ptr<TIWApplication> session = mSessions.Find(cookie);
  ASSERT_TRUE(session);
  std::lock_guard lock(session->Lock());
  // A single form means the stored page was not added twice.
  EXPECT_EQ(session->Forms().size(), 1u);
}

TEST_F(SessionTakeUpTest, TakenUpSessionsCountAgainstTheLimitsAndAFullServerAnswers503)
{
  std::vector<std::string> cookies;
  // Three records for two places: the last one must not fit.
  for (std::size_t n = 0; n <= SessionCap; ++n)
    cookies.push_back(Store(EncodeSessionRecord(Record())));
  for (std::size_t n = 0; n < SessionCap; ++n)
    ASSERT_EQ(Get("/$/page", cookies[n]).Status(), 200);
  // Full of sessions whose browsers have returned: none may make room.
  const THttpReply full = Get("/$/page", cookies[SessionCap]);
  EXPECT_EQ(full.Status(), 503);
  EXPECT_EQ(full.HeaderValue("Retry-After"), "60");
  EXPECT_TRUE(full.HeaderValue("Set-Cookie").empty()) << "the browser may come back with its cookie";
  EXPECT_EQ(mSessions.Count(), SessionCap);
  EXPECT_EQ(mSessions.CountedSessions(), SessionCap);
  EXPECT_EQ(mStore.mEntries.count(SessionStoreKey(cookies[SessionCap])), 1u) << "its record stays for later";
}
