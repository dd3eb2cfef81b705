#include "integration/HttpClient.h"
#include "integration/ProxyProcess.h"
#include "integration/ServerProcess.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// One scripted browser: its own cookie jar, and the route of the instance
// its session cookie names.
struct TBrowser
{
  explicit TBrowser(unsigned short aPort) : mClient(aPort) {}
  THttpClient mClient;
  std::string mRoute;
};

constexpr int BrowserCount = 50;
constexpr std::size_t BrowserThreads = 5;

const char* const Pages[] = {"/page/TMainPage", "/page/TAbout", "/page/TLogin", "/page/TChangePwd"};

// The route of a session cookie's value ("<32-character id>.<route>");
// empty when the value has not that form.
std::string RouteOf(const std::string& aCookie)
{
  static const std::regex Form("[A-Za-z0-9_-]{32}\\.([A-Za-z0-9]+)");
  std::smatch match;
  return std::regex_match(aCookie, match, Form) ? match[1].str() : std::string();
}

// The start sequence through the proxy; the first reply names the instance.
void StartSession(TBrowser& aBrowser)
{
  aBrowser.mClient.StartSession();
  aBrowser.mRoute = RouteOf(aBrowser.mClient.Cookie());
  EXPECT_TRUE(aBrowser.mRoute == "a" || aBrowser.mRoute == "b") << aBrowser.mClient.Cookie();
}

// A page of the browser's session: the instance its cookie names answers it
// (any other would answer "session ended") and sets no cookie.
void ExpectPage(TBrowser& aBrowser, const char* aPage)
{
  SCOPED_TRACE(aPage);
  const THttpResponse response = aBrowser.mClient.Get(aPage);
  EXPECT_EQ(response.mStatus, 200) << response.mBody;
  EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{});
  EXPECT_TRUE(Contains(response.mBody, std::string("action=\"") + aPage + "\"")) << response.mBody;
}

void ExpectLogout(TBrowser& aBrowser)
{
  const THttpResponse response = aBrowser.mClient.Get("/page/TBye");
  EXPECT_EQ(response.mStatus, 200);
  EXPECT_EQ(response.mBody, Expected::LogoutDocument);
  EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
  EXPECT_EQ(aBrowser.mClient.Cookie(), "");
}

// Two instances, routes "a" and "b", behind nginx run from the shipped
// configuration; browsers talk to nginx only.
class Cluster : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const fs::path nginx = FindProgram("nginx");
    ASSERT_FALSE(nginx.empty()) << "nginx not found; scripts/install-deps.sh --tests installs it (nginx-light)";
    for (const char* route : {"a", "b"})
    {
      TServerOptions options;
      options.mPortIni += std::string("[CLUSTER]\nRoute=") + route + "\nTrustedProxies=127.0.0.1\n";
      auto& instance = mInstances[route];
      instance = std::make_unique<TServerProcess>(options);
      ASSERT_TRUE(instance->Start()) << "instance " << route << " did not report its port";
    }

    mPort = TServerProcess::FreePort();
    const std::string site = ShippedNginxSite(mPort, mInstances["a"]->Port(), mInstances["b"]->Port());
    mNginx = std::make_unique<TNginx>();
    ASSERT_TRUE(mNginx->Start(nginx, site, mPort)) << "nginx did not start:\n" << mNginx->Log();

    for (int i = 0; i < BrowserCount; ++i)
      mBrowsers.push_back(std::make_unique<TBrowser>(mPort));
  }

  void TearDown() override
  {
    if (mNginx)
    {
      mNginx->Stop();
      if (HasFailure())
        std::cerr << "nginx's log:\n" << mNginx->Log();
    }
    for (auto& [route, instance] : mInstances)
      if (instance && instance->IsRunning())
      {
        const int status = instance->Stop();
        EXPECT_TRUE(ExitedCleanly(status)) << "instance " << route << " after SIGTERM: " << DescribeWaitStatus(status);
      }
  }

  // Live sessions of an instance, from its status address (asked directly).
  int LiveSessions(const std::string& aRoute)
  {
    const THttpResponse status = THttpClient(mInstances.at(aRoute)->Port()).Get("/$/status");
    static const std::regex Line("live sessions: (\\d+)\n");
    std::smatch match;
    if (status.mStatus != 200 || !std::regex_search(status.mBody, match, Line))
      throw std::runtime_error("no live-session count in /$/status: " + status.mBody);
    return std::stoi(match[1].str());
  }

  int BrowsersOn(const std::string& aRoute) const
  {
    int count = 0;
    for (const auto& browser : mBrowsers)
      count += browser->mRoute == aRoute ? 1 : 0;
    return count;
  }

  std::map<std::string, std::unique_ptr<TServerProcess>> mInstances;
  std::unique_ptr<TNginx> mNginx;
  unsigned short mPort = 0;
  std::vector<std::unique_ptr<TBrowser>> mBrowsers;
};
} // namespace

TEST_F(Cluster, SpreadsNewBrowsersAndKeepsEachOnItsInstance)
{
  ForEachBrowser(mBrowsers, BrowserThreads, [](TBrowser& aBrowser) {
    StartSession(aBrowser);
    for (const char* page : Pages)
      ExpectPage(aBrowser, page);
  });
  EXPECT_GT(BrowsersOn("a"), 0);
  EXPECT_GT(BrowsersOn("b"), 0);
  EXPECT_EQ(BrowsersOn("a") + BrowsersOn("b"), BrowserCount);
  // Each instance holds exactly the sessions of the browsers its route names.
  EXPECT_EQ(LiveSessions("a"), BrowsersOn("a"));
  EXPECT_EQ(LiveSessions("b"), BrowsersOn("b"));

  ForEachBrowser(mBrowsers, BrowserThreads, ExpectLogout);
  EXPECT_EQ(LiveSessions("a"), 0);
  EXPECT_EQ(LiveSessions("b"), 0);
}

TEST_F(Cluster, BrowsersOfALostInstanceStartOverOnAnotherOnce)
{
  ForEachBrowser(mBrowsers, BrowserThreads, [](TBrowser& aBrowser) {
    StartSession(aBrowser);
    ExpectPage(aBrowser, "/page/TMainPage");
  });
  const int lost = BrowsersOn("a");
  ASSERT_GT(lost, 0);
  ASSERT_GT(BrowsersOn("b"), 0);

  mInstances["a"]->Stop(SIGKILL);

  std::atomic<int> posts = 0;
  ForEachBrowser(mBrowsers, BrowserThreads, [&](TBrowser& aBrowser) {
    if (aBrowser.mRoute == "a")
    {
      // The next request, a link or a form sent, reaches instance b, which
      // does not know the session: the session-ended page, once.
      const bool post = posts++ % 2 == 0;
      const THttpResponse ended = post ? aBrowser.mClient.PostForm("/page/TLogin", "edtID=alice&edtPwd=x")
                                       : aBrowser.mClient.Get("/page/TAbout");
      EXPECT_EQ(ended.mStatus, 500) << (post ? "POST" : "GET");
      EXPECT_TRUE(Contains(ended.mBody, Expected::SessionEndedTitle)) << ended.mBody;
      EXPECT_EQ(ended.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
      StartSession(aBrowser);
      EXPECT_EQ(aBrowser.mRoute, "b");
    }
    // Every browser, moved or not, now works on instance b.
    for (const char* page : Pages)
      ExpectPage(aBrowser, page);
  });
  EXPECT_EQ(BrowsersOn("b"), BrowserCount);
  EXPECT_EQ(LiveSessions("b"), BrowserCount);

  ForEachBrowser(mBrowsers, BrowserThreads, ExpectLogout);
  EXPECT_EQ(LiveSessions("b"), 0);
}
