#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// The log file's text, narrowed from UTF-16LE (it holds ASCII here).
std::string ReadLog(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += bytes[i];
  return text;
}

// How many descriptors a process holds.
std::size_t OpenDescriptors(pid_t aPid)
{
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(aPid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

std::optional<THttpResponse> Ask(TConnection& aConnection, const std::string& aTarget)
{
  if (!aConnection.Send("GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    return std::nullopt;
  return aConnection.ReadResponse();
}
} // namespace

// The web root at start: a folder that cannot be read is said in the window
// and the log; the server runs on. Its files then get 500 (a file that may be
// there is not reported missing), or 404 when the folder is not there at all.
TEST(UnreadableWebRoot, IsWarnedOfAtStartAndItsFilesAreNotMissing)
{
  struct TRow
  {
    const char* name;
    bool needsUnprivileged; // root reads a folder of mode 000 all the same
    std::function<void(const fs::path& aWwwRoot)> spoil;
    const char* reason;
    int status;
  };
  const TRow rows[] = {
    {"missing", false, [](const fs::path& aWwwRoot) { fs::remove_all(aWwwRoot); }, "No such file or directory", 404},
    {"a file, not a folder", false,
     [](const fs::path& aWwwRoot) {
       fs::remove_all(aWwwRoot);
       std::ofstream(aWwwRoot) << "x";
     },
     "Not a directory", 404},
    {"mode 000", true, [](const fs::path& aWwwRoot) { fs::permissions(aWwwRoot, fs::perms::none); },
     "Permission denied", 500},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    if (row.needsUnprivileged && ::geteuid() == 0)
      continue;
    TServerProcess server;
    row.spoil(server.WwwRoot());
    ASSERT_TRUE(server.Start()) << "the server runs without its web root";
    const std::string warning = "Warning: the web root folder " + (fs::canonical(server.Folder()) / "wwwroot").string() +
                                " cannot be read: " + row.reason;
    EXPECT_TRUE(server.WaitForLine(warning)) << ::testing::PrintToString(server.OutputLines());
    std::string log;
    for (int wait = 0; wait < 200 && log.find(warning) == std::string::npos; ++wait)
    {
      std::this_thread::sleep_for(10ms);
      log = ReadLog(server.Folder() / "quorlane.log");
    }
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    const THttpResponse response = THttpClient(server.Port()).Get("/css/app.css");
    EXPECT_EQ(response.mStatus, row.status);
    if (row.status == 500)
    {
      EXPECT_TRUE(server.WaitForErrorLine("static file unreadable: GET /css/app.css: "));
    }
    EXPECT_EQ(response.mBody.find(server.Folder().string()), std::string::npos) << "no server path in the reply";
    // Pages do not need it.
    THttpClient browser(server.Port());
    browser.StartSession();
    EXPECT_EQ(browser.Get("/$/page").mStatus, 200);
    std::error_code ignored;
    fs::permissions(server.WwwRoot(), fs::perms::owner_all, ignored);
    EXPECT_TRUE(ExitedCleanly(server.Stop()));
  }
}

// With every descriptor in use, a file that exists cannot be opened: that is
// a shortage that passes (503 with Retry-After), never a 404, and it is
// reported; once descriptors are free again the same file is served.
TEST(UnreadableFile, OutOfDescriptorsIsA503ThatPasses)
{
  constexpr unsigned long Descriptors = 64;
  TServerOptions options;
  options.mFileLimit = Descriptors;
  // More connections than descriptors may be open, so that the descriptors
  // run out first; every request opens the file anew.
  options.mPortIni += "[LIMITS]\nMaxConnections=1000\nMaxConnectionsPerAddress=1000\n";
  options.mTuningIni = "[CACHES]\nEnabled=0\n";
  TServerProcess server(options);
  std::ofstream(server.WwwRoot() / "fresh.txt") << "fresh";
  ASSERT_TRUE(server.Start());

  TConnection probe(server.Port());
  const std::optional<THttpResponse> before = Ask(probe, "/$/health");
  ASSERT_TRUE(before && before->mStatus == 200) << "the probe's connection is accepted and kept";

  // Connections that take every descriptor the server has left; the rest
  // wait in the backlog and refill the table as the idle ones time out.
  std::vector<std::unique_ptr<TConnection>> fillers;
  for (int i = 0; i < 200; ++i)
    fillers.push_back(std::make_unique<TConnection>(server.Port()));

  std::optional<THttpResponse> refused;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!refused && std::chrono::steady_clock::now() < deadline)
  {
    if (OpenDescriptors(server.Pid()) < Descriptors)
    {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const std::optional<THttpResponse> response = Ask(probe, "/fresh.txt");
    ASSERT_TRUE(response.has_value());
    ASSERT_NE(response->mStatus, 404) << "an existing file is never missing";
    if (response->mStatus == 503)
      refused = response;
    else
      ASSERT_EQ(response->mStatus, 200); // a descriptor came free just then
  }
  ASSERT_TRUE(refused.has_value()) << "the descriptor table never filled";
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->mBody.find("fresh"), std::string::npos);
  EXPECT_EQ(refused->mBody.find(server.Folder().string()), std::string::npos);
  EXPECT_TRUE(server.WaitForErrorLine("static file unreadable: GET /fresh.txt: open: Too many open files"));

  fillers.clear();
  std::optional<THttpResponse> served;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && !(served && served->mStatus == 200);)
  {
    TConnection again(server.Port());
    served = Ask(again, "/fresh.txt");
  }
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->mStatus, 200);
  EXPECT_EQ(served->mBody, "fresh");
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
}
