#include "handlers/WebRoot.h"

#include "core/ErrorLog.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"

#include "http/HttpDate.h"
#include "unit/TestCaches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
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

namespace
{
// The errno the injected calls fail with.
int gFailWith = 0;
int FailingOpen(const char*, int)
{
  errno = gFailWith;
  return -1;
}
ssize_t FailingRead(int, void*, std::size_t, off_t)
{
  errno = gFailWith;
  return -1;
}
} // namespace

TEST_F(WebRootFiles, AFileThatCannotBeReadIsNotMissing)
{
  struct TRow
  {
    const char* name;
    TFileCalls calls;
    int error;
    int status; // 0: missing, ServeFile returns false
  };
  const TFileCalls system = SystemFileCalls();
  const TRow rows[] = {
    {"no descriptors left", {&FailingOpen, system.pread}, EMFILE, 503},
    {"none left in the system", {&FailingOpen, system.pread}, ENFILE, 503},
    {"no memory", {&FailingOpen, system.pread}, ENOMEM, 503},
    {"permission denied", {&FailingOpen, system.pread}, EACCES, 500},
    {"not permitted", {&FailingOpen, system.pread}, EPERM, 500},
    {"I/O error on open", {&FailingOpen, system.pread}, EIO, 500},
    {"I/O error on read", {system.open, &FailingRead}, EIO, 500},
    {"gone between look and open", {&FailingOpen, system.pread}, ENOENT, 0},
    {"a link put in its place", {&FailingOpen, system.pread}, ELOOP, 0},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    gFailWith = row.error;
    std::ostringstream errors;
    TErrorLog log(errors);
    const TWebRoot root(mBase / "wwwroot", [this] { return mNow; }, KeepCaches(), &log, row.calls);
    THttpReply reply;
    const bool answered = root.ServeFile(root.Pathname("css/app.css"), Get("/css/app.css?secret=1"), reply);
    EXPECT_EQ(answered, row.status != 0);
    if (row.status == 0)
    {
      EXPECT_TRUE(errors.str().empty()) << errors.str();
      continue;
    }
    EXPECT_EQ(reply.Status(), row.status);
    EXPECT_EQ(reply.HeaderValue("Retry-After"), row.status == 503 ? std::to_string(TWebRoot::RetryAfterSeconds) : "");
    EXPECT_EQ(reply.ContentType(), THttpReply::DefaultContentType);
    EXPECT_NE(reply.Body().find("<html"), std::string_view::npos) << reply.Body();
    EXPECT_EQ(reply.Body().find("body{}"), std::string_view::npos);
    EXPECT_TRUE(reply.HeaderValue("Last-Modified").empty());
    // One line naming the request and the reason; never the file's place on
    // the server or the query.
    const std::string line = errors.str();
    EXPECT_NE(line.find("GET /css/app.css: "), std::string::npos) << line;
    EXPECT_NE(line.find(std::generic_category().message(row.error)), std::string::npos) << line;
    EXPECT_EQ(line.find(mBase.string()), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    for (const std::string_view text : {reply.Body(), std::string_view(reply.HeaderValue("Retry-After"))})
      EXPECT_EQ(text.find(mBase.string()), std::string_view::npos);
  }
}

TEST_F(WebRootFiles, WhatIsNotThereIsMissingWithoutAReport)
{
  // Works as root too: none of these depends on permissions.
  fs::create_symlink(mBase / "wwwroot" / "nowhere.css", mBase / "wwwroot" / "dangling.css");
  ASSERT_EQ(::mkfifo((mBase / "wwwroot" / "fifo.css").c_str(), 0644), 0);
  std::ostringstream errors;
  TErrorLog log(errors);
  const TWebRoot root(mBase / "wwwroot", [this] { return mNow; }, KeepCaches(), &log);
  const std::string missing[] = {
    "dangling.css",          // a link to nothing
    "fifo.css",              // not a regular file: never opened, never waited on
    "css/app.css/more.css",  // a file taken for a folder
    "no/such/folder.css",
    std::string(5000, 'a') + ".css", // a name too long for the system
  };
  for (const std::string& mapped : missing)
  {
    SCOPED_TRACE(mapped.substr(0, 40));
    THttpReply reply;
    EXPECT_FALSE(root.ServeFile(root.Pathname(mapped), Get("/x.css"), reply));
    EXPECT_EQ(reply.Status(), 200) << "untouched";
  }
  EXPECT_TRUE(errors.str().empty()) << errors.str();
}

TEST(WebRoot, SaysWhyItsFolderCannotBeRead)
{
  const fs::path base = fs::temp_directory_path() / ("webroot-folder-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "wwwroot");
  std::ofstream(base / "file") << "x";
  EXPECT_EQ(TWebRoot(base / "wwwroot").WhyUnreadable(), "");
  EXPECT_EQ(TWebRoot(base / "missing").WhyUnreadable(), std::generic_category().message(ENOENT));
  EXPECT_EQ(TWebRoot(base / "file").WhyUnreadable(), std::generic_category().message(ENOTDIR));
  if (::geteuid() != 0) // root reads a folder of mode 000 all the same
  {
    fs::permissions(base / "wwwroot", fs::perms::none);
    EXPECT_EQ(TWebRoot(base / "wwwroot").WhyUnreadable(), std::generic_category().message(EACCES));
    fs::permissions(base / "wwwroot", fs::perms::owner_all);
  }
  fs::remove_all(base);
}
