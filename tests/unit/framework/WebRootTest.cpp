#include "handlers/WebRoot.h"

#include "http/HttpReply.h"
#include "http/HttpRequest.h"

#include "http/HttpDate.h"
#include "unit/TestCaches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
namespace http = boost::beast::http;

TEST(WebRoot, MapsRequestPathsAndRefusesThoseThatLeave)
{
  const std::pair<std::string, std::optional<std::string>> cases[] = {
    {"/page/TBye", "page/TBye"},
    {"/css/app.css", "css/app.css"},
    {"/", "index.iwp"},
    {"/page/", "page/index.iwp"},
    {"/a..b/c", "a..b/c"},          // dots inside a name are fine
    {"/..", std::nullopt},
    {"/../port.ini", std::nullopt},
    {"/css/../../port.ini", std::nullopt},
    {"/css/./app.css", std::nullopt},
    {"/css/..", std::nullopt},
    {"/page\\TAbout", std::nullopt},
    {std::string("/a\0b", 4), std::nullopt},
    {"relative", std::nullopt},
  };
  for (const auto& [path, mapped] : cases)
  {
    SCOPED_TRACE(path);
    EXPECT_EQ(TWebRoot::MapRequestPath(path), mapped);
  }
}

TEST(WebRoot, StaticExtensionsIgnoreCase)
{
  const std::pair<const char*, bool> cases[] = {
    {"/css/app.css", true}, {"/images/LOGO.PNG", true}, {"/a.JpE", true}, {"/x.gzip", true},
    {"/x.txt", true},       {"/x.html", false},         {"/x.htm", false}, {"/x.exe", false},
    {"/x.tmp", false},      {"/page/TAbout", false},    {"/css.d/x", false},
  };
  for (const auto& [path, isStatic] : cases)
  {
    SCOPED_TRACE(path);
    EXPECT_EQ(TWebRoot::IsStaticPath(path), isStatic);
  }
}

class WebRootFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mBase = fs::temp_directory_path() / ("webroot-test-" + std::to_string(::getpid()));
    fs::remove_all(mBase);
    fs::create_directories(mBase / "wwwroot" / "css");
    std::ofstream(mBase / "wwwroot" / "css" / "app.css") << "body{}";
    std::ofstream(mBase / "secret.txt") << "secret";
    fs::create_symlink(mBase / "secret.txt", mBase / "wwwroot" / "leak.txt");
  }
  void TearDown() override { fs::remove_all(mBase); }

  TWebRoot Root()
  {
    return TWebRoot(mBase / "wwwroot", [this] { return mNow; }, KeepCaches());
  }

  THttpRequest Get(const char* aTarget, const char* aSince = nullptr)
  {
    THttpRequest::TMessage message{http::verb::get, aTarget, 11};
    if (aSince)
      message.set(http::field::if_modified_since, aSince);
    return THttpRequest(std::move(message));
  }

  fs::path mBase;
  TMillis mNow = 1'000'000;
};

TEST_F(WebRootFiles, ServesFilesWithTypeAndLastModified)
{
  TWebRoot root = Root();
  THttpReply reply;
  ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css"), reply));
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_EQ(reply.Body(), "body{}");
  EXPECT_EQ(reply.ContentType(), "text/css; charset=UTF-8");
  EXPECT_TRUE(ParseHttpDate(reply.HeaderValue("Last-Modified")).has_value());
}

TEST_F(WebRootFiles, AnswersIfModifiedSinceInWholeSeconds)
{
  // The file's time with nanoseconds, as file systems keep it: the header
  // carries whole seconds, so the same second counts as not modified.
  const auto modified = std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000));
  fs::last_write_time(mBase / "wwwroot" / "css" / "app.css",
                      std::chrono::file_clock::from_sys(modified + std::chrono::milliseconds(700)));
  const std::string same = HttpDate(modified);
  const std::pair<std::string, int> cases[] = {
    {same, 304},
    {HttpDate(modified + std::chrono::seconds(1)), 304},
    {HttpDate(modified - std::chrono::seconds(1)), 200},
    {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
    {"Fri, 01 Jan 9999 00:00:00 GMT", 200},  // in the future: proves nothing
    {"Sat, 01 Jan 1600 00:00:00 GMT", 200},  // far outside what a clock converts
    {"Mon, 01 Jan 0000 00:00:00 GMT", 200},
    {"yesterday", 200},
    {same.substr(0, 20), 200},
  };
  TWebRoot root = Root();
  for (const auto& [since, status] : cases)
  {
    SCOPED_TRACE(since);
    THttpReply reply;
    ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css", since.c_str()), reply));
    EXPECT_EQ(reply.Status(), status);
    EXPECT_EQ(reply.Body(), status == 304 ? "" : "body{}");
    EXPECT_EQ(reply.HeaderValue("Last-Modified"), same);
  }
}

TEST_F(WebRootFiles, NeverReadsOutsideTheFolder)
{
  TWebRoot root = Root();
  const std::string outside[] = {
    root.Pathname("leak.txt"),           // a symbolic link that points outside
    root.Pathname("../secret.txt"),
    root.Pathname("css"),                // a folder: no listing
    root.Pathname("missing.css"),
  };
  for (const std::string& pathname : outside)
  {
    SCOPED_TRACE(pathname);
    THttpReply reply;
    EXPECT_FALSE(root.ServeFile(pathname, Get("/x"), reply));
    EXPECT_FALSE(root.FileExists(pathname));
    EXPECT_TRUE(reply.Body().empty());
  }
}

TEST_F(WebRootFiles, ChangedFileIsServedAnewOnceItIsLookedAtAgain)
{
  TWebRoot root = Root();
  auto serve = [&] {
    THttpReply reply;
    return root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css"), reply) ? std::string(reply.Body()) : "(missing)";
  };
  EXPECT_EQ(serve(), "body{}");

  std::ofstream(mBase / "wwwroot" / "css" / "app.css") << "body{color:red}";
  mNow += TWebRoot::RevalidateMillis - 1;
  if (KeepCaches())
  {
    EXPECT_EQ(serve(), "body{}") << "a kept file is not looked at again within the period";
  }
  mNow += 1;
  EXPECT_EQ(serve(), "body{color:red}");

  fs::remove(mBase / "wwwroot" / "css" / "app.css");
  mNow += TWebRoot::RevalidateMillis;
  EXPECT_EQ(serve(), "(missing)");
}
