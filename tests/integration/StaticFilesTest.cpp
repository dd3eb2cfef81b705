#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace
{
std::string ReadFile(const std::filesystem::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  EXPECT_TRUE(in.good()) << aPath;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

using StaticFiles = TServerTest;

TEST_F(StaticFiles, AreServedFromTheWebRootWithoutSession)
{
  struct TRow
  {
    const char* mTarget;
    const char* mFile;
    const char* mContentType;
  };
  const TRow rows[] = {
    {"/css/app.css", "css/app.css", "text/css; charset=UTF-8"},
    {"/images/logo.png", "images/logo.png", "image/png"},
    {"/images/404.jpg", "images/404.jpg", "image/jpeg"},
    {"/favicon.ico", "favicon.ico", "image/x-icon"},
    {"//css//app.css", "css/app.css", "text/css; charset=UTF-8"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mTarget);
    THttpClient client(Port());
    const THttpResponse response = client.Get(row.mTarget);
    EXPECT_EQ(response.mStatus, 200);
    EXPECT_EQ(response.Header("Content-Type"), row.mContentType);
    EXPECT_EQ(response.DecodedBody(), ReadFile(mServer->WwwRoot() / row.mFile));
    EXPECT_TRUE(response.HasHeader("Last-Modified"));
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
    EXPECT_FALSE(response.HasHeader("X-UA-Compatible"));
  }
}

TEST_F(StaticFiles, ExtensionsAreRecognisedInAnyLetterCase)
{
  struct TRow
  {
    const char* mFile;
    const char* mContent;
  };
  const TRow rows[] = {
    {"docs/Notes.TXT", "plain notes"},
    {"docs/feed.Xml", "<rss></rss>"},
    {"docs/Manual.PDF", "%PDF-1.4"},
    {"scripts/App.Js", "var quorlane = 1;"},
  };
  std::filesystem::create_directories(mServer->WwwRoot() / "docs");
  std::filesystem::create_directories(mServer->WwwRoot() / "scripts");
  for (const TRow& row : rows)
    std::ofstream(mServer->WwwRoot() / row.mFile, std::ios::binary) << row.mContent;
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mFile);
    const THttpResponse response = THttpClient(Port()).Get(std::string("/") + row.mFile);
    EXPECT_EQ(response.mStatus, 200);
    EXPECT_EQ(response.DecodedBody(), row.mContent);
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
  }
}

TEST_F(StaticFiles, ConditionalGetIsNotModifiedAtTheFilesOwnDateAndIgnoresDatesThatProveNothing)
{
  THttpClient client(Port());
  const THttpResponse first = client.Get("/images/logo.png");
  ASSERT_EQ(first.mStatus, 200);
  const std::string lastModified = first.Header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  struct TRow
  {
    std::string mIfModifiedSince;
    int mStatus;
  };
  const TRow rows[] = {
    {lastModified, 304},
    {"Thu, 01 Jan 1998 00:00:00 GMT", 200},
    // A date in the future or outside what a clock can hold proves nothing.
    {"Fri, 01 Jan 2100 00:00:00 GMT", 200},
    {"Sat, 01 Jan 1600 00:00:00 GMT", 200},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 200},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mIfModifiedSince);
    const THttpResponse response = client.Get("/images/logo.png", {{"If-Modified-Since", row.mIfModifiedSince}});
    EXPECT_EQ(response.mStatus, row.mStatus);
    EXPECT_EQ(response.mBody.empty(), row.mStatus == 304);
    EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
  }
}

TEST_F(StaticFiles, HeadGivesLengthButNoBody)
{
  // HEAD and GET on one connection: a body after HEAD would garble the GET reply.
  const std::string css = ReadFile(mServer->WwwRoot() / "css/app.css");
  TConnection connection(Port());
  ASSERT_TRUE(connection.Send("HEAD /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                              "GET /images/logo.png HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::optional<THttpResponse> head = connection.ReadResponse(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->mStatus, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(css.size()));
  EXPECT_EQ(head->Header("Content-Type"), "text/css; charset=UTF-8");
  const std::optional<THttpResponse> get = connection.ReadResponse();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->mStatus, 200);
  EXPECT_EQ(get->mBody, ReadFile(mServer->WwwRoot() / "images/logo.png"));
}

// A missing static file without a cookie is a plain 404 only where no handler
// takes its path; under a handler it is an ordinary cookieless request, which
// starts a session (and the start sequence leads to the main page).
TEST_F(StaticFiles, FileLargerThanWhatIsKeptInMemoryIsSentWhole)
{
  // 3 MiB of varied bytes, so a piece sent twice or out of order shows.
  std::string content;
  for (std::uint32_t i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i)
    content += std::to_string(i * 2654435761u) + ',';
  std::ofstream(mServer->WwwRoot() / "big.txt", std::ios::binary) << content;

  TConnection connection(Port());
  ASSERT_TRUE(connection.Send("HEAD /big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                              "GET /big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"
                              "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::optional<THttpResponse> head = connection.ReadResponse(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
  const std::optional<THttpResponse> get = connection.ReadResponse();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->mStatus, 200);
  EXPECT_EQ(get->Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_FALSE(get->HasHeader("Content-Encoding")) << "a file sent from disk goes as it is";
  EXPECT_TRUE(get->mBody == content) << "the body differs from the file";
  // The connection is still in step: the next reply is whole.
  const std::optional<THttpResponse> next = connection.ReadResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->mBody, ReadFile(mServer->WwwRoot() / "css/app.css"));
}

TEST_F(StaticFiles, MissingFileWithoutSessionIsNotFoundUnlessAHandlerTakesItsPath)
{
  const std::pair<const char*, bool> cases[] = {
    {"/css/missing.css", false},
    {"/images/nope.png", false},
    {"/a/b.png", false},
    {"/images/sub/x.JPG", false},
    // Under the not-found handler ("/") and the page handler ("/page/").
    {"/missing.png", true},
    {"/x.css", true},
    {"/page/missing.css", true},
  };
  for (const auto& [target, startsSession] : cases)
  {
    SCOPED_TRACE(target);
    const THttpResponse response = THttpClient(Port()).Get(target);
    EXPECT_EQ(response.HasHeader("Set-Cookie"), startsSession);
    if (startsSession)
    {
      EXPECT_EQ(response.mStatus, 200);
      EXPECT_EQ(response.Header("Content-Type"), Expected::HtmlUtf8);
      EXPECT_NE(response.mBody.find("/$/start"), std::string::npos);
    }
    else
    {
      EXPECT_EQ(response.mStatus, 404);
      EXPECT_EQ(response.Header("Content-Type"), "text/html");
    }
  }
}

TEST_F(StaticFiles, MissingFileInLiveSessionFallsThroughToTheHandlers)
{
  // A missing file under the page handler: the login redirect, session kept.
  THttpClient client(Port());
  client.StartSession();
  const THttpResponse underPages = client.Get("/page/missing.css");
  EXPECT_EQ(underPages.mStatus, 404);
  EXPECT_EQ(underPages.Header("Content-Type"), "text/html");
  EXPECT_EQ(underPages.mBody, Expected::LoginRedirectDocument);
  EXPECT_FALSE(underPages.HasHeader("Set-Cookie"));
  EXPECT_EQ(client.Get("/$/page").mStatus, 200);

  // A missing file at the top: the not-found document, and the session ends.
  const std::string cookie = client.Cookie();
  const THttpResponse atTop = client.Get("/missing.png");
  EXPECT_EQ(atTop.mStatus, 404);
  EXPECT_EQ(atTop.Header("Content-Type"), "text/html");
  EXPECT_EQ(atTop.mBody, Expected::NotFoundDocument);
  EXPECT_EQ(atTop.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
  client.SetCookie(cookie);
  EXPECT_EQ(client.Get("/$/page").mStatus, 500);
}

TEST_F(StaticFiles, LiveSessionIsLeftAloneByStaticRequests)
{
  THttpClient client(Port());
  client.StartSession();
  const THttpResponse response = client.Get("/css/app.css");
  EXPECT_EQ(response.mStatus, 200);
  EXPECT_FALSE(response.HasHeader("Set-Cookie"));
  EXPECT_EQ(client.Get("/$/page").mStatus, 200);
}

using FrameworkFiles = TServerTest;

TEST_F(FrameworkFiles, AreServedWithoutSession)
{
  struct TRow
  {
    const char* mTarget;
    int mStatus;
    const char* mContentType; // null for a 404: neither type nor content checked
    const char* mContains;
  };
  const TRow rows[] = {
    {"/$/iw.js", 200, "text/javascript; charset=UTF-8", "IW.start"},
    {"/$/iw.css", 200, "text/css; charset=UTF-8", "IW_LOCK"},
    {"/$/loading.svg", 200, "image/svg+xml", "<svg"},
    {"/$/x", 404, nullptr, nullptr},
    {"/$/iw.js.map", 404, nullptr, nullptr},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mTarget);
    const THttpResponse response = THttpClient(Port()).Get(row.mTarget);
    EXPECT_EQ(response.mStatus, row.mStatus);
    if (row.mContentType != nullptr)
    {
      EXPECT_EQ(response.Header("Content-Type"), row.mContentType);
      EXPECT_NE(response.DecodedBody().find(row.mContains), std::string::npos);
    }
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
  }
}

TEST_F(FrameworkFiles, UnchangedFileIsNotSentAgain)
{
  THttpClient client(Port());
  const THttpResponse first = client.Get("/$/iw.js");
  const std::string etag = first.Header("ETag");
  ASSERT_FALSE(etag.empty());
  const THttpResponse again = client.Get("/$/iw.js", {{"If-None-Match", etag}});
  EXPECT_EQ(again.mStatus, 304);
  EXPECT_TRUE(again.mBody.empty());
  EXPECT_EQ(client.Get("/$/iw.js", {{"If-None-Match", "\"other\""}}).mStatus, 200);
  EXPECT_NE(etag, client.Get("/$/iw.css").Header("ETag"));
}
