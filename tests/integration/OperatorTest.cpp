#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <regex>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace
{
// An instance named "a" behind a proxy on 127.0.0.1, one session per client.
class Instance : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni += "[CLUSTER]\nRoute=a\nTrustedProxies=127.0.0.1\n[LIMITS]\nMaxSessionsPerAddress=1\n";
    return options;
  }
};
} // namespace

TEST_F(Instance, ShowsItsRouteAndCarriesItInTheSessionCookie)
{
  ASSERT_TRUE(mServer->WaitForLine("Instance route: a"));
  THttpClient browser(Port());
  const THttpResponse start = browser.Get("/");
  EXPECT_TRUE(std::regex_match(start.Header("Set-Cookie"),
    std::regex("IW_MyApp=[A-Za-z0-9_-]{32}\\.a; Path=/; HttpOnly; SameSite=Lax")))
    << start.Header("Set-Cookie");
  EXPECT_EQ(browser.Get("/$/start?w=800&h=600").mStatus, 302);
  EXPECT_EQ(browser.Get("/page/TAbout").mStatus, 200);

  // The same identifier with another route, or with none, names no session here.
  const std::string id = browser.Cookie().substr(0, 32);
  for (const std::string& value : {id + ".b", id, id + ".a.a", id + "."})
  {
    SCOPED_TRACE(value);
    THttpClient stranger(Port());
    stranger.SetCookie(value);
    const THttpResponse response = stranger.Get("/page/TAbout");
    EXPECT_EQ(response.mStatus, 500);
    EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
  }
  EXPECT_EQ(browser.Get("/page/TAbout").mStatus, 200) << "the browser's own session is untouched";
}

TEST_F(Instance, HealthAnswersWithoutASessionAndStatusOnlyThisMachine)
{
  THttpClient checker(Port());
  for (int i = 0; i < 3; ++i)
  {
    const THttpResponse health = checker.Get("/$/health");
    EXPECT_EQ(health.mStatus, 200);
    EXPECT_EQ(health.mBody, "OK\n");
    EXPECT_FALSE(health.HasHeader("Set-Cookie"));
  }
  THttpClient browser(Port());
  browser.StartSession();
  const THttpResponse status = checker.Get("/$/status");
  EXPECT_EQ(status.mStatus, 200);
  EXPECT_NE(status.mBody.find("live sessions: 1\n"), std::string::npos) << status.mBody;
  EXPECT_NE(status.mBody.find("open connections: "), std::string::npos) << status.mBody;
  // Through a balancer on this machine (trusted or not), a request comes from
  // a loopback address on behalf of anyone.
  for (const char* header : {"X-Forwarded-For", "Forwarded"})
    EXPECT_EQ(checker.Get("/$/status", {{header, "203.0.113.7"}}).mStatus, 403) << header;

  const std::string outside = OwnOutsideAddress();
  if (outside.empty())
    GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8 to ask from";
  THttpClient stranger(Port(), From(outside));
  EXPECT_EQ(stranger.Get("/$/status").mStatus, 403);
  EXPECT_EQ(stranger.Get("/$/health").mStatus, 200);
}

TEST_F(Instance, ForwardedHeadersCountOnlyFromATrustedProxy)
{
  const THeaders forwarded = {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "203.0.113.7"}};
  // The trusted proxy (127.0.0.1) took the request over HTTPS: the cookie is Secure.
  THttpClient throughProxy(Port(), From("127.0.0.1"));
  EXPECT_NE(throughProxy.Get("/", forwarded).Header("Set-Cookie").find("; Secure"), std::string::npos);
  // From anyone else the headers are ignored.
  THttpClient direct(Port(), From("127.0.0.2"));
  EXPECT_EQ(direct.Get("/", forwarded).Header("Set-Cookie").find("Secure"), std::string::npos);

  // The session limit counts the client the proxy names, not the proxy.
  THttpClient sameClient(Port(), From("127.0.0.1"));
  EXPECT_EQ(sameClient.Get("/$/start?w=1&h=1", forwarded).mStatus, 400) << "no cookie yet";
  throughProxy.Get("/$/start?w=1&h=1", forwarded);
  EXPECT_EQ(sameClient.Get("/", forwarded).mStatus, 503) << "203.0.113.7 holds its one session";
  THttpClient otherClient(Port(), From("127.0.0.1"));
  EXPECT_EQ(otherClient.Get("/", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}}).mStatus, 200);
}
