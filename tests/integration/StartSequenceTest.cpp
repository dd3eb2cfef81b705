#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace
{
// The start page, leading to /$/start without a return address: the start
// sequence then ends at the main page.
void ExpectStartPage(const THttpResponse& aResponse)
{
  EXPECT_EQ(aResponse.mStatus, 200);
  EXPECT_EQ(aResponse.Header("Content-Type"), Expected::HtmlUtf8);
  EXPECT_NE(aResponse.mBody.find("window.location.replace(\"/$/start?w="), std::string::npos) << aResponse.mBody;
  EXPECT_NE(aResponse.mBody.find("<noscript><meta http-equiv=\"refresh\" content=\"0;url=/$/start\">"), std::string::npos)
    << aResponse.mBody;
}
} // namespace

using StartSequence = TServerTest;

TEST_F(StartSequence, CookielessRequestGetsStartPageAndItsOwnSessionCookie)
{
  // Page addresses and paths without a static extension all start a session;
  // the logout page does not log anything out without a session.
  const char* const targets[] = {"/", "/", "/page/TAbout", "/page/TMainPage", "/page/TBye", "/x", "/x.html", "/a/b"};
  std::set<std::string> cookies;
  for (const char* target : targets)
  {
    SCOPED_TRACE(target);
    THttpClient client(Port());
    const THttpResponse response = client.Get(target);
    ExpectStartPage(response);
    const std::vector<std::string> setCookies = response.HeaderValues("Set-Cookie");
    ASSERT_EQ(setCookies.size(), 1u);
    EXPECT_TRUE(std::regex_match(setCookies[0], std::regex(Expected::NewSessionCookiePattern))) << setCookies[0];
    cookies.insert(client.Cookie());
  }
  EXPECT_EQ(cookies.size(), std::size(targets)) << "two cookieless clients shared a session cookie";
}

TEST_F(StartSequence, BrowserIsLedThroughStartToTheMainPage)
{
  THttpClient client(Port());
  const THttpResponse first = client.Get("/");
  ExpectStartPage(first);
  ASSERT_FALSE(client.Cookie().empty());
  const std::string cookie = client.Cookie();

  const THttpResponse start = client.Get("/$/start?w=1200&h=800");
  EXPECT_EQ(start.mStatus, 302);
  EXPECT_EQ(start.Header("Location"), "/");
  EXPECT_FALSE(start.HasHeader("Set-Cookie"));

  const THttpResponse root = client.Get("/");
  EXPECT_EQ(root.mStatus, 302);
  EXPECT_EQ(root.Header("Location"), "/$/page");

  const THttpResponse page = client.Get("/$/page");
  EXPECT_EQ(page.mStatus, 200);
  EXPECT_EQ(page.Header("Content-Type"), Expected::HtmlUtf8);
  EXPECT_NE(page.mBody.find("<li><a class=\"current\">主页</a></li>"), std::string::npos) << page.mBody;
  EXPECT_NE(page.mBody.find("<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 1200px; height: 36px; \">"),
    std::string::npos);
  EXPECT_EQ(client.Cookie(), cookie) << "the session cookie changed during the start sequence";
}

TEST_F(StartSequence, MenuBarTakesTheBrowserWidthReportedAtStart)
{
  struct TRow
  {
    const char* mQuery;
    const char* mWidth;
  };
  const TRow rows[] = {
    {"?w=1200&h=800", "1200px"},
    {"?w=640&h=480", "640px"},
    {"", "977px"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mQuery);
    THttpClient client(Port());
    client.Get("/");
    ASSERT_EQ(client.Get(std::string("/$/start") + row.mQuery).mStatus, 302);
    const THttpResponse page = client.Get("/$/page");
    ASSERT_EQ(page.mStatus, 200);
    const std::string menuBar =
      std::string("<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: ") + row.mWidth + "; height: 36px; \">";
    EXPECT_NE(page.mBody.find(menuBar), std::string::npos) << page.mBody;
  }
}

TEST_F(StartSequence, StartWithoutCookieIsRefusedWithoutNewSession)
{
  THttpClient client(Port());
  const THttpResponse response = client.Get("/$/start?w=1200&h=800");
  EXPECT_EQ(response.mStatus, 400);
  EXPECT_FALSE(response.HasHeader("Set-Cookie"));
  EXPECT_NE(response.mBody.find("This application needs cookies."), std::string::npos) << response.mBody;
}

TEST_F(StartSequence, UnknownSessionCookieGetsErrorPageAndIsDeleted)
{
  const char* const cookies[] = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA", "garbage", "x-y_z"};
  const char* const targets[] = {"/", "/$/page", "/page/TAbout"};
  for (const char* cookie : cookies)
    for (const char* target : targets)
    {
      SCOPED_TRACE(std::string(cookie) + " " + target);
      THttpClient client(Port());
      client.SetCookie(cookie);
      const THttpResponse response = client.Get(target);
      EXPECT_EQ(response.mStatus, 500);
      EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
      EXPECT_TRUE(client.Cookie().empty());
    }
}

TEST_F(StartSequence, AFollowUpWhoseSessionIsGoneStartsANewOneInsteadOfAnError)
{
  // The start page's follow-up comes with a cookie whose session is gone
  // (its first answer came from an instance that stopped since): the browser
  // has nothing to lose, and goes on with a new session rather than an
  // error page.
  for (const char* cookie : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "garbage"})
  {
    SCOPED_TRACE(cookie);
    THttpClient client(Port());
    client.SetCookie(cookie);
    const THttpResponse response = client.Get("/$/start?w=800&h=600&to=%2Fpage%2FTAbout");
    EXPECT_EQ(response.mStatus, 302);
    EXPECT_EQ(response.Header("Location"), "/page/TAbout");
    EXPECT_TRUE(std::regex_match(response.Header("Set-Cookie"), std::regex(Expected::NewSessionCookiePattern)))
        << response.Header("Set-Cookie");
    EXPECT_NE(client.Cookie(), cookie);
    EXPECT_EQ(client.Get("/page/TAbout").mStatus, 200);
  }
}

TEST(StartSequenceWithIndexFile, RootServesIndexHtmlOfTheWebRoot)
{
  TServerProcess server;
  const std::string index = "<html><body>Quorlane index</body></html>";
  std::ofstream(server.WwwRoot() / "index.html", std::ios::binary) << index;
  ASSERT_TRUE(server.Start());
  {
    THttpClient client(server.Port());
    client.StartSession();
    const THttpResponse response = client.Get("/");
    EXPECT_EQ(response.mStatus, 200);
    EXPECT_EQ(response.DecodedBody(), index);
  }
  const int status = server.Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
}
