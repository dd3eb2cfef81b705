/*
 * Checks the HTML the server renders within one started session: the shared frame with its menu,
 * each page's label and the login form's inputs. It also checks that a posted user name stays with
 * the session while a password never comes back. Pages' SetUp starts the server through
 * TServerTest and one session on mClient, so each test begins with a cookie already set. The
 * helpers in the anonymous namespace build the exact markup the tests search for. Paths in another
 * letter case are expected to reach the same pages, and /$/page to render the form of the last
 * page visited.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <optional>

#include <gtest/gtest.h>

namespace
{
// One menu entry: the address its link points to and the text it shows.
struct TMenuItem
{
  const char* mTarget;
  const char* mText;
};

// The entries ExpectPageFrame checks on every page, each either as a link or, for the current
// page, as a marked item without an address.
const TMenuItem PageItems[] = {
  {"/page/TAbout", "Quorlane"},
  {"/page/TMainPage", "主页"},
  {"/page/TChangePwd", "密码更改"},
};

// Counts non-overlapping occurrences, since each search restarts after the previous match: "aa" in
// "aaaa" counts 2.
std::size_t CountOf(const std::string& aText, const std::string& aPart)
{
  std::size_t count = 0;
  for (std::size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + aPart.size()))
    ++count;
  return count;
}

// The page layout every form shares: document head, menu bar and menu.
void ExpectPageFrame(const std::string& aBody, const char* aCurrentText)
{
  // rfind starting at position 0 can only match at the start, so this checks that the body begins
  // with the doctype.
  EXPECT_EQ(aBody.rfind("<!DOCTYPE HTML>", 0), 0u) << aBody.substr(0, 40);
  EXPECT_TRUE(Contains(aBody, "<title></title>"));
  EXPECT_TRUE(Contains(aBody, "href=\"/css/app.css\""));
  EXPECT_TRUE(Contains(aBody, "var GOnResizetimeout=1000;"));

  const std::string menuBarStart = "<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 1200px; height: 36px; \">";
  const std::size_t menuBar = aBody.find(menuBarStart);
  ASSERT_NE(menuBar, std::string::npos) << aBody;
  // The first closing div after the bar's opening tag ends the menu, and the menu text is
  // everything in between.
  const std::size_t menuBarEnd = aBody.find("</div>", menuBar);
  ASSERT_NE(menuBarEnd, std::string::npos);
  // The bar's content must end with CRLF right before its closing tag; menuBarEnd lies past the
  // long opening tag, so subtracting 2 stays inside the body.
  EXPECT_EQ(aBody.substr(menuBarEnd - 2, 8), "\r\n</div>");
  const std::string menu = aBody.substr(menuBar, menuBarEnd - menuBar);

  for (const TMenuItem& item : PageItems)
  {
    const std::string link = std::string("<li><a href=\"") + item.mTarget + "\">" + item.mText + "</a></li>";
    const std::string current = std::string("<li><a class=\"current\">") + item.mText + "</a></li>";
    // Items are matched by their text, so with aCurrentText null every item must appear as a plain
    // link.
    const bool isCurrent = aCurrentText != nullptr && std::string(aCurrentText) == item.mText;
    EXPECT_EQ(Contains(menu, link), !isCurrent) << item.mTarget;
    EXPECT_EQ(Contains(menu, current), isCurrent) << item.mTarget;
  }
  // Rules out a second item also being marked current: exactly one marker when a current page is
  // given, none otherwise.
  EXPECT_EQ(CountOf(menu, "class=\"current\""), aCurrentText == nullptr ? 0u : 1u);
  // The TBye entry is expected as a link on every page, so it is checked apart from PageItems.
  EXPECT_TRUE(Contains(menu, "<li><a href=\"/page/TBye\">退出</a></li>"));
}

// The absolutely positioned label markup that pages show their text in, with aText inserted
// verbatim.
std::string LabelOf(const char* aText)
{
  return std::string("<span id=\"IWLABEL1\" class=\"iwLabel\" style=\"position:absolute;left:264px;top:248px;"
                     "font-size:40px;\">")
    + aText + "</span>";
}
} // namespace

class Pages : public TServerTest
{
protected:
  // Googletest skips the test body when SetUp records a fatal failure, so mClient is only built
  // once the server is up. StartSession gives the client its cookie before any request of the
  // test.
  void SetUp() override
  {
    TServerTest::SetUp();
    if (!HasFatalFailure())
      mClient.emplace(Port());
    if (mClient)
      mClient->StartSession();
  }

  // Optional because the client needs Port(), which is only usable after the base SetUp has
  // succeeded.
  std::optional<THttpClient> mClient;
};

TEST_F(Pages, EachPageShowsItsMenuStateAndContent)
{
  struct TRow
  {
    const char* mTarget;
    const char* mCurrent; // null: no item is current
    const char* mLabel; // null: no centred label
    bool mHasInputs;
  };
  // The mixed-case rows expect exactly what their canonical paths give.
  const TRow rows[] = {
    {"/page/TMainPage", "主页", "主页", false},
    {"/page/TAbout", "Quorlane", "contact@quorlane.example", false},
    {"/page/TChangePwd", "密码更改", "密码更改", false},
    {"/page/TLogin", nullptr, nullptr, true},
    {"/PAGE/tabout", "Quorlane", "contact@quorlane.example", false},
    {"/Page/tMainPage", "主页", "主页", false},
    {"/page/tlogin", nullptr, nullptr, true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mTarget);
    const THttpResponse response = mClient->Get(row.mTarget);
    ASSERT_EQ(response.mStatus, 200);
    EXPECT_EQ(response.Header("Content-Type"), Expected::HtmlUtf8);
    EXPECT_EQ(response.Header("X-UA-Compatible"), "IE=EDGE");
    // The session already exists from SetUp, so viewing a page must not set a new cookie.
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
    ExpectPageFrame(response.mBody, row.mCurrent);
    if (row.mLabel != nullptr)
    {
      EXPECT_TRUE(Contains(response.mBody, LabelOf(row.mLabel))) << response.mBody;
    }
    // Only the login page is expected to carry input elements.
    EXPECT_EQ(Contains(response.mBody, "<input"), row.mHasInputs);
  }
}

TEST_F(Pages, LoginPageHasUserPasswordAndTwoButtons)
{
  const THttpResponse response = mClient->Get("/page/TLogin");
  ASSERT_EQ(response.mStatus, 200);
  const std::string& body = response.mBody;
  EXPECT_TRUE(Contains(body, "<input type=\"text\" id=\"EDTID\" name=\"edtID\" value=\"\"")) << body;
  EXPECT_TRUE(Contains(body, "<input type=\"password\" id=\"EDTPWD\" name=\"edtPwd\" value=\"\"")) << body;
  EXPECT_EQ(CountOf(body, "<input type=\"button\""), 2u);
  EXPECT_TRUE(Contains(body, "value=\"确定\""));
  EXPECT_TRUE(Contains(body, "value=\"取消\""));
}

TEST_F(Pages, PostedUserNameStaysWithTheSessionButPasswordIsNeverEchoed)
{
  struct TRow
  {
    const char* mForm;
    const char* mShownValue;
  };
  // Each encoded form paired with the value the page must show: + becomes a space, percent-encoded
  // UTF-8 is decoded, and quote, less-than and ampersand come back as HTML entities inside the
  // attribute.
  const TRow rows[] = {
    {"edtID=alice&edtPwd=s3cret", "alice"},
    {"edtID=bob+smith&edtPwd=s3cret", "bob smith"},
    {"edtID=%E5%BC%A0%E4%B8%89&edtPwd=s3cret", "张三"},
    {"edtID=a%22b%3Cc%26d&edtPwd=s3cret", "a&quot;b&lt;c&amp;d"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mForm);
    const THttpResponse posted = mClient->PostForm("/page/TLogin", row.mForm);
    EXPECT_EQ(posted.mStatus, 200);
    // The password must appear neither in the reply to the post nor, below, in any later view.
    EXPECT_FALSE(Contains(posted.mBody, "s3cret"));

    // Another page in between: the login page object lives on in the session.
    ASSERT_EQ(mClient->Get("/page/TAbout").mStatus, 200);
    const THttpResponse login = mClient->Get("/page/TLogin");
    ASSERT_EQ(login.mStatus, 200);
    EXPECT_TRUE(Contains(login.mBody, std::string("name=\"edtID\" value=\"") + row.mShownValue + "\"")) << login.mBody;
    // The password field is rendered empty even after a password was posted.
    EXPECT_TRUE(Contains(login.mBody, "name=\"edtPwd\" value=\"\""));
    EXPECT_FALSE(Contains(login.mBody, "s3cret"));
  }

  // A second session has its own login page with an empty user name.
  THttpClient other(Port());
  other.StartSession();
  const THttpResponse otherLogin = other.Get("/page/TLogin");
  ASSERT_EQ(otherLogin.mStatus, 200);
  EXPECT_TRUE(Contains(otherLogin.mBody, "name=\"edtID\" value=\"\"")) << otherLogin.mBody;
}

TEST_F(Pages, FrameworkPageAddressShowsTheLastVisitedPage)
{
  // The address visited, and the page's own address in the form it shows.
  const std::pair<const char*, const char*> visits[] = {
    {"/page/TAbout", "/page/TAbout"},
    {"/page/TLogin", "/page/TLogin"},
    {"/page/TChangePwd", "/page/TChangePwd"},
    {"/PAGE/tmainpage", "/page/TMainPage"},
  };
  // Before any page is visited, a new session renders the main page.
  EXPECT_TRUE(Contains(mClient->Get("/$/page").mBody, "action=\"/page/TMainPage\"")) << "a new session shows the main page";
  for (const auto& [visit, form] : visits)
  {
    SCOPED_TRACE(visit);
    // Each visit changes which page /$/page renders. The last visit uses mixed case and must still
    // show the canonical address in the form's action.
    ASSERT_EQ(mClient->Get(visit).mStatus, 200);
    const THttpResponse active = mClient->Get("/$/page");
    EXPECT_EQ(active.mStatus, 200);
    EXPECT_TRUE(Contains(active.mBody, std::string("<form id=\"SubmitForm\" name=\"SubmitForm\" method=\"post\" action=\"")
      + form + "\">")) << active.mBody;
  }
}
