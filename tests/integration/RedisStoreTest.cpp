#include "integration/HttpClient.h"
#include "support/RedisProcess.h"
#include "integration/ServerProcess.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Sessions kept in a real redis-server, started by the test on a free
// loopback port, by one or two instances of the real program.
namespace
{
constexpr const char* Prefix = "quorlane:IW_MyApp:";

#define SKIP_WITHOUT_REDIS()                                                                                           \
  if (!TRedisProcess::Installed())                                                                                     \
  GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)"

TServerOptions RedisOptions(const TRedisProcess& aRedis, const std::string& aRoute)
{
  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=0\n[SESSIONS]\nStore=" + aRedis.Url() + "\n";
  if (!aRoute.empty())
    options.mPortIni += "[CLUSTER]\nRoute=" + aRoute + "\n";
  options.mTuningIni = "[SESSIONS]\nWriteIntervalMs=50\n[REPORTS]\nIntervalMs=200\n";
  return options;
}

// Waits (generously: the machine may be loaded) until aDone holds.
bool WaitUntil(const std::function<bool()>& aDone, std::chrono::seconds aWithin = std::chrono::seconds(30))
{
  const auto end = std::chrono::steady_clock::now() + aWithin;
  while (std::chrono::steady_clock::now() < end)
  {
    if (aDone())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return aDone();
}

// Waits until the writer has begun and finished a whole round after this
// call: every change made before it is then in the store.
bool WaitForWriteRound(unsigned short aPort)
{
  const long start = StatusNumber(aPort, "session write rounds");
  return start >= 0 && WaitUntil([&] { return StatusNumber(aPort, "session write rounds") >= start + 2; });
}

struct TBrowser
{
  std::string cookie; // the cookie's value: identifier.route
  std::string name;
  std::string user;
  std::string password;
};

std::string Salt()
{
  std::random_device random;
  return std::to_string(random() % 1'000'000);
}

// The login form posted as the page posts it (the password too).
THttpResponse Type(unsigned short aPort, TBrowser& aBrowser, const std::string& aUser)
{
  aBrowser.user = aUser;
  THttpClient client(aPort);
  client.SetCookie(aBrowser.cookie);
  const THttpResponse posted = client.PostForm("/page/TLogin", "edtID=" + aUser + "&edtPwd=" + aBrowser.password);
  aBrowser.cookie = client.Cookie();
  return posted;
}

TBrowser TypeIntoLoginPage(unsigned short aPort, const std::string& aName)
{
  TBrowser browser;
  browser.name = aName;
  browser.password = "pw-" + aName + "-secret";
  THttpClient client(aPort);
  client.StartSession();
  EXPECT_EQ(client.Get("/page/TLogin").mStatus, 200);
  browser.cookie = client.Cookie();
  EXPECT_EQ(Type(aPort, browser, "user-" + aName).mStatus, 200);
  return browser;
}

// The page the browser's cookie shows; the cookie follows what the reply sets.
THttpResponse ShowPage(unsigned short aPort, TBrowser& aBrowser)
{
  THttpClient client(aPort);
  client.SetCookie(aBrowser.cookie);
  const THttpResponse page = client.Get("/$/page");
  aBrowser.cookie = client.Cookie();
  return page;
}

bool ShowsUser(const THttpResponse& aPage, const std::string& aUser)
{
  return aPage.mStatus == 200 && Contains(aPage.mBody, "name=\"edtID\" value=\"" + aUser + "\"");
}

std::string IdentifierOf(const std::string& aCookie)
{
  return aCookie.substr(0, aCookie.rfind('.'));
}

// The session keys of the site that hold a record.
std::vector<std::string> SessionKeys(const TRedisProcess& aRedis)
{
  std::vector<std::string> keys;
  for (const std::string& key : aRedis.Keys(std::string(Prefix) + "session:*"))
    if (aRedis.Command({"HEXISTS", key, "r"}).integer == 1)
      keys.push_back(key);
  return keys;
}

// What the store must never show, whatever it holds: a key naming a session
// identifier, a value holding a typed password, a key without a TTL.
void ExpectStoreKeepsNoSecrets(const TRedisProcess& aRedis, const std::vector<TBrowser>& aBrowsers)
{
  const std::vector<std::string> keys = aRedis.Keys("*");
  EXPECT_FALSE(keys.empty());
  for (const std::string& key : keys)
  {
    SCOPED_TRACE(key);
    EXPECT_EQ(key.rfind(Prefix, 0), 0u) << "every key under the site's prefix";
    const std::string type = aRedis.Command({"TYPE", key}).text;
    if (type == "none")
      continue; // expired since it was listed: a check-in of an instance that stopped
    std::string value;
    if (type == "hash")
    {
      const TRedisReply all = aRedis.Command({"HGETALL", key});
      for (const TRedisReply& element : all.elements)
        value += element.text + "\n";
      // The session's remaining idle time: at most the 10 minutes of the
      // application's session timeout.
      EXPECT_LE(aRedis.Command({"PTTL", key}).integer, 600'000);
    }
    else if (type == "set")
    {
      EXPECT_EQ(key, std::string(Prefix) + "secrets");
      for (const TRedisReply& member : aRedis.Command({"SMEMBERS", key}).elements)
        value += member.text + "\n";
    }
    else
    {
      // The site's hash key, when Redis was found empty, the instances' check-ins.
      const bool known = key == std::string(Prefix) + "hashkey" || key == std::string(Prefix) + "lost" ||
                         key.rfind(std::string(Prefix) + "live:", 0) == 0;
      EXPECT_TRUE(known);
      value = aRedis.Command({"GET", key}).text;
    }
    EXPECT_GT(aRedis.Command({"PTTL", key}).integer, 0) << "every key has a TTL";
    for (const TBrowser& browser : aBrowsers)
    {
      EXPECT_FALSE(Contains(key, IdentifierOf(browser.cookie))) << browser.cookie;
      EXPECT_FALSE(Contains(value, IdentifierOf(browser.cookie))) << browser.cookie;
      EXPECT_FALSE(Contains(value, browser.password)) << browser.password;
    }
  }
  // The check above finds what it looks for: the records hold what was typed.
  std::string records;
  for (const std::string& key : SessionKeys(aRedis))
    records += aRedis.Command({"HGET", key, "r"}).text;
  for (const TBrowser& browser : aBrowsers)
    EXPECT_TRUE(Contains(records, browser.user)) << browser.user;
}
} // namespace

TEST(RedisStore, ASessionSurvivesARestartOfItsInstanceAndTheStoreHoldsNoSecret)
{
  SKIP_WITHOUT_REDIS();
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  TServerProcess server(RedisOptions(redis, "a"));
  ASSERT_TRUE(server.Start());
  const std::string salt = Salt();
  std::vector<TBrowser> browsers;
  for (int n = 0; n < 5; ++n)
    browsers.push_back(TypeIntoLoginPage(server.Port(), std::to_string(n) + "-" + salt));
  ASSERT_TRUE(WaitForWriteRound(server.Port()));
  EXPECT_EQ(SessionKeys(redis).size(), browsers.size());
  ExpectStoreKeepsNoSecrets(redis, browsers);

  server.Stop(SIGKILL);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(StatusNumber(server.Port(), "live sessions"), 0);
  for (TBrowser& browser : browsers)
  {
    const std::string cookie = browser.cookie;
    const THttpResponse page = ShowPage(server.Port(), browser);
    EXPECT_TRUE(ShowsUser(page, browser.user)) << page.mStatus << " " << page.mBody;
    EXPECT_EQ(browser.cookie, cookie) << "the cookie names this instance already";
  }
  // Made-up identifiers find nothing and take up nothing.
  TBrowser stranger{"AAAAAAAAAAAAAAAAAAAAAA.a", "", "", ""};
  EXPECT_EQ(ShowPage(server.Port(), stranger).mStatus, 500);
}

TEST(RedisStore, AnotherInstanceTakesASessionOverAndTheFirstNeverServesAStaleCopy)
{
  SKIP_WITHOUT_REDIS();
  // With routes (nginx: the cookie names the instance), and without (HAProxy
  // keeps its own affinity cookie, and the instances have no route).
  for (const bool routes : {true, false})
  {
    SCOPED_TRACE(routes ? "with routes" : "without routes");
    TRedisProcess redis;
    ASSERT_TRUE(redis.Start());
    TServerProcess a(RedisOptions(redis, routes ? "a" : ""));
    TServerProcess b(RedisOptions(redis, routes ? "b" : ""));
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    const std::string salt = Salt();
    TBrowser browser = TypeIntoLoginPage(a.Port(), "first-" + salt);
    const std::string identifier = routes ? IdentifierOf(browser.cookie) : browser.cookie;
    const std::string atA = routes ? identifier + ".a" : identifier;
    const std::string atB = routes ? identifier + ".b" : identifier;
    ASSERT_EQ(browser.cookie, atA);
    ASSERT_TRUE(WaitForWriteRound(a.Port()));

    // b takes it over with what was typed at a; the cookie names b from now on.
    THttpResponse page = ShowPage(b.Port(), browser);
    EXPECT_TRUE(ShowsUser(page, "user-first-" + salt)) << page.mStatus << " " << page.mBody;
    EXPECT_EQ(browser.cookie, atB);
    // a is told at once and drops its copy (its memory goes at the writer's
    // next round).
    EXPECT_TRUE(WaitUntil([&] { return StatusNumber(a.Port(), "sessions lost to other instances") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return StatusNumber(a.Port(), "live sessions") == 0; }));

    // Changed at b...
    ASSERT_EQ(Type(b.Port(), browser, "second-" + salt).mStatus, 200);
    ASSERT_TRUE(WaitForWriteRound(b.Port()));
    if (routes)
    {
      // An older cookie (another tab's request sent before the new cookie
      // came) reaching b: b still owns the session and serves its own copy.
      TBrowser older = browser;
      older.cookie = atA;
      page = ShowPage(b.Port(), older);
      EXPECT_TRUE(ShowsUser(page, "second-" + salt)) << page.mStatus << " " << page.mBody;
      EXPECT_EQ(older.cookie, atB);
      EXPECT_EQ(StatusNumber(a.Port(), "sessions lost to other instances"), 1);
      EXPECT_EQ(StatusNumber(b.Port(), "sessions lost to other instances"), 0);
    }
    // ...a request reaching a, even with a's own old cookie, shows b's change.
    TBrowser old = browser;
    old.cookie = atA;
    page = ShowPage(a.Port(), old);
    EXPECT_TRUE(ShowsUser(page, "second-" + salt)) << page.mStatus << " " << page.mBody;
    EXPECT_TRUE(WaitUntil([&] { return StatusNumber(b.Port(), "sessions lost to other instances") == 1; }));

    // And back: a changes it, and b, taking it over again, shows a's change.
    ASSERT_EQ(Type(a.Port(), old, "third-" + salt).mStatus, 200);
    ASSERT_TRUE(WaitForWriteRound(a.Port()));
    page = ShowPage(b.Port(), browser);
    EXPECT_TRUE(ShowsUser(page, "third-" + salt)) << page.mStatus << " " << page.mBody;
    EXPECT_EQ(browser.cookie, atB);
    EXPECT_EQ(SessionKeys(redis).size(), 1u);
  }
}

// The generation the store holds for the session of aCookie's identifier
// (the only session of the site); -1 when there is none.
long StoredGeneration(const TRedisProcess& aRedis)
{
  const std::vector<std::string> keys = SessionKeys(aRedis);
  if (keys.size() != 1)
    return -1;
  const TRedisReply generation = aRedis.Command({"HGET", keys[0], "g"});
  return generation.kind == TRedisReply::TKind::Bulk ? std::stol(generation.text) : -1;
}

// aCount requests for the page, each on its own connection, all sent before
// any answer is read: they reach the instances as one browser's connections
// do when the balancer turns them all to another instance at once.
// aCookieAt(n) is the n-th request's cookie and aPortAt(n) its instance.
std::vector<THttpResponse> SendAtOnce(int aCount, const std::function<unsigned short(int)>& aPortAt,
                                      const std::function<std::string(int)>& aCookieAt)
{
  std::vector<TConnection> connections;
  connections.reserve(aCount);
  for (int n = 0; n < aCount; ++n)
  {
    connections.emplace_back(aPortAt(n));
    EXPECT_TRUE(connections.back().IsOpen());
  }
  for (int n = 0; n < aCount; ++n)
    connections[n].Send("GET /$/page HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: IW_MyApp=" + aCookieAt(n) +
                        "\r\nConnection: close\r\n\r\n");
  std::vector<THttpResponse> responses;
  for (TConnection& connection : connections)
  {
    const std::optional<THttpResponse> response = connection.ReadResponse();
    responses.push_back(response ? *response : THttpResponse{});
  }
  return responses;
}

TEST(RedisStore, ManyRequestsOfOneSessionAtAnotherInstanceShareOneTakeover)
{
  SKIP_WITHOUT_REDIS();
  constexpr int Requests = 32;
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  TServerProcess a(RedisOptions(redis, "a"));
  // b writes nothing while the test runs, so that every rise of the stored
  // generation is a takeover.
  TServerOptions quietB = RedisOptions(redis, "b");
  quietB.mTuningIni = "[SESSIONS]\nWriteIntervalMs=600000\n[REPORTS]\nIntervalMs=200\n";
  TServerProcess b(quietB);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const std::string salt = Salt();
  TBrowser browser = TypeIntoLoginPage(a.Port(), "burst-" + salt);
  ASSERT_TRUE(WaitForWriteRound(a.Port()));
  const std::string atA = browser.cookie;
  const std::string atB = IdentifierOf(atA) + ".b";
  const long before = StoredGeneration(redis);
  ASSERT_GE(before, 1);

  // All of the browser's connections reach b at once, with a's cookie: every
  // one gets the page, moved to b, and the store saw one move: a's handover,
  // which b then made its own (each a change of the stored generation).
  const std::vector<THttpResponse> pages =
      SendAtOnce(Requests, [&](int) { return b.Port(); }, [&](int) { return atA; });
  for (const THttpResponse& page : pages)
  {
    EXPECT_TRUE(ShowsUser(page, browser.user)) << page.mStatus << " " << page.mBody;
    EXPECT_EQ(SessionCookieOf(page).value_or("(none)"), atB);
  }
  EXPECT_EQ(StoredGeneration(redis), before + 2);
  EXPECT_EQ(StatusNumber(b.Port(), "sessions taken over"), 1);
  EXPECT_TRUE(WaitUntil([&] { return StatusNumber(a.Port(), "sessions lost to other instances") == 1; }));

  // Now the session goes to and fro: half the connections at a with a's
  // cookie, half at b with b's, at once, a few times over. Each instance
  // keeps finding its copy lost to the other and takes the session back; no
  // request may find it ended (a 500 that deletes the browser's cookie).
  // A takeover that kept losing the race to the other instance for longer
  // than its bounds (a slow build on a busy machine) answers 503 with
  // Retry-After and leaves the cookie alone; the browser asks again, as told,
  // and then gets its page.
  const auto portAt = [&](int n) { return n % 2 ? a.Port() : b.Port(); };
  const auto cookieAt = [&](int n) { return n % 2 ? atA : atB; };
  for (int round = 0; round < 5; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<THttpResponse> mixed = SendAtOnce(Requests, portAt, cookieAt);
    for (int n = 0; n < Requests; ++n)
    {
      THttpResponse page = mixed[n];
      if (page.mStatus == 503 && page.HasHeader("Retry-After"))
      {
        EXPECT_EQ(SessionCookieOf(page), std::nullopt);
        page = SendAtOnce(1, [&](int) { return portAt(n); }, [&](int) { return cookieAt(n); }).front();
      }
      EXPECT_TRUE(ShowsUser(page, browser.user)) << page.mStatus << " " << page.mBody;
      EXPECT_NE(SessionCookieOf(page).value_or("(none)"), "");
    }
  }
  EXPECT_EQ(SessionKeys(redis).size(), 1u);
}

TEST(RedisStore, InstancesServeTheirSessionsWithRedisDownAndWriteThemAgainWhenItComesBackEmpty)
{
  SKIP_WITHOUT_REDIS();
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  TServerProcess a(RedisOptions(redis, "a"));
  TServerProcess b(RedisOptions(redis, "b"));
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const std::string salt = Salt();
  std::vector<std::pair<TServerProcess*, TBrowser>> browsers;
  for (int n = 0; n < 6; ++n)
  {
    TServerProcess& server = n % 2 ? b : a;
    browsers.emplace_back(&server, TypeIntoLoginPage(server.Port(), std::to_string(n) + "-" + salt));
  }
  ASSERT_TRUE(WaitForWriteRound(a.Port()));
  ASSERT_TRUE(WaitForWriteRound(b.Port()));
  ASSERT_EQ(SessionKeys(redis).size(), browsers.size());

  redis.Kill();
  // Browsers keep navigating and typing, without a failure.
  for (int round = 0; round < 3; ++round)
  {
    for (auto& [server, browser] : browsers)
    {
      const std::string user = "r" + std::to_string(round) + "-" + browser.name;
      ASSERT_EQ(Type(server->Port(), browser, user).mStatus, 200);
      const THttpResponse page = ShowPage(server->Port(), browser);
      EXPECT_TRUE(ShowsUser(page, user)) << page.mStatus << " " << page.mBody;
    }
  }
  for (TServerProcess* server : {&a, &b})
  {
    EXPECT_TRUE(server->WaitForErrorLine("session store failed"));
    EXPECT_TRUE(WaitUntil([&] { return StatusNumber(server->Port(), "session store outages") == 1; }));
    EXPECT_EQ(StatusNumber(server->Port(), "session store recoveries"), 0);
  }
  // A browser sent to the other instance meanwhile is asked to try again:
  // its session is not declared ended while Redis cannot say.
  {
    THttpClient client(b.Port());
    client.SetCookie(browsers.front().second.cookie);
    const THttpResponse page = client.Get("/$/page");
    EXPECT_EQ(page.mStatus, 503);
    EXPECT_EQ(page.Header("Retry-After"), "5");
    EXPECT_FALSE(SessionCookieOf(page)) << "the cookie is kept";
  }
  // New browsers start as always.
  browsers.emplace_back(&a, TypeIntoLoginPage(a.Port(), "new-" + salt));

  // Back, empty: within a few seconds it holds every session again, with
  // what was typed while it was away.
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(WaitUntil([&] { return SessionKeys(redis).size() == browsers.size(); }, std::chrono::seconds(20)))
      << SessionKeys(redis).size();
  for (TServerProcess* server : {&a, &b})
  {
    EXPECT_TRUE(server->WaitForErrorLine("session store works again"));
    EXPECT_EQ(StatusNumber(server->Port(), "session store outages"), 1);
    EXPECT_EQ(StatusNumber(server->Port(), "session store recoveries"), 1);
  }
  std::vector<TBrowser> all;
  for (const auto& entry : browsers)
    all.push_back(entry.second);
  ExpectStoreKeepsNoSecrets(redis, all);

  // What was written is the newest: the other instance takes each over with it.
  ASSERT_TRUE(WaitForWriteRound(a.Port()));
  ASSERT_TRUE(WaitForWriteRound(b.Port()));
  for (auto& [server, browser] : browsers)
  {
    TServerProcess& other = server == &a ? b : a;
    const THttpResponse page = ShowPage(other.Port(), browser);
    EXPECT_TRUE(ShowsUser(page, browser.user)) << page.mStatus << " " << page.mBody;
  }
}

TEST(RedisStore, ABadSettingOrARefusedPasswordStopsTheStartWithAClearLine)
{
  SKIP_WITHOUT_REDIS();
  TRedisProcess redis("right-password-" + Salt());
  ASSERT_TRUE(redis.Start());
  struct TCase
  {
    const char* name;
    std::string portIni;
    std::string password; // written to redis.pw
    std::string line;     // the start of the error line
  };
  const std::string store = "[PORTS]\nPort=0\n[SESSIONS]\nStore=" + redis.Url() + "\n";
  const TCase cases[] = {
    {"no password", store, "", "Error: Session store " + redis.Url() + "/0 cannot be opened: "},
    {"a wrong password", store + "StorePasswordFile=redis.pw\n", "wrong-password-given",
     "Error: Session store " + redis.Url() + "/0 cannot be opened: "},
    {"a missing password file", store + "StorePasswordFile=missing.pw\n", "",
     "Error: Session store " + redis.Url() + "/0 cannot be opened: its password file "},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    TServerOptions options;
    options.mPortIni = c.portIni;
    TServerProcess server(options);
    if (!c.password.empty())
    {
      std::ofstream(server.Folder() / "redis.pw") << c.password << "\n";
    }
    EXPECT_FALSE(server.Start());
    bool found = false;
    for (const std::string& line : server.OutputLines())
    {
      found = found || line.rfind(c.line, 0) == 0;
      EXPECT_FALSE(Contains(line, "wrong-password-given")) << line;
    }
    EXPECT_TRUE(found) << c.line;
  }
  // The right one, with the editor's line end after it, works.
  TServerOptions options;
  options.mPortIni = store + "StorePasswordFile=redis.pw\n[CLUSTER]\nRoute=a\n";
  TServerProcess server(options);
  std::ofstream(server.Folder() / "redis.pw")
      << redis.Command({"CONFIG", "GET", "requirepass"}).elements.at(1).text << "\n";
  ASSERT_TRUE(server.Start());
  TBrowser browser = TypeIntoLoginPage(server.Port(), "pw-" + Salt());
  EXPECT_TRUE(ShowsUser(ShowPage(server.Port(), browser), browser.user));
}
