#include "session/SessionDirectory.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "http/HttpRequest.h"
#include "pages/AppForm.h"
#include "pages/PageHandler.h"
#include "pages/SessionSnapshot.h"
#include "session/MemorySessionStore.h"
#include "session/SessionTable.h"
#include "session/SessionWriter.h"
#include "unit/framework/ParkingDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

// Where a request's session is, with several processes on one store: the
// taker's side (the directory) and the owner's (the writer), on the store's
// protocol as the memory store keeps it.
namespace
{
namespace http = boost::beast::http;
using TKind = TSessionDirectory::TOpened::TKind;
using namespace std::chrono_literals;

class TStoredPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TStoredPage>(i, "TStoredPage", &TIWAppForm::StaticClassInfo()).Creatable();
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

// Waits (generously: the machine may be loaded) until aDone holds.
bool Eventually(const std::function<bool()>& aDone)
{
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!aDone() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  return aDone();
}

std::uint64_t NextClaim()
{
  static std::atomic<std::uint64_t> claim{1000};
  return ++claim;
}

// What a visit to a process came to.
struct TVisit
{
  TKind kind = TKind::Ended;
  std::string title;   // Leased: the page's title, as the visit found it
  bool renewCookie = false;
  int parks = 0;
};

// One process: its session table, its view of the store, writer and directory.
class TProcess
{
public:
  TProcess(const std::shared_ptr<TMemorySessionStore::TBackend>& aBackend, const std::string& aRoute,
           const TSessionServices& aServices, TSessionDirectory::TSettings aSettings = {})
      : mInstance{aRoute, NextClaim()}, mStore(aBackend, mInstance),
        mTable(SteadyNowMillis, {60'000, 600'000}, aServices),
        mWriter(mStore, mTable, SnapshotSession, WriterSettings(mInstance), &mErrorLog),
        mDirectory(mTable, &mWriter, WithRoute(std::move(aSettings), aRoute), nullptr, RestoreSession, &mErrorLog)
  {
    mTable.SetWriter(&mWriter);
    mWriter.Start();
    mDirectory.Start();
    mWriter.WriteRound(); // checked in
  }
  ~TProcess()
  {
    mDirectory.Stop();
    mWriter.Stop();
  }

  // A new session whose page shows aTitle, established (its browser came
  // back) and written; its cookie value.
  std::string NewSession(const std::string& aTitle)
  {
    std::optional<TSessionLease> lease;
    THttpRequest request(THttpRequest::TMessage{http::verb::get, "/", 11});
    EXPECT_EQ(mDirectory.StartNew(request, lease).kind, TKind::Leased);
    const std::string cookie = mDirectory.CookieValue(lease->Session());
    lease.reset();
    EXPECT_EQ(Visit(cookie, aTitle).kind, TKind::Leased);
    mWriter.WriteRound();
    return cookie;
  }

  // A request of aCookie's session: shows its page, sets its title to
  // aTitle unless empty, and ends the session when aLogout. Waits, as a
  // parked request does, for whatever it must.
  TVisit Visit(const std::string& aCookie, const std::string& aTitle = {}, bool aLogout = false)
  {
    THttpRequest::TMessage message{http::verb::get, "/$/page", 11};
    message.set(http::field::cookie, "IW_MyApp=" + aCookie);
    THttpRequest request(std::move(message));
    request.SetPeerAddress(mAddress);
    const auto driver = TParkingDriver::Make();
    std::optional<TSessionLease> lease;
    TVisit visit;
    visit.parks = driver->Drive([&](TParking& aParking) {
      const TSessionDirectory::TOpened opened = mDirectory.Open(request, aParking, lease);
      visit.kind = opened.kind;
      visit.renewCookie = opened.renewCookie;
      return opened.kind != TKind::Parked;
    });
    if (visit.kind != TKind::Leased)
      return visit;
    TIWAppForm& page = ActiveOrMainForm(lease->Session());
    visit.title = page.Title();
    if (!aTitle.empty())
      page.SetTitle(aTitle);
    if (aLogout)
      lease->Session().Terminate();
    bool closed = false;
    visit.parks += driver->Drive([&](TParking& aParking) {
      if (closed)
        return true;
      closed = true;
      return !mDirectory.Close(lease, aParking);
    });
    return visit;
  }

  // The live copy of aCookie's session held here, if any.
  std::shared_ptr<TIWApplication> Held(const std::string& aCookie)
  {
    const auto key = ParseSessionKey(aCookie.substr(0, aCookie.find('.')));
    auto session = key ? mTable.FindKey(*key) : nullptr;
    return session && !session->Dead() ? session : nullptr;
  }

  void SetAddress(const char* aAddress) { mAddress = TIpAddress::Parse(aAddress).value(); }

  std::ostringstream mErrors;
  TErrorLog mErrorLog{mErrors};
  TStoreInstance mInstance;
  TMemorySessionStore mStore;
  TSessionTable mTable;
  TSessionWriter mWriter;
  TSessionDirectory mDirectory;
  TIpAddress mAddress = TIpAddress::Parse("192.0.2.1").value();

private:
  static TSessionWriter::TSettings WriterSettings(const TStoreInstance& aInstance)
  {
    TSessionWriter::TSettings settings;
    // Rounds only when a test asks: what is written when is the test's.
    settings.interval = 3'600'000;
    settings.instance = aInstance;
    return settings;
  }
  static TSessionDirectory::TSettings WithRoute(TSessionDirectory::TSettings aSettings, const std::string& aRoute)
  {
    aSettings.route = aRoute;
    return aSettings;
  }
};

class SessionDirectoryTest : public ::testing::Test
{
protected:
  SessionDirectoryTest() : mServices(mDesigns)
  {
    mServices.pages.mainForm = &TStoredPage::StaticClassInfo();
  }

  // aCookie as another route's cookie: what a balancer brings to that one.
  static std::string Routed(const std::string& aCookie, const std::string& aRoute)
  {
    return aCookie.substr(0, aCookie.find('.')) + "." + aRoute;
  }

  TDesigns mDesigns;
  TSessionServices mServices;
  std::shared_ptr<TMemorySessionStore::TBackend> mBackend = std::make_shared<TMemorySessionStore::TBackend>();
};
} // namespace

TEST_F(SessionDirectoryTest, ATakerGetsTheOwnersLatestStateNotItsLastWrite)
{
  TProcess a(mBackend, "a", mServices);
  TProcess b(mBackend, "b", mServices);
  const std::string cookie = a.NewSession("v1");
  // Confirmed to the browser at a, not yet written: a's round has not come.
  ASSERT_EQ(a.Visit(cookie, "v2").title, "v1");

  const TVisit taken = b.Visit(Routed(cookie, "a"));
  EXPECT_EQ(taken.kind, TKind::Leased);
  EXPECT_EQ(taken.title, "v2") << "handed over by its owner, not read from its last write";
  EXPECT_TRUE(taken.renewCookie) << "the balancer is to send the browser to b from now on";
  EXPECT_GE(taken.parks, 1) << "the request waited without its thread";
  EXPECT_EQ(a.Held(cookie), nullptr) << "the old owner dropped its copy";
  EXPECT_NE(b.Held(cookie), nullptr);
  EXPECT_EQ(b.mDirectory.TakeOvers(), 1u);
  // The owner's writer counts its handover once the store has answered it,
  // which may be after the taker has heard.
  EXPECT_TRUE(Eventually([&] { return a.mWriter.HandOvers() == 1; }));

  // And back, with what b changed.
  ASSERT_EQ(b.Visit(Routed(cookie, "b"), "v3").kind, TKind::Leased);
  EXPECT_EQ(a.Visit(Routed(cookie, "b")).title, "v3");
  EXPECT_EQ(b.Held(cookie), nullptr);
}

TEST_F(SessionDirectoryTest, AHandoverWaitsForTheRequestThatHoldsTheSessionAndCarriesItsChange)
{
  TProcess a(mBackend, "a", mServices);
  TProcess b(mBackend, "b", mServices);
  const std::string cookie = a.NewSession("v1");
  std::promise<void> holding, release;
  std::thread request([&] {
    // A request of a's that runs while b asks for the session.
    a.Visit(cookie, ""); // warm
    std::shared_ptr<TIWApplication> session = a.Held(cookie);
    std::unique_lock lock(session->Lock());
    holding.set_value();
    release.get_future().wait();
    TCurrentSessionGuard current(session.get());
    ActiveOrMainForm(*session).SetTitle("typed while asked");
  });
  holding.get_future().wait();
  auto taken = std::async(std::launch::async, [&] { return b.Visit(Routed(cookie, "a")); });
  EXPECT_EQ(taken.wait_for(300ms), std::future_status::timeout) << "the handover waits for the request";
  release.set_value();
  request.join();
  const TVisit visit = taken.get();
  EXPECT_EQ(visit.kind, TKind::Leased);
  EXPECT_EQ(visit.title, "typed while asked");
}

TEST_F(SessionDirectoryTest, ALateNoticeAboutAnOlderEpochLeavesACopyTakenBackSinceAlone)
{
  TProcess a(mBackend, "a", mServices);
  const std::string cookie = a.NewSession("v1");
  const std::string key = a.mStore.KeyOf(cookie.substr(0, cookie.find('.')));
  // Another process takes the session over while a hears nothing of it.
  TMemorySessionStore other(mBackend, {"z", NextClaim()});
  mBackend->HoldNotices(true);
  const TLookUp look = other.Read(key, 100ms);
  ASSERT_EQ(look.kind, TLookUp::TKind::Found);
  ASSERT_EQ(other.TakeOver(key, look.session.generation, {"z", other.Instance().claim}, 100ms).result,
            TSessionStore::TTaken::TResult::Taken);
  mBackend->HoldNotices(false);
  // a finds out at its next write (fenced), and takes the session back when
  // its browser comes (the silent taker's check-in never came).
  ASSERT_EQ(a.Visit(cookie, "v2").kind, TKind::Leased);
  a.mWriter.WriteRound();
  EXPECT_EQ(a.Held(cookie), nullptr) << "the write was refused: another owns it";
  const TVisit back = a.Visit(cookie);
  ASSERT_EQ(back.kind, TKind::Leased);
  EXPECT_EQ(back.title, "v1") << "what a wrote last; v2 was made on a copy it no longer owned";
  ASSERT_EQ(a.Visit(cookie, "v3").kind, TKind::Leased);

  // Now the notice of the first takeover comes: it is about an older epoch.
  mBackend->DeliverHeldNotices();
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(a.Held(cookie), nullptr) << "a late notice dropped a copy newer than itself";
  a.mWriter.WriteRound();
  EXPECT_EQ(a.mStore.Read(key, 100ms).session.claim, a.mInstance.claim);
  const std::optional<TSessionRecord> record = DecodeSessionRecord(a.mStore.Read(key, 100ms).session.record);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pages.at(0).components.at(0).properties.at(0).second, TStoredValue(std::string("v3")));
}

TEST_F(SessionDirectoryTest, ALogoutIsFinalWhateverRacesIt)
{
  TProcess a(mBackend, "a", mServices);
  TProcess b(mBackend, "b", mServices);
  for (int round = 0; round < 20; ++round)
  {
    SCOPED_TRACE(round);
    // A browser of its own each round: the look-ups of ended sessions from
    // one address are limited.
    b.SetAddress(("192.0.2." + std::to_string(10 + round)).c_str());
    a.SetAddress(("198.51.100." + std::to_string(10 + round)).c_str());
    const std::string cookie = a.NewSession("v" + std::to_string(round));
    // Reads of the same cookie at b, sent a moment before the logout at a.
    auto reads = std::async(std::launch::async, [&] {
      std::vector<TKind> kinds;
      for (int i = 0; i < 3; ++i)
        kinds.push_back(b.Visit(Routed(cookie, "a")).kind);
      return kinds;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    const TVisit logout = a.Visit(Routed(cookie, "a"), "", true);
    reads.get();
    // Once the logout's answer is out, no process serves the session.
    EXPECT_EQ(b.Visit(Routed(cookie, "a")).kind, TKind::Ended);
    EXPECT_EQ(a.Visit(Routed(cookie, "a")).kind, TKind::Ended);
    EXPECT_EQ(a.Held(cookie), nullptr);
    EXPECT_EQ(b.Held(cookie), nullptr);
    // Whoever held it when the logout came, the logout was served.
    EXPECT_EQ(logout.kind, TKind::Leased);
  }
}

TEST_F(SessionDirectoryTest, AnOwnerThatLeftIsTakenOverAtOnceOneThatWentSilentOnlyAfterItsSilence)
{
  TProcess b(mBackend, "b", mServices);
  std::string left;
  {
    TProcess a(mBackend, "a", mServices);
    left = a.NewSession("left in order");
    a.mWriter.Leave();
  }
  auto begin = std::chrono::steady_clock::now();
  TVisit visit = b.Visit(Routed(left, "a"));
  EXPECT_EQ(visit.kind, TKind::Leased);
  EXPECT_EQ(visit.title, "left in order");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, limits::TakeOverSilence);

  // An owner that never said goodbye: gone from the store's check-ins only
  // once its last one has run out, and then after a silence as long again.
  TProcess c(mBackend, "c", mServices);
  const std::string killed = c.NewSession("killed");
  c.mWriter.Stop(); // no more check-ins, no handovers: as if killed
  begin = std::chrono::steady_clock::now();
  visit = b.Visit(Routed(killed, "c"));
  EXPECT_EQ(visit.kind, TKind::Leased);
  EXPECT_EQ(visit.title, "killed");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, limits::TakeOverSilence);
}

TEST_F(SessionDirectoryTest, WithoutTheStoreHeldSessionsAreServedAndOthersGet503WithTheirCookieKept)
{
  TProcess a(mBackend, "a", mServices);
  TProcess b(mBackend, "b", mServices);
  const std::string cookie = a.NewSession("v1");
  const std::string own = b.NewSession("b's own");
  mBackend->SetReachable(false);
  EXPECT_EQ(b.Visit(Routed(cookie, "a")).kind, TKind::Unavailable) << "the session may well exist";
  EXPECT_EQ(b.Visit(own).kind, TKind::Leased);
  EXPECT_EQ(a.Visit(cookie, "v2").kind, TKind::Leased);
  // A made-up identifier is told apart without the store.
  EXPECT_EQ(b.Visit(SessionKeyText(NewSessionKey("not the site's secret")) + ".a").kind, TKind::Ended);
  mBackend->SetReachable(true);
  a.mWriter.WriteRound();
  const TVisit taken = b.Visit(Routed(cookie, "a"));
  EXPECT_EQ(taken.kind, TKind::Leased);
  EXPECT_EQ(taken.title, "v2");
}

TEST_F(SessionDirectoryTest, LookUpsThatFindNothingAreLimitedWithoutEndingAGenuineSession)
{
  TProcess a(mBackend, "a", mServices);
  TProcess b(mBackend, "b", mServices);
  const std::string genuine = a.NewSession("genuine");
  // Made-up cookies cost nothing and count for nothing.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(b.Visit(SessionKeyText(NewSessionKey()) + ".a").kind, TKind::Ended);
  // Identifiers the site made, whose sessions are gone: looked up, up to
  // the limit, however many come at once (each such look-up waits a while
  // for an answer from whoever might hold its session).
  const std::string secret = b.mStore.Secrets().front();
  std::vector<std::future<TKind>> lookUps;
  for (std::size_t i = 0; i < limits::StoreMissesPerAddress + 8; ++i)
    lookUps.push_back(std::async(std::launch::async, [&] {
      return b.Visit(SessionKeyText(NewSessionKey(secret)) + ".a").kind;
    }));
  ASSERT_TRUE(Eventually([&] { return b.mDirectory.LookupsRefused() >= 8; }));
  // Meanwhile a real browser behind the same address is asked to come back,
  // never ended.
  EXPECT_EQ(b.Visit(Routed(genuine, "a")).kind, TKind::Unavailable);
  EXPECT_NE(a.Held(genuine), nullptr);
  std::map<TKind, std::size_t> outcomes;
  for (auto& lookUp : lookUps)
    ++outcomes[lookUp.get()];
  EXPECT_EQ(outcomes[TKind::Ended], limits::StoreMissesPerAddress);
  EXPECT_EQ(outcomes[TKind::Unavailable], 8u);
  // Another address is not held back.
  b.SetAddress("198.51.100.7");
  const TVisit other = b.Visit(Routed(genuine, "a"));
  EXPECT_EQ(other.kind, TKind::Leased);
  EXPECT_EQ(other.title, "genuine");
  EXPECT_GE(b.mDirectory.LookupsRefused(), 9u);
}

TEST_F(SessionDirectoryTest, AStoreThatLostItsContentsIsFilledAgainAndNoSessionIsEndedMeanwhile)
{
  TProcess a(mBackend, "a", mServices);
  TProcess b(mBackend, "b", mServices);
  const std::string cookie = a.NewSession("v1");
  ASSERT_EQ(a.Visit(cookie, "v2").kind, TKind::Leased);
  mBackend->LoseContents();
  EXPECT_EQ(b.Visit(Routed(cookie, "a")).kind, TKind::Unavailable) << "recovering: not ended";
  a.mWriter.WriteRound(); // learns of the loss
  a.mWriter.WriteRound(); // writes everything it holds
  const TVisit taken = b.Visit(Routed(cookie, "a"));
  EXPECT_EQ(taken.kind, TKind::Leased);
  EXPECT_EQ(taken.title, "v2");
}

TEST_F(SessionDirectoryTest, ARequestForASessionInUseParksAndGets503OnlyAfterTheLockWait)
{
  TSessionDirectory::TSettings settings;
  settings.lockWait = 200ms;
  TProcess a(mBackend, "a", mServices, settings);
  const std::string cookie = a.NewSession("v1");
  std::shared_ptr<TIWApplication> session = a.Held(cookie);
  {
    std::unique_lock held(session->Lock());
    const TVisit busy = a.Visit(cookie);
    EXPECT_EQ(busy.kind, TKind::Busy);
    EXPECT_GE(busy.parks, 1);
  }
  // Let go while waiting: the waiter is woken and served.
  std::unique_lock held(session->Lock());
  auto waiting = std::async(std::launch::async, [&] { return a.Visit(cookie, "after the wait"); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  held.unlock();
  const TVisit served = waiting.get();
  EXPECT_EQ(served.kind, TKind::Leased);
  EXPECT_EQ(served.parks, 1);
  EXPECT_EQ(a.Visit(cookie).title, "after the wait");
}
