#include "handlers/WebRoot.h"

#include "dispatch/HttpReply.h"
#include "dispatch/HttpRequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

  THttpRequest Get(const char* aTarget, const char* aSince = nullptr)
  {
    THttpRequest::TMessage message{http::verb::get, aTarget, 11};
    if (aSince)
      message.set(http::field::if_modified_since, aSince);
    return THttpRequest(std::move(message));
  }

  fs::path mBase;
};

TEST_F(WebRootFiles, ServesFilesWithTypeAndLastModified)
{
  TWebRoot root(mBase / "wwwroot");
  THttpReply reply;
  ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css"), reply));
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_EQ(reply.Body(), "body{}");
  EXPECT_EQ(reply.ContentType(), "text/css; charset=UTF-8");
  const std::string modified(reply.HeaderValue("Last-Modified"));
  ASSERT_FALSE(modified.empty());

  THttpReply again;
  ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css", modified.c_str()), again));
  EXPECT_EQ(again.Status(), 304);
  EXPECT_TRUE(again.Body().empty());

  THttpReply older;
  ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css", "Mon, 01 Jan 2001 00:00:00 GMT"), older));
  EXPECT_EQ(older.Status(), 200);
}

TEST_F(WebRootFiles, NeverReadsOutsideTheFolder)
{
  TWebRoot root(mBase / "wwwroot");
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
  TWebRoot root(mBase / "wwwroot");
  THttpReply first;
  ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css"), first));
  EXPECT_EQ(first.Body(), "body{}");

  std::ofstream(mBase / "wwwroot" / "css" / "app.css") << "body{color:red}";
  std::this_thread::sleep_for(std::chrono::milliseconds(TWebRoot::RevalidateMillis + 100));
  THttpReply second;
  ASSERT_TRUE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css"), second));
  EXPECT_EQ(second.Body(), "body{color:red}");

  fs::remove(mBase / "wwwroot" / "css" / "app.css");
  std::this_thread::sleep_for(std::chrono::milliseconds(TWebRoot::RevalidateMillis + 100));
  THttpReply gone;
  EXPECT_FALSE(root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css"), gone));
}
