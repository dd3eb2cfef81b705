#include "dispatch/Dispatcher.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "pages/AppForm.h"
#include "session/SessionDirectory.h"
#include "session/SessionId.h"
#include "session/SessionTable.h"
#include "unit/TestCaches.h"
#include "unit/framework/ParkingDriver.h"
#include "unit/framework/PlainPage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <thread>

namespace http = boost::beast::http;

namespace
{
class TThrowingHandler : public TContentBase
{
public:
  TThrowingHandler() { mFileMustExist = false; }
  bool Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication&, const TStrings&) override
  {
    aReply.WriteString("half an answer");
    throw std::runtime_error("Bad <input> \"here\"");
  }
};

// Answers with its name; may start a session, with or without the start page.
class TNamedHandler : public TContentBase
{
public:
  TNamedHandler(std::string aName, bool aCanStartSession, bool aRequiresSessionStart) : mName(std::move(aName))
  {
    mFileMustExist = false;
    mCanStartSession = aCanStartSession;
    mRequiresSessionStart = aRequiresSessionStart;
  }
  bool Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication&, const TStrings&) override
  {
    aReply.WriteString(mName);
    return true;
  }

private:
  std::string mName;
};

// Ends its session, as a logout address or the not-found page does.
class TEndingHandler : public TContentBase
{
public:
  TEndingHandler() { mFileMustExist = false; }
  bool Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication& aSession, const TStrings&) override
  {
    aSession.Terminate();
    aReply.WriteString("bye");
    return true;
  }
};

class DispatcherTest : public ::testing::Test
{
protected:
  DispatcherTest()
      : mServices(mDesigns), mSessions([this] { return mNow; }, {60'000, 600'000}, mServices),
        mWebRoot(std::filesystem::temp_directory_path() / "no-web-root", [this] { return mNow; }, KeepCaches())
  {
    mServices.pages.mainForm = &TPlainPage::StaticClassInfo();
    mServices.keepRenderedPages = KeepCaches();
    mHandlers.Insert("/boom", "", std::make_unique<TThrowingHandler>());
    mHandlers.Insert("/plain", "", std::make_unique<TNamedHandler>("plain", false, true));
    mHandlers.Insert("/direct", "", std::make_unique<TNamedHandler>("direct", true, false));
    mHandlers.Insert("/after", "", std::make_unique<TNamedHandler>("after", true, true));
    mHandlers.Insert("/logout", "", std::make_unique<TEndingHandler>());
    Build({});
  }

  // (Re)builds the dispatcher, with settings changed by aChange.
  void Build(const std::function<void(TDispatcherSettings&)>& aChange)
  {
    TDispatcherSettings settings;
    settings.keepCompressedBodies = KeepCaches();
    settings.errorLog = &mErrorLog;
    if (aChange)
      aChange(settings);
    TSessionDirectory::TSettings directory;
    directory.cookieName = settings.cookieName;
    directory.route = settings.route;
    directory.lockWait = settings.sessionLockWait;
    mDispatcher.reset();
    mDirectory.emplace(
        mSessions, nullptr, directory,
        [this](TIWApplication&) {
          ++mNewSessions;
          if (mFailNewSessions)
            throw std::runtime_error("no agent today");
        },
        nullptr, &mErrorLog);
    mDispatcher.emplace(std::move(settings), mHandlers, mSessions, *mDirectory, mWebRoot);
  }

  // aCookie: the session cookie's value, or (with "=" in it) the whole Cookie header.
  THttpReply Get(const std::string& aTarget, const std::string& aCookie = {})
  {
    THttpRequest::TMessage message{http::verb::get, aTarget, 11};
    if (!aCookie.empty())
      message.set(http::field::cookie, aCookie.find('=') == std::string::npos ? "IW_MyApp=" + aCookie : aCookie);
    THttpRequest request(std::move(message));
    THttpReply reply;
    TParkingDriver::Make()->Run(*mDispatcher, request, reply);
    return reply;
  }

  // The session cookie's value that a reply sets; empty if none.
  static std::string CookieOf(const THttpReply& aReply)
  {
    const std::string cookie(aReply.HeaderValue("Set-Cookie"));
    if (cookie.empty())
      return cookie;
    const auto start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }
  // A new session's cookie value, taken from the start page's reply.
  std::string StartSession() { return CookieOf(Get("/")); }

  TMillis mNow = 0;
  int mNewSessions = 0;
  bool mFailNewSessions = false;
  std::ostringstream mErrors;
  TErrorLog mErrorLog{mErrors};
  TDesigns mDesigns;
  TSessionServices mServices;
  THandlers mHandlers;
  TSessionTable mSessions;
  TWebRoot mWebRoot;
  std::optional<TSessionDirectory> mDirectory;
  std::optional<TDispatcher> mDispatcher;
};
} // namespace

TEST_F(DispatcherTest, NewSessionEventRunsOncePerSession)
{
  const std::string first = StartSession();
  const std::string second = StartSession();
  EXPECT_NE(first, second);
  EXPECT_EQ(mNewSessions, 2);
  EXPECT_EQ(Get("/$/page", first).Status(), 200);
  EXPECT_EQ(mNewSessions, 2);
}

TEST_F(DispatcherTest, ExceptionIsAnAlertOverTheCurrentPage)
{
  const std::string cookie = StartSession();
  ASSERT_EQ(Get("/$/page", cookie).Status(), 200);
  const THttpReply reply = Get("/boom", cookie);
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_EQ(reply.Body().find("half an answer"), std::string::npos) << "what the handler wrote is dropped";
  EXPECT_NE(reply.Body().find("<!DOCTYPE HTML>"), std::string::npos);
  EXPECT_NE(reply.Body().find("IW.alert(\"Bad \\u003Cinput\\u003E \\\"here\\\"\")"), std::string::npos) << reply.Body();
  // The session was released: it answers again.
  EXPECT_EQ(Get("/$/page", cookie).Status(), 200);
}

TEST_F(DispatcherTest, ExceptionWithoutACurrentPageIsAnEscapedErrorPage)
{
  const std::string cookie = StartSession();
  const THttpReply reply = Get("/boom", cookie);
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_NE(reply.Body().find("Bad &lt;input&gt; &quot;here&quot;"), std::string::npos) << reply.Body();
  EXPECT_EQ(reply.Body().find("<input>"), std::string::npos);
}

TEST_F(DispatcherTest, ExpiredSessionIsNeverRestarted)
{
  const std::string cookie = StartSession();
  mNow += 60'000;
  mSessions.ExpireIdle();
  const THttpReply reply = Get("/$/page", cookie);
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_EQ(reply.HeaderValue("Set-Cookie").rfind("IW_MyApp=;", 0), 0u);
  EXPECT_EQ(mNewSessions, 1);
  EXPECT_EQ(mSessions.Count(), 0u);
}

TEST_F(DispatcherTest, FailingNewSessionEventLeavesNoSessionBehind)
{
  mFailNewSessions = true;
  const THttpReply reply = Get("/");
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_TRUE(reply.HeaderValue("Set-Cookie").empty());
  EXPECT_EQ(mSessions.Count(), 0u);
  EXPECT_EQ(mSessions.CountedSessions(), 0u);
  EXPECT_EQ(mNewSessions, 1);
}

TEST_F(DispatcherTest, NewSessionThatCannotBeStoredIsDroppedWhole)
{
  mSessions.SetInsertFault([](TSessionTable::TInsertStep) { throw std::bad_alloc(); });
  const THttpReply reply = Get("/");
  mSessions.SetInsertFault(nullptr);
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_TRUE(reply.HeaderValue("Set-Cookie").empty());
  EXPECT_EQ(mSessions.Count(), 0u);
  EXPECT_EQ(mSessions.CountedSessions(), 0u);
  EXPECT_NE(mErrors.str().find("new session not stored: GET /: std::bad_alloc"), std::string::npos) << mErrors.str();
  EXPECT_EQ(Get("/$/page", StartSession()).Status(), 200);
}

TEST_F(DispatcherTest, RequestWaitingTooLongForItsSessionGets503AndTheSessionLivesOn)
{
  Build([](TDispatcherSettings& aSettings) { aSettings.sessionLockWait = std::chrono::milliseconds(5); });
  const std::string cookie = StartSession();
  ASSERT_EQ(Get("/$/page", cookie).Status(), 200);
  const std::shared_ptr<TIWApplication> session = mSessions.Find(cookie);
  ASSERT_TRUE(session);

  // Another thread holds the session (a request whose handler is stuck)
  // until this one has its answer.
  std::promise<void> held, answered;
  std::thread holder([&] {
    std::lock_guard lock(session->Lock());
    held.set_value();
    answered.get_future().wait();
  });
  held.get_future().wait();
  const THttpReply busy = Get("/$/page?secret=1", cookie);
  answered.set_value();
  holder.join();

  EXPECT_EQ(busy.Status(), 503);
  EXPECT_EQ(busy.HeaderValue("Retry-After"), "10");
  EXPECT_TRUE(busy.HeaderValue("Set-Cookie").empty()) << "the cookie stays";
  EXPECT_NE(busy.Body().find("<title>Busy</title>"), std::string::npos) << busy.Body();
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d session busy: GET /\$/page: waited 5 ms for another )"
                        R"(request of its session\n)");
  EXPECT_TRUE(std::regex_match(mErrors.str(), line)) << mErrors.str();
  // The session is intact and answers once its holder has let go.
  EXPECT_FALSE(session->Dead());
  EXPECT_EQ(mSessions.Find(cookie), session);
  EXPECT_EQ(Get("/$/page", cookie).Status(), 200);
  EXPECT_EQ(mSessions.Count(), 1u);
}

TEST_F(DispatcherTest, ReplyThatFailsToFinishStillDeletesTheCookieOfAnEndedSession)
{
  const std::string live = StartSession();
  const std::string ending = StartSession();
  // A value no header may carry: finishing every 200 page throws.
  Build([](TDispatcherSettings& aSettings) { aSettings.ieCompatibility = "IE=EDGE\r\nX: y"; });
  struct TRow
  {
    std::string target;
    std::string cookie;
    bool deletesCookie;
  };
  const TRow rows[] = {
    {"/direct", live, false},
    {"/logout", ending, true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.target);
    const THttpReply reply = Get(row.target, row.cookie);
    EXPECT_EQ(reply.Status(), 500);
    EXPECT_EQ(reply.HeaderValue("Set-Cookie").starts_with("IW_MyApp=; Path=/; Expires="), row.deletesCookie)
        << reply.HeaderValue("Set-Cookie");
  }
  EXPECT_NE(mSessions.Find(live), nullptr);
  EXPECT_EQ(mSessions.Find(ending), nullptr);
  EXPECT_NE(mErrors.str().find("reply failed: GET /logout: invalid characters in a reply header"), std::string::npos)
      << mErrors.str();
}

TEST_F(DispatcherTest, ClientAddressIsTheLastItemATrustedProxyForwards)
{
  Build([](TDispatcherSettings& aSettings) {
    aSettings.trustedProxies = *TAddressRanges::Parse("10.0.0.0/8, 2001:db8:ffff::/48, ::1");
  });
  auto ip = [](const char* aText) { return TIpAddress::Parse(aText).value(); };
  const TIpAddress proxy = ip("10.0.0.1");
  const TIpAddress stranger = ip("192.0.2.9");
  struct TRow
  {
    TIpAddress peer;
    std::vector<std::string> lines; // X-Forwarded-For fields, in order
    std::string client;
  };
  const TRow rows[] = {
    {proxy, {}, "10.0.0.1"},
    {proxy, {"1.2.3.4"}, "1.2.3.4"},
    {proxy, {"6.6.6.6, 1.2.3.4"}, "1.2.3.4"},
    // Repeated fields are one list in order: the client's own line first.
    {proxy, {"6.6.6.6", "1.2.3.4"}, "1.2.3.4"},
    {proxy, {"6.6.6.6, 7.7.7.7", " 1.2.3.4 "}, "1.2.3.4"},
    {proxy, {"6.6.6.6", "5.5.5.5, 1.2.3.4"}, "1.2.3.4"},
    // The proxy's own item is unreadable: nothing the client wrote is taken.
    {proxy, {"6.6.6.6", "unknown"}, "10.0.0.1"},
    {proxy, {"6.6.6.6, [2001:db8::1"}, "10.0.0.1"},
    {stranger, {"1.2.3.4"}, "192.0.2.9"},
    // IPv6 clients, in the forms proxies write them, and IPv6 proxies.
    {proxy, {"6.6.6.6, 2001:DB8:1::7"}, "2001:db8:1::7"},
    {proxy, {"[2001:db8:1::7]:4711"}, "2001:db8:1::7"},
    {proxy, {"1.2.3.4:4711"}, "1.2.3.4"},
    {proxy, {"::ffff:1.2.3.4"}, "1.2.3.4"},
    {ip("2001:db8:ffff:ffff::5"), {"2001:db8:1::7"}, "2001:db8:1::7"},
    {ip("::1"), {"1.2.3.4"}, "1.2.3.4"},
    // An IPv4 proxy seen through a dual-stack socket is still that proxy.
    {ip("::ffff:10.0.0.1"), {"1.2.3.4"}, "1.2.3.4"},
    // Just outside the trusted ranges.
    {ip("2001:db8:fffe:ffff::5"), {"1.2.3.4"}, "2001:db8:fffe:ffff::5"},
    {ip("::2"), {"1.2.3.4"}, "::2"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.peer.ToString() + " " + ::testing::PrintToString(row.lines));
    THttpRequest::TMessage message{http::verb::get, "/$/health", 11};
    for (const std::string& line : row.lines)
      message.insert("X-Forwarded-For", line);
    THttpRequest request(message);
    request.SetPeerAddress(row.peer);
    THttpReply reply;
    TParkingDriver::Make()->Run(*mDispatcher, request, reply);
    EXPECT_EQ(request.ClientAddress().ToString(), row.client);
    EXPECT_EQ(request.ClientAddress(), ip(row.client.c_str()));
  }
}

TEST_F(DispatcherTest, StatusAnswersOnlyLoopbackPeersOfEitherFamily)
{
  const std::pair<const char*, int> rows[] = {
    {"127.0.0.1", 200},
    {"127.255.255.254", 200},
    {"::1", 200},
    {"::ffff:127.0.0.1", 200}, // an IPv4 client of a dual-stack socket
    {"128.0.0.1", 403},
    {"::2", 403},
    {"::", 403},
    {"0.0.0.0", 403},
    {"2001:db8::1", 403},
  };
  for (const auto& [peer, status] : rows)
  {
    SCOPED_TRACE(peer);
    THttpRequest request(THttpRequest::TMessage{http::verb::get, "/$/status", 11});
    request.SetPeerAddress(TIpAddress::Parse(peer).value());
    THttpReply reply;
    TParkingDriver::Make()->Run(*mDispatcher, request, reply);
    EXPECT_EQ(reply.Status(), status);
  }
}

TEST_F(DispatcherTest, HandlerMayStartASessionWithOrWithoutTheStartPage)
{
  // A handler that may not start a session: the start sequence leads to the main page.
  const THttpReply plain = Get("/plain");
  EXPECT_NE(plain.Body().find("window.location.replace(\"/$/start?w="), std::string::npos);
  EXPECT_EQ(plain.Body().find("to="), std::string::npos) << plain.Body();
  EXPECT_EQ(Get("/$/start?w=800&h=600", CookieOf(plain)).HeaderValue("Location"), "/");

  // One that starts its session without the start page answers at once.
  const THttpReply direct = Get("/direct");
  EXPECT_EQ(direct.Body(), "direct");
  ASSERT_FALSE(CookieOf(direct).empty());
  EXPECT_EQ(Get("/direct", CookieOf(direct)).Body(), "direct");

  // One that wants the start page first is returned to after it.
  const THttpReply after = Get("/after?x=1");
  EXPECT_NE(after.Body().find("to=/after%3Fx%3D1"), std::string::npos) << after.Body();
  const THttpReply start = Get("/$/start?w=800&h=600&to=/after%3Fx%3D1", CookieOf(after));
  EXPECT_EQ(start.Status(), 302);
  EXPECT_EQ(start.HeaderValue("Location"), "/after?x=1");
  EXPECT_EQ(Get("/after", CookieOf(after)).Body(), "after");
  EXPECT_EQ(mNewSessions, 3);
  EXPECT_EQ(mSessions.Count(), 3u);
}

TEST_F(DispatcherTest, StartSequenceReturnsOnlyToAPathOfThisServer)
{
  const std::string cookie = StartSession();
  const std::pair<const char*, const char*> cases[] = {
    {"/page/TAbout", "/page/TAbout"},
    {"//evil.example", "/"},
    {"http://evil.example/", "/"},
    {"/%5Cevil.example", "/"},
    {"/a%20b", "/"},
    {"/a%0D%0ASet-Cookie:x", "/"},
    {"", "/"},
  };
  for (const auto& [to, location] : cases)
  {
    SCOPED_TRACE(to);
    EXPECT_EQ(Get(std::string("/$/start?w=1&h=1&to=") + to, cookie).HeaderValue("Location"), location);
  }
}

TEST_F(DispatcherTest, RestartExpiredSessionGivesANewSessionInsteadOfTheErrorPage)
{
  Build([](TDispatcherSettings& aSettings) { aSettings.restartExpiredSession = true; });
  const std::string cookie = StartSession();
  mNow += 60'000;
  mSessions.ExpireIdle();
  const THttpReply reply = Get("/$/page", cookie);
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_NE(reply.Body().find("/$/start"), std::string::npos);
  const std::string fresh = CookieOf(reply);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, cookie);
  EXPECT_EQ(mNewSessions, 2);
  EXPECT_EQ(Get("/$/page", fresh).Status(), 200);
}

TEST_F(DispatcherTest, SessionCookiesSettingDecidesTheCookiesLifetime)
{
  const std::string browserSession(Get("/").HeaderValue("Set-Cookie"));
  EXPECT_EQ(browserSession.find("Max-Age"), std::string::npos) << browserSession;
  EXPECT_EQ(browserSession.find("Expires"), std::string::npos) << browserSession;

  Build([](TDispatcherSettings& aSettings) { aSettings.sessionCookies = false; });
  const std::string lasting(Get("/").HeaderValue("Set-Cookie"));
  EXPECT_NE(lasting.find("; Max-Age=600"), std::string::npos) << lasting;
}

TEST_F(DispatcherTest, RedirectModeSendsPlainRequestsToTheHttpsPortOfTheirHost)
{
  struct TRow
  {
    int sslPort;
    http::verb method;
    std::string target;
    std::string host;
    int status;
    std::string location;
  };
  const TRow rows[] = {
    {443, http::verb::get, "/page/TAbout?x=1", "example.org", 301, "https://example.org/page/TAbout?x=1"},
    {443, http::verb::get, "/", "example.org:8080", 301, "https://example.org/"},
    {8443, http::verb::get, "/css/app.css", "example.org:80", 301, "https://example.org:8443/css/app.css"},
    {8443, http::verb::head, "/", "[::1]:8080", 301, "https://[::1]:8443/"},
    {8443, http::verb::post, "/page/TLogin", "10.0.0.1", 308, "https://10.0.0.1:8443/page/TLogin"},
    {443, http::verb::get, "http://elsewhere.example/page/TAbout?y", "example.org", 301,
     "https://example.org/page/TAbout?y"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(std::to_string(row.sslPort) + " " + row.host + " " + row.target);
    Build([&](TDispatcherSettings& aSettings) {
      aSettings.sslPort = row.sslPort;
      aSettings.plainRequests = TPlainRequests::Redirect;
    });
    THttpRequest::TMessage message{row.method, row.target, 11};
    message.set(http::field::host, row.host);
    THttpRequest request(std::move(message));
    THttpReply reply;
    TParkingDriver::Make()->Run(*mDispatcher, request, reply);
    EXPECT_EQ(reply.Status(), row.status);
    EXPECT_EQ(reply.HeaderValue("Location"), row.location);
    EXPECT_TRUE(reply.HeaderValue("Set-Cookie").empty());
  }
  EXPECT_EQ(mSessions.Count(), 0u);
}

TEST_F(DispatcherTest, BlockModeLetsOnlyTheFrameworkPagesStyleSheetThrough)
{
  struct TRow
  {
    const char* sheet; // the design's StyleSheet.URL
    http::verb method;
    const char* target;
    bool blocked;
  };
  const TRow rows[] = {
    {"/css/app.css", http::verb::get, "/css/app.css", false},
    {"/css/app.css", http::verb::head, "/css/app.css?v=2", false},
    {"/css/app.css?v=2", http::verb::get, "/css/app.css", false},
    {"/css/app.css", http::verb::get, "http://example.org/css/app.css", false},
    {"/css/app.css", http::verb::post, "/css/app.css", true},
    {"/css/app.css", http::verb::get, "/css/other.css", true},
    {"/css/app.css", http::verb::get, "/css/app.css/", true},
    {"/css/app.css", http::verb::get, "/", true},
    {"https://cdn.example.org/app.css", http::verb::get, "/app.css", true},
    {"//cdn.example.org/app.css", http::verb::get, "//cdn.example.org/app.css", true},
    {"", http::verb::get, "/css/app.css", true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(std::string(row.sheet) + " " + row.target);
    Build([&](TDispatcherSettings& aSettings) {
      aSettings.sslPort = 8443;
      aSettings.plainRequests = TPlainRequests::Block;
      aSettings.styleSheetUrl = row.sheet;
    });
    THttpRequest::TMessage message{row.method, row.target, 11};
    message.set(http::field::host, "example.org");
    THttpRequest request(std::move(message));
    THttpReply reply;
    TParkingDriver::Make()->Run(*mDispatcher, request, reply);
    EXPECT_EQ(reply.Status() == 403, row.blocked) << reply.Status();
  }
}

TEST_F(DispatcherTest, FirstCookieNamingALiveSessionWins)
{
  const std::string live = StartSession();
  const std::string ended = StartSession();
  mNow += 60'000;
  Get("/$/page", live); // keeps the live one alive past the first timeout
  mSessions.ExpireIdle();
  const std::string planted = SessionKeyText(NewSessionKey());
  struct TRow
  {
    std::string header;
    int status;
    bool deletesCookie;
  };
  const TRow rows[] = {
    {"IW_MyApp=" + planted + "; IW_MyApp=" + live, 200, false},
    {"IW_MyApp=" + ended + "; other=1; IW_MyApp=" + live, 200, false},
    {"IW_MyApp=" + live + "; IW_MyApp=" + planted, 200, false},
    {"IW_MyApp=" + planted + "; IW_MyApp=" + ended, 500, true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.header);
    const THttpReply reply = Get("/$/page", row.header);
    EXPECT_EQ(reply.Status(), row.status);
    EXPECT_EQ(reply.HeaderValue("Set-Cookie").starts_with("IW_MyApp=;"), row.deletesCookie);
  }
  EXPECT_EQ(mSessions.Count(), 1u);
}

TEST_F(DispatcherTest, FaultsAreReportedOneLineEachWithoutSecrets)
{
  const std::string cookie = StartSession();
  Get("/boom?password=hunter2", cookie);
  mFailNewSessions = true;
  Get("/");
  const std::string report = mErrors.str();
  const std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d page or handler failed: GET /boom: Bad <input> "here"\n)"
                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d new-session event failed: GET /: no agent today\n)");
  EXPECT_TRUE(std::regex_match(report, lines)) << report;
  EXPECT_EQ(report.find("hunter2"), std::string::npos);
  EXPECT_EQ(report.find(cookie), std::string::npos);
}

TEST_F(DispatcherTest, RouteIsPartOfTheCookieAndOthersNameNoSession)
{
  Build([](TDispatcherSettings& aSettings) { aSettings.route = "b7"; });
  const THttpReply start = Get("/");
  const std::string value = CookieOf(start);
  ASSERT_EQ(value.size(), 35u) << value;
  EXPECT_EQ(value.substr(32), ".b7");
  EXPECT_EQ(Get("/$/page", value).Status(), 200);
  for (const std::string& other : {value.substr(0, 32), value.substr(0, 32) + ".b8", value + "x", value.substr(0, 34)})
  {
    SCOPED_TRACE(other);
    EXPECT_EQ(Get("/$/page", other).Status(), 500);
  }
}
