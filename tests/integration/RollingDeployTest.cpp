#include "integration/HttpClient.h"
#include "integration/ProxyProcess.h"
#include "support/RedisProcess.h"
#include "integration/ServerProcess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Two instances keeping their sessions in a real redis-server, behind a real
// nginx running the shipped deploy/nginx configuration: what browsers see
// through rolling restarts, lost instances and a lost Redis.
namespace
{
constexpr int BrowserCount = 24;
constexpr std::size_t BrowserThreads = 4;
// Bound of every wait on a condition; far above what any of them takes.
constexpr auto WaitBound = std::chrono::seconds(30);

// The route of a session cookie's value ("<22-character id>.<route>");
// empty when the value has not that form.
std::string RouteOf(const std::string& aCookie)
{
  static const std::regex Form("[A-Za-z0-9_-]{32}\\.([A-Za-z0-9]+)");
  std::smatch match;
  return std::regex_match(aCookie, match, Form) ? match[1].str() : std::string();
}

// The identifier part of a session cookie's value, without its route.
std::string IdentifierOf(const std::string& aCookie)
{
  return aCookie.substr(0, aCookie.find('.'));
}

// One scripted browser talking to nginx: its own cookie jar, and what it
// typed last into the login page's user name.
struct TBrowser
{
  explicit TBrowser(unsigned short aPort) : mClient(aPort) {}
  THttpClient mClient;
  std::string mTyped;
  // Every password it typed.
  std::vector<std::string> mPasswords;
  std::string Route() const { return RouteOf(mClient.Cookie()); }
};

// A browser behind HAProxy: besides the session cookie, HAProxy's own
// cookie SRV, which names the server HAProxy keeps it on.
struct THaproxyBrowser
{
  explicit THaproxyBrowser(unsigned short aPort) : mClient(aPort) {}

  THttpResponse Send(const std::string& aMethod, const std::string& aTarget, const std::string& aBody = {})
  {
    THeaders headers;
    if (!mServer.empty())
      headers.emplace_back("Cookie", "SRV=" + mServer);
    if (aMethod == "POST")
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    THttpResponse response = mClient.Request(aMethod, aTarget, headers, aBody);
    for (const std::string& value : response.HeaderValues("Set-Cookie"))
      if (value.rfind("SRV=", 0) == 0)
        mServer = value.substr(4, value.find(';') - 4);
    return response;
  }

  THttpClient mClient;
  std::string mServer;
  std::string mTyped;
};

std::string TypedField(const std::string& aValue)
{
  return "name=\"edtID\" value=\"" + aValue + "\"";
}

// The browser types aValue as its user name (and a password) into the login
// page and sends the form, as the page's own form does.
void Type(TBrowser& aBrowser, const std::string& aValue)
{
  SCOPED_TRACE("typing " + aValue);
  EXPECT_EQ(aBrowser.mClient.Get("/page/TLogin").mStatus, 200);
  const std::string password = "pw-" + aValue;
  const THttpResponse posted = aBrowser.mClient.PostForm("/page/TLogin", "edtID=" + aValue + "&edtPwd=" + password);
  EXPECT_EQ(posted.mStatus, 200) << posted.mBody;
  EXPECT_TRUE(Contains(posted.mBody, TypedField(aValue))) << posted.mBody;
  aBrowser.mTyped = aValue;
  aBrowser.mPasswords.push_back(password);
}

// The browser goes to another page and back to the login page: neither is
// the session-ended page, and the login page still shows what it typed.
void ExpectKept(TBrowser& aBrowser)
{
  const THttpResponse about = aBrowser.mClient.Get("/page/TAbout");
  EXPECT_EQ(about.mStatus, 200) << about.mBody;
  EXPECT_FALSE(Contains(about.mBody, "Session ended")) << about.mBody;
  const THttpResponse login = aBrowser.mClient.Get("/page/TLogin");
  EXPECT_EQ(login.mStatus, 200) << login.mBody;
  EXPECT_TRUE(Contains(login.mBody, TypedField(aBrowser.mTyped))) << login.mBody;
  const std::string route = aBrowser.Route();
  EXPECT_TRUE(route == "a" || route == "b") << aBrowser.mClient.Cookie();
}

// Waits until aCondition holds, looking every 20 ms, at most WaitBound.
bool WaitUntil(const std::function<bool()>& aCondition)
{
  const auto deadline = std::chrono::steady_clock::now() + WaitBound;
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (aCondition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return aCondition();
}

// Bytes that arrived on connections to aPort and were not read yet, summed
// over the established connections of this machine (/proc/net/tcp).
long UnreadBytesAt(unsigned short aPort)
{
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the heading
  long unread = 0;
  while (std::getline(table, line))
  {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = local.find(':');
    if (state != "01" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != aPort)
      continue;
    unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

std::string Salt()
{
  std::random_device random;
  return std::to_string(random() % 1'000'000);
}

class RollingDeploy : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mNginxProgram = FindProgram("nginx");
    if (mNginxProgram.empty())
      GTEST_SKIP() << "nginx not found; scripts/install-deps.sh --tests installs it (nginx-light)";
    if (!TRedisProcess::Installed())
      GTEST_SKIP() << "redis-server not found; scripts/install-deps.sh --tests installs it";
    mRedis = std::make_unique<TRedisProcess>();
    ASSERT_TRUE(mRedis->Start()) << "redis-server did not start";

    // Fixed ports: a restarted instance must come back where nginx expects it.
    for (const char* route : {"a", "b"})
    {
      TServerOptions options;
      options.mPortIni = "[PORTS]\nPort=" + std::to_string(TServerProcess::FreePort()) + "\n[CLUSTER]\nRoute=" + route +
                         "\nTrustedProxies=127.0.0.1\n[SESSIONS]\nStore=" + mRedis->Url() + "\n";
      auto& instance = mInstances[route];
      instance = std::make_unique<TServerProcess>(options);
      ASSERT_TRUE(instance->Start()) << "instance " << route << " did not start";
    }
    mPort = TServerProcess::FreePort();
    mNginx = std::make_unique<TNginx>();
    const std::string site = ShippedNginxSite(mPort, Instance("a").Port(), Instance("b").Port());
    ASSERT_TRUE(mNginx->Start(mNginxProgram, site, mPort)) << "nginx did not start:\n" << mNginx->Log();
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

  TServerProcess& Instance(const std::string& aRoute) { return *mInstances.at(aRoute); }

  long Status(const std::string& aRoute, const std::string& aName)
  {
    return StatusNumber(Instance(aRoute).Port(), aName);
  }

  // Waits until the instance's session writer has begun and finished a
  // whole round after this call: every change made before it is then in
  // Redis.
  bool WaitForWriteRound(const std::string& aRoute)
  {
    const long start = Status(aRoute, "session write rounds");
    return WaitUntil([&] { return Status(aRoute, "session write rounds") >= start + 2; });
  }

  // Keys in Redis's database.
  long long KeyCount() const { return mRedis->Command({"DBSIZE"}).integer; }

  int BrowsersOn(const std::string& aRoute) const
  {
    int count = 0;
    for (const auto& browser : mBrowsers)
      count += browser->Route() == aRoute ? 1 : 0;
    return count;
  }

  // Every browser starts a session through nginx and types a user name.
  void StartAndType(const std::string& aWord)
  {
    const std::string salt = Salt();
    std::atomic<int> number = 0;
    ForEachBrowser(mBrowsers, BrowserThreads, [&](TBrowser& aBrowser) {
      aBrowser.mClient.StartSession();
      Type(aBrowser, aWord + "-" + std::to_string(number++) + "-" + salt);
    });
  }

  void TypeAll(const std::string& aWord)
  {
    const std::string salt = Salt();
    std::atomic<int> number = 0;
    ForEachBrowser(mBrowsers, BrowserThreads,
      [&](TBrowser& aBrowser) { Type(aBrowser, aWord + "-" + std::to_string(number++) + "-" + salt); });
  }

  void ExpectAllKept() { ForEachBrowser(mBrowsers, BrowserThreads, ExpectKept); }

  // Reading Redis hands out nothing: no key holds a browser's session
  // identifier, no value a password it typed, and every key expires.
  void ExpectRedisHandsOutNothing()
  {
    // Values uncompressed, so that DUMP shows any text they hold.
    mRedis->Command({"CONFIG", "SET", "rdbcompression", "no"});
    const std::vector<std::string> keys = mRedis->Keys("*");
    EXPECT_GE(keys.size(), mBrowsers.size());
    std::size_t typedFound = 0;
    for (const std::string& key : keys)
    {
      SCOPED_TRACE(key);
      EXPECT_GT(mRedis->Command({"PTTL", key}).integer, 0);
      const std::string value = mRedis->Command({"DUMP", key}).text;
      for (const auto& browser : mBrowsers)
      {
        typedFound += Contains(value, browser->mTyped) ? 1 : 0;
        EXPECT_FALSE(Contains(key, IdentifierOf(browser->mClient.Cookie())));
        for (const std::string& password : browser->mPasswords)
          EXPECT_FALSE(Contains(value, password)) << password;
      }
    }
    EXPECT_EQ(typedFound, mBrowsers.size()) << "the search finds each browser's typed user name";
  }

  // A browser whose session lives on the instance of aRoute; the browsers
  // made on the way are left as they are.
  std::unique_ptr<TBrowser> BrowserOn(const std::string& aRoute)
  {
    for (int attempt = 0; attempt < 20; ++attempt)
    {
      auto browser = std::make_unique<TBrowser>(mPort);
      browser->mClient.StartSession();
      if (browser->Route() == aRoute)
        return browser;
    }
    throw std::runtime_error("nginx sent no new browser to instance " + aRoute);
  }

  fs::path mNginxProgram;
  std::unique_ptr<TRedisProcess> mRedis;
  std::map<std::string, std::unique_ptr<TServerProcess>> mInstances;
  std::unique_ptr<TNginx> mNginx;
  unsigned short mPort = 0;
  std::vector<std::unique_ptr<TBrowser>> mBrowsers;
};
} // namespace

TEST_F(RollingDeploy, EveryBrowserKeepsWhatItTypedThroughARollingRestart)
{
  StartAndType("rolling");
  ASSERT_GT(BrowsersOn("a"), 0);
  ASSERT_GT(BrowsersOn("b"), 0);

  struct TStep
  {
    const char* name;
    std::function<void()> act;
    // The route every browser's cookie names after the navigation; empty:
    // either.
    std::string allOn;
  };
  auto stop = [this](const char* aRoute) {
    const int status = Instance(aRoute).Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << aRoute << ": " << DescribeWaitStatus(status);
  };
  auto start = [this](const char* aRoute) { ASSERT_TRUE(Instance(aRoute).Start()) << aRoute; };
  const TStep steps[] = {
    {"stop a", [&] { stop("a"); }, "b"},
    {"start a", [&] { start("a"); }, "b"},
    // Typed on b now, so that what a takes over at the next step is what
    // b wrote at its SIGTERM.
    {"type again", [&] { TypeAll("typed-on-b"); }, "b"},
    {"stop b", [&] { stop("b"); }, "a"},
    {"start b", [&] { start("b"); }, "a"},
  };
  for (const TStep& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.act();
    ExpectAllKept();
    if (!step.allOn.empty())
    {
      EXPECT_EQ(BrowsersOn(step.allOn), BrowserCount);
    }
  }
  EXPECT_EQ(Status("a", "live sessions"), BrowserCount);
  ASSERT_TRUE(WaitForWriteRound("a"));
  ExpectRedisHandsOutNothing();
}

TEST_F(RollingDeploy, ASigkilledInstanceLosesNoSessionAfterASecondOfQuiet)
{
  StartAndType("killed");
  const int onA = BrowsersOn("a");
  ASSERT_GT(onA, 0);
  // The second of quiet: whatever was typed has been written by a round of
  // each writer that began after it.
  ASSERT_TRUE(WaitForWriteRound("a"));
  ASSERT_TRUE(WaitForWriteRound("b"));
  const long onB = Status("b", "live sessions");

  Instance("a").Stop(SIGKILL);

  ExpectAllKept();
  EXPECT_EQ(BrowsersOn("b"), BrowserCount);
  EXPECT_EQ(Status("b", "live sessions"), onB + onA);
}

TEST_F(RollingDeploy, AnInstanceNeverShowsASessionStaleAfterTheOtherChangedIt)
{
  std::unique_ptr<TBrowser> browser = BrowserOn("a");
  const std::string id = IdentifierOf(browser->mClient.Cookie());
  Type(*browser, "first-" + Salt());
  ASSERT_TRUE(WaitForWriteRound("a"));

  // The balancer sends the session's requests to the other instance (here
  // by the route in the cookie), which takes it over, and changes it there;
  // then back again, twice.
  const char* const order[] = {"b", "a", "b"};
  for (const char* to : order)
  {
    const std::string from = std::string(to) == "a" ? "b" : "a";
    SCOPED_TRACE(from + " to " + to);
    const long heldByOld = Status(from, "live sessions");
    const long heldByNew = Status(to, "live sessions");
    browser->mClient.SetCookie(id + "." + to);
    const THttpResponse page = browser->mClient.Get("/page/TLogin");
    ASSERT_EQ(page.mStatus, 200) << page.mBody;
    EXPECT_TRUE(Contains(page.mBody, TypedField(browser->mTyped))) << "stale: " << page.mBody;
    EXPECT_EQ(browser->mClient.Cookie(), id + "." + to);
    EXPECT_EQ(Status(to, "live sessions"), heldByNew + 1);
    // The old owner lets its copy go, and never serves it again.
    EXPECT_TRUE(WaitUntil([&] { return Status(from, "live sessions") == heldByOld - 1; }))
      << "instance " << from << " still holds the session";
    Type(*browser, std::string("changed-on-") + to + "-" + Salt());
    ASSERT_TRUE(WaitForWriteRound(to));
  }
}

TEST_F(RollingDeploy, ARequestInFlightWhenItsInstanceDiesIsAnsweredByTheOtherAPostToo)
{
  struct TCase
  {
    const char* name;
    bool post;
  };
  // nginx passes on a request that was sent when the instance died, a POST
  // too (non_idempotent in the shipped file: without it, nginx's 502 page).
  const TCase cases[] = {{"GET", false}, {"POST", true}};
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    if (!Instance("a").IsRunning())
    {
      ASSERT_TRUE(Instance("a").Start());
    }
    std::unique_ptr<TBrowser> browser = BrowserOn("a");
    Type(*browser, "before-" + Salt());
    ASSERT_TRUE(WaitForWriteRound("a"));

    // a stops reading; nginx's request then waits unread in a's socket.
    const std::string sent = "in-flight-" + Salt();
    Instance("a").Signal(SIGSTOP);
    const long unreadBefore = UnreadBytesAt(Instance("a").Port());
    THttpResponse inFlight;
    std::thread request([&] {
      inFlight = c.post ? browser->mClient.PostForm("/page/TLogin", "edtID=" + sent + "&edtPwd=x")
                        : browser->mClient.Get("/page/TLogin");
    });
    EXPECT_TRUE(WaitUntil([&] { return UnreadBytesAt(Instance("a").Port()) > unreadBefore; }));
    Instance("a").Stop(SIGKILL);
    request.join();

    EXPECT_EQ(inFlight.mStatus, 200) << inFlight.mBody;
    if (c.post)
      browser->mTyped = sent;
    EXPECT_TRUE(Contains(inFlight.mBody, TypedField(browser->mTyped))) << inFlight.mBody;
    EXPECT_EQ(browser->Route(), "b");
    ExpectKept(*browser);
  }
}

TEST_F(RollingDeploy, BrowsersNoticeNothingWhileRedisIsDownNorWhenItComesBackEmpty)
{
  StartAndType("before-outage");
  ASSERT_TRUE(WaitForWriteRound("a"));
  ASSERT_TRUE(WaitForWriteRound("b"));
  ASSERT_GE(KeyCount(), BrowserCount);

  mRedis->Kill();
  // Each instance serves the sessions it holds, takes changes, and starts
  // new ones.
  ExpectAllKept();
  TypeAll("during-outage");
  ExpectAllKept();
  TBrowser newcomer(mPort);
  newcomer.mClient.StartSession();
  Type(newcomer, "newcomer-" + Salt());

  // Redis back, empty (no saved data): every instance writes its live
  // sessions again, with what was typed while Redis was away.
  ASSERT_TRUE(mRedis->Start());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return KeyCount() >= BrowserCount + 1; })) << "keys in Redis: " << KeyCount();
  const auto rewritten = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  RecordProperty("rewritten_after_ms", static_cast<int>(rewritten.count()));
  std::cerr << "sessions written again " << rewritten.count() << " ms after Redis came back\n";
  ASSERT_TRUE(WaitForWriteRound("a"));
  ASSERT_TRUE(WaitForWriteRound("b"));

  const int onA = BrowsersOn("a");
  ASSERT_GT(onA, 0);
  Instance("a").Stop(SIGKILL);
  ExpectAllKept();
  EXPECT_EQ(BrowsersOn("b"), BrowserCount);
  ExpectKept(newcomer);
}

TEST_F(RollingDeploy, BehindHaproxyASigkilledInstanceLosesNoSession)
{
  const fs::path program = FindProgram("haproxy");
  if (program.empty())
    GTEST_SKIP() << "haproxy not found; scripts/install-deps.sh --tests installs it";
  // Instances as the HAProxy set-up has them: no route, HAProxy's own
  // cookie keeps each browser on its server.
  std::map<std::string, std::unique_ptr<TServerProcess>> instances;
  for (const char* server : {"a", "b"})
  {
    TServerOptions options;
    options.mPortIni =
      "[PORTS]\nPort=0\n[CLUSTER]\nTrustedProxies=127.0.0.1\n[SESSIONS]\nStore=" + mRedis->Url() + "\n";
    instances[server] = std::make_unique<TServerProcess>(options);
    ASSERT_TRUE(instances[server]->Start()) << "instance " << server << " did not start";
  }
  const unsigned short port = TServerProcess::FreePort();
  THaproxy haproxy;
  ASSERT_TRUE(
    haproxy.Start(program, ShippedHaproxyConfig(port, instances["a"]->Port(), instances["b"]->Port()), port))
    << "haproxy did not start:\n" << haproxy.Log();

  const std::string salt = Salt();
  std::vector<std::unique_ptr<THaproxyBrowser>> browsers;
  std::map<std::string, int> onServer;
  for (int i = 0; i < 8; ++i)
  {
    auto browser = std::make_unique<THaproxyBrowser>(port);
    ASSERT_EQ(browser->Send("GET", "/").mStatus, 200);
    ASSERT_EQ(browser->Send("GET", "/$/start?w=1200&h=800").mStatus, 302);
    browser->mTyped = "haproxy-" + std::to_string(i) + "-" + salt;
    const THttpResponse posted = browser->Send("POST", "/page/TLogin", "edtID=" + browser->mTyped + "&edtPwd=x");
    EXPECT_EQ(posted.mStatus, 200) << posted.mBody;
    EXPECT_TRUE(Contains(posted.mBody, TypedField(browser->mTyped))) << posted.mBody;
    ++onServer[browser->mServer];
    browsers.push_back(std::move(browser));
  }
  ASSERT_GT(onServer["a"], 0);
  ASSERT_GT(onServer["b"], 0);
  for (const char* server : {"a", "b"})
  {
    const long start = StatusNumber(instances[server]->Port(), "session write rounds");
    ASSERT_TRUE(WaitUntil([&] { return StatusNumber(instances[server]->Port(), "session write rounds") >= start + 2; }));
  }
  std::map<std::string, std::string> cookies;
  for (const auto& browser : browsers)
    cookies[browser->mTyped] = browser->mClient.Cookie();

  instances["a"]->Stop(SIGKILL);

  // HAProxy sends each browser of a to b (a refused connection, redispatch),
  // which takes its session over; SRV names b then, the session cookie is
  // the same.
  for (const auto& browser : browsers)
  {
    SCOPED_TRACE(browser->mTyped);
    const THttpResponse about = browser->Send("GET", "/page/TAbout");
    EXPECT_EQ(about.mStatus, 200) << about.mBody;
    const THttpResponse login = browser->Send("GET", "/page/TLogin");
    EXPECT_EQ(login.mStatus, 200) << login.mBody;
    EXPECT_TRUE(Contains(login.mBody, TypedField(browser->mTyped))) << login.mBody;
    EXPECT_EQ(browser->mServer, "b");
    EXPECT_EQ(browser->mClient.Cookie(), cookies[browser->mTyped]);
  }
  EXPECT_EQ(StatusNumber(instances["b"]->Port(), "live sessions"), 8);
  haproxy.Stop();
  if (HasFailure())
    std::cerr << "haproxy's log:\n" << haproxy.Log();
  const int status = instances["b"]->Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << "instance b after SIGTERM: " << DescribeWaitStatus(status);
}

TEST_F(RollingDeploy, ManyRequestsOfOneSessionReachingTheOtherInstanceAtOnceAllFindIt)
{
  std::unique_ptr<TBrowser> browser = BrowserOn("a");
  const std::string id = IdentifierOf(browser->mClient.Cookie());
  Type(*browser, "parallel-" + Salt());
  ASSERT_TRUE(WaitForWriteRound("a"));

  // Its instance stops while the browser has several requests on the way:
  // they all reach b at once, each with the cookie naming a.
  const int status = Instance("a").Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  constexpr int Requests = 16;
  std::vector<THttpResponse> replies(Requests);
  std::vector<std::thread> threads;
  std::atomic<bool> go = false;
  for (int i = 0; i < Requests; ++i)
    threads.emplace_back([&, i] {
      THttpClient client(mPort);
      client.SetCookie(id + ".a");
      while (!go)
        std::this_thread::yield();
      replies[i] = client.Get("/page/TLogin");
    });
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  for (const THttpResponse& reply : replies)
  {
    EXPECT_EQ(reply.mStatus, 200) << reply.mBody;
    EXPECT_TRUE(Contains(reply.mBody, TypedField(browser->mTyped))) << reply.mBody;
    EXPECT_EQ(SessionCookieOf(reply).value_or(id + ".b"), id + ".b");
  }
}
