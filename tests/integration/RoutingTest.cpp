/*
 * Checks, against a server started by the TServerTest fixture, how request targets are routed for
 * clients with and without a session cookie. The first test walks a table of targets, each mapped
 * to one TOutcome. For every row it checks the response, then requests "/$/page" to learn whether
 * the session ended or survived. The other tests cover cookieless requests, the root address, and
 * that ending one session leaves another untouched.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

namespace
{
// The four ways a request in a live session is answered here; which one applies decides whether
// the first test expects the session to have ended.
enum class TOutcome
{
  Logout, // logout document, session ended
  LoginRedirect, // login redirect document, session alive
  NotFound, // not-found document, session ended
  EmptyNotFound, // 404 without body, session alive
};
} // namespace

using SessionRouting = TServerTest;

TEST_F(SessionRouting, AddressesInLiveSessionReachTheirHandlers)
{
  struct TRow
  {
    const char* mTarget;
    TOutcome mOutcome;
  };
  // The rows pin down the matching: "/page/TBye" and "/page/TByeNow" log out while "/page/tbye"
  // does not, so the name is matched case-sensitively; "/PAGE/Nothing" still counts as a page
  // address but the bare "/page" does not; one segment such as "/x" gives the not-found document,
  // while two segments outside /page, such as "/a/b", give an empty 404.
  const TRow rows[] = {
    {"/page/TBye", TOutcome::Logout},
    {"/page/TByeNow", TOutcome::Logout},
    {"/page/x/TBye", TOutcome::Logout},
    {"/page/tbye", TOutcome::LoginRedirect},
    {"/page/Nothing", TOutcome::LoginRedirect},
    {"/PAGE/Nothing", TOutcome::LoginRedirect},
    {"/page/", TOutcome::LoginRedirect},
    {"/page/a/b", TOutcome::LoginRedirect},
    {"/page/x.html", TOutcome::LoginRedirect},
    {"/x", TOutcome::NotFound},
    {"/x.html", TOutcome::NotFound},
    {"/page", TOutcome::NotFound},
    {"/x.iwp", TOutcome::NotFound},
    {"/a/b", TOutcome::EmptyNotFound},
    // The README's examples.
    {"/x.bin", TOutcome::NotFound},
    {"/nothing-here", TOutcome::NotFound},
    {"/no/such/thing", TOutcome::EmptyNotFound},
    // The absolute form, as sent to a proxy, is routed on its path.
    {"http://127.0.0.1/page/TBye", TOutcome::Logout},
    {"HTTP://example.org/page/Nothing?x=1", TOutcome::LoginRedirect},
    {"http://example.org/x", TOutcome::NotFound},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mTarget);
    // A fresh client and session per row, so a row that ends its session cannot affect the next
    // one.
    THttpClient client(Port());
    client.StartSession();
    // Kept before the request, so the follow-up check can resend exactly the cookie the session
    // had.
    const std::string cookie = client.Cookie();
    const THttpResponse response = client.Get(row.mTarget);
    bool sessionEnds = false;
    switch (row.mOutcome)
    {
    case TOutcome::Logout:
      EXPECT_EQ(response.mStatus, 200);
      EXPECT_EQ(response.mBody, Expected::LogoutDocument);
      sessionEnds = true;
      break;
    case TOutcome::LoginRedirect:
      EXPECT_EQ(response.mStatus, 200);
      EXPECT_EQ(response.mBody, Expected::LoginRedirectDocument);
      break;
    case TOutcome::NotFound:
      EXPECT_EQ(response.mStatus, 200);
      EXPECT_EQ(response.Header("Content-Type"), Expected::HtmlUtf8);
      EXPECT_EQ(response.mBody, Expected::NotFoundDocument);
      sessionEnds = true;
      break;
    case TOutcome::EmptyNotFound:
      EXPECT_EQ(response.mStatus, 404);
      EXPECT_TRUE(response.mBody.empty()) << response.mBody;
      break;
    }

    if (sessionEnds)
    {
      // Exactly one Set-Cookie, the deletion.
      EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
      // The old cookie belongs to no session any more.
      client.SetCookie(cookie);
      // With the ended session's cookie the main page must answer 500 and delete the cookie again.
      const THttpResponse after = client.Get("/$/page");
      EXPECT_EQ(after.mStatus, 500);
      EXPECT_EQ(after.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
    }
    else
    {
      EXPECT_FALSE(response.HasHeader("Set-Cookie"));
      // In a surviving session the main page answers 200.
      EXPECT_EQ(client.Get("/$/page").mStatus, 200) << "the session did not survive";
    }
  }
}

TEST_F(SessionRouting, WithoutACookieAddressesTheApplicationDoesNotHaveStartASession)
{
  // Without a cookie, these application addresses, existing or not, all get the start page (it
  // links to "/$/start") and a new cookie; a missing file under /css instead gets a bare 404 and
  // no cookie.
  for (const char* target : {"/x.bin", "/nothing-here", "/no/such/thing", "/page/Nothing", "/missing.png"})
  {
    SCOPED_TRACE(target);
    const THttpResponse response = THttpClient(Port()).Get(target);
    EXPECT_EQ(response.mStatus, 200);
    EXPECT_NE(response.mBody.find("/$/start"), std::string::npos) << "the start page";
    EXPECT_TRUE(response.HasHeader("Set-Cookie"));
  }
  const THttpResponse file = THttpClient(Port()).Get("/css/none.css");
  EXPECT_EQ(file.mStatus, 404);
  EXPECT_FALSE(file.HasHeader("Set-Cookie"));
}

TEST_F(SessionRouting, RootInLiveSessionNeverGivesTheNotFoundDocument)
{
  THttpClient client(Port());
  client.StartSession();
  // A doubled slash or a query still counts as the root, which redirects to the main page without
  // touching the cookie.
  const char* const targets[] = {"/", "//", "/?x=1"};
  for (const char* target : targets)
  {
    SCOPED_TRACE(target);
    const THttpResponse response = client.Get(target);
    EXPECT_EQ(response.mStatus, 302);
    EXPECT_EQ(response.Header("Location"), "/$/page");
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
  }
}

TEST_F(SessionRouting, EndingOneSessionLeavesAnotherAlone)
{
  THttpClient first(Port());
  THttpClient second(Port());
  first.StartSession();
  second.StartSession();
  // Distinct cookies are the precondition: with equal ones the check below would not show that
  // sessions are kept apart.
  ASSERT_NE(first.Cookie(), second.Cookie());
  EXPECT_EQ(first.Get("/page/TBye").mBody, Expected::LogoutDocument);
  EXPECT_EQ(second.Get("/$/page").mStatus, 200);
}
