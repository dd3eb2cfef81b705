#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Sessions kept in the file store across restarts of the real program.
namespace
{
constexpr int Browsers = 30;

TServerOptions StoreOptions(const std::string& aTuning = {})
{
  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=0\n[SESSIONS]\nStore=file:sessions.db\n";
  options.mTuningIni = aTuning;
  return options;
}

// Waits until the session writer has begun and finished a whole round after
// this call: every change made before it is then in the store.
bool WaitForWriteRound(unsigned short aPort)
{
  const long start = StatusNumber(aPort, "session write rounds");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end)
  {
    if (start >= 0 && StatusNumber(aPort, "session write rounds") >= start + 2)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A browser that has typed into the login page.
struct TBrowser
{
  std::string cookie;
  std::string user;
  std::string password;
};

// What a browser does: the start sequence, the login page, and the form
// posted as the page's own form posts it (every field, the password too).
TBrowser TypeIntoLoginPage(unsigned short aPort, int aNumber, const std::string& aSalt)
{
  TBrowser browser;
  browser.user = "user-" + std::to_string(aNumber) + "-" + aSalt;
  browser.password = "pw-" + aSalt + "-" + std::to_string(aNumber) + "-secret";
  THttpClient client(aPort);
  client.StartSession();
  EXPECT_EQ(client.Get("/page/TLogin").mStatus, 200);
  const THttpResponse posted = client.PostForm("/page/TLogin", "edtID=" + browser.user + "&edtPwd=" + browser.password);
  EXPECT_EQ(posted.mStatus, 200);
  browser.cookie = client.Cookie();
  return browser;
}

// The page the browser's cookie now shows.
THttpResponse ShowPage(unsigned short aPort, const std::string& aCookie)
{
  THttpClient client(aPort);
  client.SetCookie(aCookie);
  return client.Get("/$/page");
}

std::string FileBytes(const fs::path& aFile)
{
  std::ifstream in(aFile, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// aText as UTF-16LE, as the application log writes its lines.
std::string Utf16(const std::string& aText)
{
  std::string wide;
  for (char c : aText)
  {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// The files of the program's folder that hold aText, in UTF-8 or UTF-16.
// The executable is left out: the test copied it there, and it cannot hold
// text made up at random for this run (searching it, tens of megabytes, once
// per browser would take minutes under the sanitizers).
std::vector<std::string> FilesHolding(const fs::path& aFolder, const std::string& aText)
{
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(aFolder))
  {
    if (!entry.is_regular_file() || entry.path().filename() == "quorlane")
      continue;
    const std::string bytes = FileBytes(entry.path());
    if (Contains(bytes, aText) || Contains(bytes, Utf16(aText)))
      files.push_back(entry.path().filename().string());
  }
  return files;
}

std::string Salt()
{
  std::random_device random;
  return std::to_string(random() % 1'000'000);
}
} // namespace

TEST(SessionRestart, BrowsersAreBackOnTheirPageWithWhatTheyTypedAndNoPasswordIsInAnyFile)
{
  struct TCase
  {
    const char* name;
    int signal;
    // SIGTERM: writes only at shutdown (the interval is longer than the
    // test), so the shutdown's own writes are what brings them back.
    // SIGKILL: after a round of the writer, which must have written them.
    const char* tuning;
  };
  const TCase cases[] = {
    {"SIGTERM", SIGTERM, "[SESSIONS]\nWriteIntervalMs=3600000\n"},
    {"SIGKILL after a write round", SIGKILL, "[SESSIONS]\nWriteIntervalMs=50\n"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    TServerProcess server(StoreOptions(c.tuning));
    ASSERT_TRUE(server.Start());
    const std::string salt = Salt();
    std::vector<TBrowser> browsers;
    for (int n = 0; n < Browsers; ++n)
      browsers.push_back(TypeIntoLoginPage(server.Port(), n, salt));
    if (c.signal == SIGKILL)
    {
      ASSERT_TRUE(WaitForWriteRound(server.Port()));
    }
    else
    {
      EXPECT_EQ(StatusNumber(server.Port(), "stored sessions"), 0); // nothing written before the stop
    }
    const int status = server.Stop(c.signal);
    if (c.signal == SIGTERM)
    {
      EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
    }

    ASSERT_TRUE(server.Start());
    EXPECT_EQ(StatusNumber(server.Port(), "stored sessions"), Browsers);
    EXPECT_EQ(StatusNumber(server.Port(), "live sessions"), 0);
    for (const TBrowser& browser : browsers)
    {
      const THttpResponse page = ShowPage(server.Port(), browser.cookie);
      ASSERT_EQ(page.mStatus, 200) << browser.user;
      EXPECT_FALSE(SessionCookieOf(page)) << "the cookie stays as it is";
      EXPECT_TRUE(Contains(page.mBody, "name=\"edtID\" value=\"" + browser.user + "\"")) << page.mBody;
      EXPECT_TRUE(Contains(page.mBody, "name=\"edtPwd\" value=\"\"")) << page.mBody;
    }
    EXPECT_EQ(StatusNumber(server.Port(), "live sessions"), Browsers);
    server.Stop(SIGKILL);

    // The store holds what the users typed, and never a password: in no
    // file of the program's folder, its log, store and store log included.
    EXPECT_FALSE(FilesHolding(server.Folder(), browsers.front().user).empty()) << "the search finds typed text";
    for (const TBrowser& browser : browsers)
      EXPECT_EQ(FilesHolding(server.Folder(), browser.password), std::vector<std::string>()) << browser.password;
  }
}

TEST(SessionRestart, ALogoutFollowedAtOnceBySigkillStaysLoggedOut)
{
  TServerProcess server(StoreOptions("[SESSIONS]\nWriteIntervalMs=50\n"));
  ASSERT_TRUE(server.Start());
  const TBrowser leaving = TypeIntoLoginPage(server.Port(), 1, Salt());
  const TBrowser staying = TypeIntoLoginPage(server.Port(), 2, Salt());
  ASSERT_TRUE(WaitForWriteRound(server.Port()));
  ASSERT_EQ(StatusNumber(server.Port(), "stored sessions"), 2);
  {
    THttpClient client(server.Port());
    client.SetCookie(leaving.cookie);
    EXPECT_EQ(client.Get("/page/TBye").mStatus, 200);
    EXPECT_TRUE(client.Cookie().empty()) << "the logout deletes the cookie";
  }
  server.Stop(SIGKILL);

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(StatusNumber(server.Port(), "stored sessions"), 1);
  const THttpResponse ended = ShowPage(server.Port(), leaving.cookie);
  EXPECT_EQ(ended.mStatus, 500);
  EXPECT_TRUE(Contains(ended.mBody, Expected::SessionEndedTitle)) << ended.mBody;
  EXPECT_EQ(SessionCookieOf(ended), std::optional<std::string>(""));
  EXPECT_EQ(ShowPage(server.Port(), staying.cookie).mStatus, 200);
  const int status = server.Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
}

TEST(SessionRestart, ASessionWhoseIdleTimeRanOutWhileTheServerWasDownDoesNotComeBack)
{
  // The memory's expiry check does not run within the test, so the record
  // is still in the file at the restart, past its expiry: the store counts
  // it for nothing, and no take-up may bring it back.
  constexpr int IdleMs = 3000;
  TServerProcess server(StoreOptions("[SESSIONS]\nIdleTimeoutMs=" + std::to_string(IdleMs) +
                                     "\nExpiryIntervalMs=3600000\nWriteIntervalMs=3600000\n"));
  ASSERT_TRUE(server.Start());
  const TBrowser browser = TypeIntoLoginPage(server.Port(), 1, Salt());
  // Its record expires at most the idle time after its last request.
  const auto expired = std::chrono::system_clock::now() + std::chrono::milliseconds(IdleMs);
  const int status = server.Stop();
  ASSERT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  // Down until the wall clock is past that expiry.
  while (std::chrono::system_clock::now() <= expired + std::chrono::milliseconds(100))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(StatusNumber(server.Port(), "stored sessions"), 0);
  const THttpResponse ended = ShowPage(server.Port(), browser.cookie);
  EXPECT_EQ(ended.mStatus, 500);
  EXPECT_TRUE(Contains(ended.mBody, Expected::SessionEndedTitle)) << ended.mBody;
  EXPECT_EQ(StatusNumber(server.Port(), "live sessions"), 0);
}

TEST(SessionRestart, TwentyThousandCookielessRequestsLeaveTheStoreAsItWas)
{
  TServerProcess server(StoreOptions("[SESSIONS]\nWriteIntervalMs=50\n"));
  ASSERT_TRUE(server.Start());
  const TBrowser browser = TypeIntoLoginPage(server.Port(), 1, Salt());
  ASSERT_TRUE(WaitForWriteRound(server.Port()));
  const long stored = StatusNumber(server.Port(), "stored sessions");
  const long written = StatusNumber(server.Port(), "sessions written");
  ASSERT_EQ(stored, 1);

  constexpr int Requests = 20'000;
  constexpr int Batch = 100;
  TConnection connection(server.Port());
  std::string batch;
  for (int n = 0; n < Batch; ++n)
    batch += "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int answered = 0;
  for (int sent = 0; sent < Requests; sent += Batch)
  {
    ASSERT_TRUE(connection.Send(batch));
    for (int n = 0; n < Batch; ++n)
    {
      const std::optional<THttpResponse> reply = connection.ReadResponse();
      ASSERT_TRUE(reply);
      ASSERT_TRUE(SessionCookieOf(*reply)) << "each request starts a session";
      ++answered;
    }
  }
  EXPECT_EQ(answered, Requests);
  // A write round after the flood, started by a change of the live session.
  {
    THttpClient client(server.Port());
    client.SetCookie(browser.cookie);
    EXPECT_EQ(client.PostForm("/page/TLogin", "edtID=changed&edtPwd=").mStatus, 200);
  }
  ASSERT_TRUE(WaitForWriteRound(server.Port()));
  EXPECT_EQ(StatusNumber(server.Port(), "stored sessions"), stored);
  EXPECT_EQ(StatusNumber(server.Port(), "sessions written"), written + 1);
  const int status = server.Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
}

TEST(SessionRestart, AStoreOverwrittenWithGarbageIsAStartErrorOrAServerWithoutThoseSessions)
{
  struct TCase
  {
    const char* name;
    bool keepHeader; // the database's first page kept: SQLite opens it and meets the damage later
  };
  const TCase cases[] = {{"whole file", false}, {"all but the first page", true}};
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    TServerProcess server(StoreOptions("[SESSIONS]\nWriteIntervalMs=50\n"));
    ASSERT_TRUE(server.Start());
    std::vector<TBrowser> browsers;
    for (int n = 0; n < 3; ++n)
      browsers.push_back(TypeIntoLoginPage(server.Port(), n, Salt()));
    ASSERT_TRUE(ExitedCleanly(server.Stop()));

    const fs::path file = server.Folder() / "sessions.db";
    std::string bytes = FileBytes(file);
    ASSERT_GT(bytes.size(), 4096u);
    std::mt19937 random(7);
    for (std::size_t i = c.keepHeader ? 4096 : 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(random());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    if (!server.Start())
    {
      // Refused with an "Error: " line: an orderly exit, never a crash.
      const int status = server.Stop();
      EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) << DescribeWaitStatus(status);
      continue;
    }
    for (const TBrowser& browser : browsers)
    {
      const THttpResponse page = ShowPage(server.Port(), browser.cookie);
      EXPECT_EQ(page.mStatus, 500);
      EXPECT_TRUE(Contains(page.mBody, Expected::SessionEndedTitle)) << page.mBody;
    }
    // And it serves newcomers.
    THttpClient newcomer(server.Port());
    newcomer.StartSession();
    EXPECT_EQ(newcomer.Get("/page/TLogin").mStatus, 200);
    EXPECT_TRUE(server.CheckAlive());
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}

TEST(SessionRestart, WithNoTimeoutASessionLastsAndComesBackAfterARestart)
{
  // SessionTimeout 0: no idle timeout. A session lasts until its browser has
  // been away for UnlimitedSessionIdle, and the store keeps it as long.
  TServerOptions options = StoreOptions("[SESSIONS]\nWriteIntervalMs=50\n");
  options.mPortIni += "Timeout=0\n";
  TServerProcess server(options);
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Contains(THttpClient(server.Port()).Get("/$/status").mBody, "session timeout: 2592000 s\n"));
  const TBrowser browser = TypeIntoLoginPage(server.Port(), 1, Salt());
  ASSERT_TRUE(WaitForWriteRound(server.Port()));
  EXPECT_EQ(StatusNumber(server.Port(), "stored sessions"), 1) << "written, and not already past its expiry";
  const int status = server.Stop();
  ASSERT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);

  ASSERT_TRUE(server.Start());
  const THttpResponse page = ShowPage(server.Port(), browser.cookie);
  EXPECT_EQ(page.mStatus, 200);
  EXPECT_TRUE(Contains(page.mBody, "name=\"edtID\" value=\"" + browser.user + "\"")) << page.mBody;
  const int stopped = server.Stop();
  EXPECT_TRUE(ExitedCleanly(stopped)) << DescribeWaitStatus(stopped);
}
