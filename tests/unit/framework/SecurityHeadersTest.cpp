#include "http/SecurityPolicy.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "dispatch/Dispatcher.h"
#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "http/FixedDocument.h"
#include "pages/AppForm.h"
#include "session/Application.h"
#include "session/SessionDirectory.h"
#include "session/SessionTable.h"
#include "unit/TestCaches.h"
#include "unit/framework/ParkingDriver.h"
#include "unit/framework/PlainPage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace http = boost::beast::http;

namespace
{
// The default policy around the script hashes it names.
std::string DefaultPolicy(const std::string& aScriptSources)
{
  return "default-src 'self'; script-src 'self'" + (aScriptSources.empty() ? "" : " " + aScriptSources) +
         "; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

// The inline scripts of a document, found with a pattern of their own (not
// the framework's scanner), hashed as a browser hashes them.
std::string HashesFromBytes(const std::string& aHtml, std::size_t& aCount)
{
  static const std::regex script("<script([^>]*)>([\\s\\S]*?)</script>", std::regex::icase);
  std::string sources;
  aCount = 0;
  for (auto it = std::sregex_iterator(aHtml.begin(), aHtml.end(), script); it != std::sregex_iterator(); ++it)
  {
    if ((*it)[1].str().find("src=") != std::string::npos)
      continue;
    sources += sources.empty() ? "" : " ";
    sources += ScriptHashSource((*it)[2].str());
    ++aCount;
  }
  return sources;
}

class TThrowingHandler : public TContentBase
{
public:
  TThrowingHandler() { mFileMustExist = false; }
  bool Execute(THttpRequest&, THttpReply&, const std::string&, TIWApplication&, const TStrings&) override
  {
    throw std::runtime_error("It \"broke\" </script>");
  }
};

// Answers with a fixed document of two scripts, one of them external.
class TFixedHandler : public TContentBase
{
public:
  TFixedHandler() { mFileMustExist = false; }
  bool Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication& aSession,
               const TStrings&) override
  {
    static const TFixedDocument document(
        "<html><head><script>window.location.replace(\"/page/TLogin\");</script>"
        "<script src=\"/x.js\"></script><SCRIPT type=\"text/javascript\">\nvar a = 1;\n</SCRIPT></head></html>");
    document.WriteTo(aReply, aSession.Services().contentSecurityPolicy);
    return true;
  }
};

// A handler that may start its session after the start page: the start
// page then carries the way back in its script.
class TComeBackHandler : public TContentBase
{
public:
  TComeBackHandler()
  {
    mFileMustExist = false;
    mCanStartSession = true;
    mRequiresSessionStart = true;
  }
  bool Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication&, const TStrings&) override
  {
    aReply.SetContentType("text/plain; charset=UTF-8");
    aReply.SetBody("back");
    return true;
  }
};

class SecurityHeaders : public ::testing::Test
{
protected:
  SecurityHeaders()
      : mServices(mDesigns), mSessions([] { return TMillis(0); }, {60'000, 600'000}, mServices),
        mWebRoot(std::filesystem::temp_directory_path() / "no-web-root", [] { return TMillis(0); }, KeepCaches())
  {
    mServices.pages.mainForm = &TPlainPage::StaticClassInfo();
    mServices.keepRenderedPages = KeepCaches();
    mHandlers.Insert("/boom", "", std::make_unique<TThrowingHandler>());
    mHandlers.Insert("/fixed", "", std::make_unique<TFixedHandler>());
    mHandlers.Insert("/back", "", std::make_unique<TComeBackHandler>());
    Build({});
  }

  void Build(TDispatcherSettings aSettings)
  {
    aSettings.keepCompressedBodies = KeepCaches();
    aSettings.errorLog = &mErrorLog;
    mDispatcher.emplace(std::move(aSettings), mHandlers, mSessions, mDirectory, mWebRoot);
  }

  THttpReply Get(const std::string& aTarget, const std::string& aCookie = {}, const std::string& aHost = {})
  {
    THttpRequest::TMessage message{http::verb::get, aTarget, 11};
    if (!aCookie.empty())
      message.set(http::field::cookie, "IW_MyApp=" + aCookie);
    if (!aHost.empty())
      message.set(http::field::host, aHost);
    THttpRequest request(std::move(message));
    THttpReply reply;
    TParkingDriver::Make()->Run(*mDispatcher, request, reply);
    return reply;
  }

  std::string StartSession()
  {
    const std::string cookie(Get("/").HeaderValue("Set-Cookie"));
    const auto start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }

  std::ostringstream mErrors;
  TErrorLog mErrorLog{mErrors};
  TDesigns mDesigns;
  TSessionServices mServices;
  THandlers mHandlers;
  TSessionTable mSessions;
  TSessionDirectory mDirectory{mSessions, nullptr, {}, nullptr, nullptr, &mErrorLog};
  TWebRoot mWebRoot;
  std::optional<TDispatcher> mDispatcher;
};
} // namespace

TEST(ScriptHashSource, IsTheBase64OfTheScriptsSha256)
{
  const std::pair<const char*, const char*> cases[] = {
    {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
    // A script whose hash is widely published: a check from outside this code.
    {"alert('Hello, world.');", "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='"},
  };
  for (const auto& [script, source] : cases)
  {
    SCOPED_TRACE(script);
    EXPECT_EQ(ScriptHashSource(script), source);
  }
}

TEST(InlineScripts, FindsTheTextOfScriptsWithoutSource)
{
  struct TRow
  {
    const char* html;
    std::vector<std::string_view> scripts;
  };
  const TRow rows[] = {
    {"<script>a()</script>", {"a()"}},
    {"<SCRIPT type=\"text/javascript\">\nb\n</Script >", {"\nb\n"}},
    {"<script src=\"/iw.js\"></script><script>c</script>", {"c"}},
    {"<script type=x SRC = '/iw.js'></script>", {}},
    {"<script data-src=\"x\">d</script>", {"d"}},  // another attribute that ends in "src"
    {"<scripts>e</scripts><script>f</script>", {"f"}},
    {"<script></script>", {""}},
    {"<script>g", {}},  // no end tag
    {"<p>no script</p>", {}},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.html);
    EXPECT_EQ(InlineScripts(row.html), row.scripts);
  }
}

TEST(ContentSecurityPolicy, ReplacementTakesTheHashesInItsScriptSrcOnly)
{
  const std::string hashes = "'sha256-AAAA' 'sha256-BBBB'";
  const std::pair<const char*, const char*> cases[] = {
    {"", "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"default-src 'self' https://cdn.example.org; script-src 'self' https://cdn.example.org; img-src *",
     "default-src 'self' https://cdn.example.org; script-src 'self' https://cdn.example.org 'sha256-AAAA' "
     "'sha256-BBBB'; img-src *"},
    {"  object-src 'none' ;SCRIPT-SRC 'self'  ", "object-src 'none' ;SCRIPT-SRC 'self' 'sha256-AAAA' 'sha256-BBBB'"},
    {"script-src 'self';", "script-src 'self' 'sha256-AAAA' 'sha256-BBBB';"},
    // No script-src: sent as written.
    {"default-src https:", "default-src https:"},
    {"x-script-src 'self'", "x-script-src 'self'"},
    {"script-src-elem 'self'", "script-src-elem 'self'"},
    // A hash would switch 'unsafe-inline' off.
    {"script-src 'self' 'UNSAFE-INLINE'; img-src *", "script-src 'self' 'UNSAFE-INLINE'; img-src *"},
  };
  for (const auto& [replacement, expected] : cases)
  {
    SCOPED_TRACE(replacement);
    const TContentSecurityPolicy policy(replacement);
    EXPECT_EQ(policy.For(hashes), expected);
    EXPECT_EQ(policy.For(""), policy.WithoutScripts());
  }
  EXPECT_EQ(TContentSecurityPolicy().WithoutScripts(), DefaultPolicy(""));
}

TEST(ContentSecurityPolicy, CheckRefusesWhatCannotBeAHeaderValue)
{
  const std::pair<std::string, bool> cases[] = {
    {"default-src 'self'", true},
    {"default-src 'self'; script-src 'self' https://a.example", true},
    {";", false},
    {" ; ;", false},
    {std::string("default-src \x01'self'"), false},
    {"default-src 'self'\tscript-src", false},
    {"img-src https://bücher.example", false},
  };
  for (const auto& [policy, valid] : cases)
  {
    SCOPED_TRACE(policy);
    EXPECT_EQ(!CheckPolicy(policy).has_value(), valid);
  }
}

// Every kind of document the framework writes: its policy names exactly
// the hashes of its inline scripts, as recomputed from the bytes sent, and
// it carries no inline event handler (which no hash would allow).
TEST_F(SecurityHeaders, EachDocumentsPolicyAllowsExactlyItsInlineScripts)
{
  const std::string cookie = StartSession();
  ASSERT_FALSE(cookie.empty());
  struct TRow
  {
    const char* what;
    std::string target;
    std::string cookie;
    int status;
    std::size_t scripts;
  };
  const TRow rows[] = {
    {"start page", "/", "", 200, 1},
    {"start page with the way back", "/back?x=%3C/script%3E", "", 200, 1},
    {"page", "/$/page", cookie, 200, 1},
    {"kept page, shown again", "/$/page", cookie, 200, 1},
    {"exception's alert over the page", "/boom", cookie, 200, 1},
    {"fixed document", "/fixed", cookie, 200, 2},
    {"session ended", "/$/page", "AAAAAAAAAAAAAAAAAAAAAA", 500, 0},
    {"not found", "/$/nothing", "", 404, 0},
    {"redirect", "/", cookie, 302, 0},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.what);
    const THttpReply reply = Get(row.target, row.cookie);
    ASSERT_EQ(reply.Status(), row.status);
    const std::string body(reply.Body());
    std::size_t count = 0;
    const std::string hashes = HashesFromBytes(body, count);
    EXPECT_EQ(count, row.scripts) << body;
    EXPECT_EQ(reply.HeaderValue("Content-Security-Policy"), DefaultPolicy(hashes)) << body;
    EXPECT_EQ(reply.HeaderValue("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.HeaderValue("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_FALSE(std::regex_search(body, std::regex("<[^>]*\\son[a-z]+\\s*=", std::regex::icase))) << body;
  }
  EXPECT_NE(Get("/boom", cookie).Body().find("IW.alert("), std::string_view::npos) << "the alert row has its alert";
}

TEST_F(SecurityHeaders, AKeptPagesPolicyFollowsItsDocument)
{
  TIWApplication session(NewSessionKey(), 0, 60'000, mServices);
  TCurrentSessionGuard current(&session);
  std::unique_ptr<TIWAppForm> page = TIWAppForm::Create(TPlainPage::StaticClassInfo(), mDesigns);
  page->SetLockOnSubmit(true);
  for (const bool lockOnSubmit : {true, false})
  {
    SCOPED_TRACE(lockOnSubmit);
    page->SetLockOnSubmit(lockOnSubmit);
    const std::shared_ptr<const std::string> document = page->CachedRender(session);
    ASSERT_TRUE(page->KeptPolicy());
    std::size_t count = 0;
    EXPECT_EQ(*page->KeptPolicy(), DefaultPolicy(HashesFromBytes(*document, count)));
    EXPECT_EQ(count, 1u);
  }
}

TEST_F(SecurityHeaders, AReplacedPolicyReachesPagesAndOtherAnswers)
{
  TDispatcherSettings settings;
  settings.contentSecurityPolicy = TContentSecurityPolicy("default-src 'self' https://cdn.example.org");
  Build(std::move(settings));
  mServices.contentSecurityPolicy = TContentSecurityPolicy("default-src 'self' https://cdn.example.org");
  const std::string cookie = StartSession();
  for (const char* target : {"/", "/$/page", "/$/nothing"})
  {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target, target == std::string("/") ? "" : cookie).HeaderValue("Content-Security-Policy"),
              "default-src 'self' https://cdn.example.org");
  }
}

TEST_F(SecurityHeaders, NonHtmlAnswersCarryNosniffOnly)
{
  THttpReply reply = Get("/$/iw.js");
  ASSERT_EQ(reply.Status(), 200);
  EXPECT_EQ(reply.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.HeaderValue("Content-Security-Policy"), "");
  EXPECT_EQ(reply.HeaderValue("Referrer-Policy"), "");
}

// The framework's own pages: the application's words, language and style
// sheet, every text escaped, and a link that leads somewhere that works.
TEST_F(SecurityHeaders, FrameworkPagesSpeakTheApplicationsLanguage)
{
  TDispatcherSettings settings;
  settings.pageTexts.language = "zh-CN";
  settings.pageTexts.startAgain = "返回首页";
  settings.pageTexts.sessionEnded = {"会话已结束", "请<重新>开始。"};
  settings.pageTexts.httpsOnly = {"仅限 HTTPS", "请使用 https:// 地址。"};
  settings.styleSheetUrl = "/css/app.css";
  settings.plainRequests = TPlainRequests::Block;
  settings.sslPort = 8443;
  Build(std::move(settings));

  struct TRow
  {
    const char* what;
    std::string host;
    const char* cookie;
    int status;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  };
  const TRow rows[] = {
    {"https only", "example.org:8080", "", 403,
     {"<html lang=\"zh-CN\">", "<title>仅限 HTTPS</title>", "<h1>仅限 HTTPS</h1>",
      "<a href=\"https://example.org:8443/\">返回首页</a>",
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/app.css\">", "class=\"iwNotice\""},
     {"href=\"/\""}},
    {"https only, an IPv6 host", "[::1]:8080", "", 403, {"<a href=\"https://[::1]:8443/\">"}, {"href=\"/\""}},
    // No host to name: no link at all, rather than one that is blocked.
    {"https only, no host", "", "", 403, {"<title>仅限 HTTPS</title>"}, {"<a "}},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.what);
    const THttpReply reply = Get("/", row.cookie, row.host);
    EXPECT_EQ(reply.Status(), row.status);
    const std::string body(reply.Body());
    for (const std::string& part : row.parts)
      EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    for (const std::string& part : row.absent)
      EXPECT_EQ(body.find(part), std::string::npos) << part << "\n" << body;
  }

  TDispatcherSettings accepting;
  accepting.pageTexts.sessionEnded = {"会话已结束", "请<重新>开始。"};
  accepting.pageTexts.startAgain = "返回首页";
  Build(std::move(accepting));
  const std::string ended(Get("/$/page", "AAAAAAAAAAAAAAAAAAAAAA").Body());
  EXPECT_NE(ended.find("<p>请&lt;重新&gt;开始。</p><p><a href=\"/\">返回首页</a></p>"), std::string::npos) << ended;
  EXPECT_NE(ended.find("<html lang=\"en\">"), std::string::npos) << "the default language" << ended;
}
