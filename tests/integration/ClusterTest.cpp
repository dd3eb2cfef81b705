#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// The nginx configuration shipped in deploy/, written for instances on
// 127.0.0.1:8881 and :8882 and a proxy on port 80.
const fs::path NginxSite = fs::path(QUORLANE_DEPLOY) / "nginx" / "quorlane.conf";

std::string ReadText(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + aPath.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& aPath, const std::string& aText)
{
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  if (!out)
    throw std::runtime_error("cannot write " + aPath.string());
}

// Replaces every aFrom in aText; how many there were.
int ReplaceAll(std::string& aText, const std::string& aFrom, const std::string& aTo)
{
  int count = 0;
  for (std::size_t at = aText.find(aFrom); at != std::string::npos; at = aText.find(aFrom, at + aTo.size()))
  {
    aText.replace(at, aFrom.size(), aTo);
    ++count;
  }
  return count;
}

// nginx as installed by scripts/install-deps.sh --tests; empty when missing.
fs::path FindNginx()
{
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH"))
  {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');)
      if (!folder.empty())
        folders.emplace_back(folder);
  }
  folders.emplace_back("/usr/sbin");
  folders.emplace_back("/sbin");
  for (const fs::path& folder : folders)
    if (access((folder / "nginx").c_str(), X_OK) == 0)
      return folder / "nginx";
  return {};
}

// nginx run in the foreground from a temporary prefix, with the site file
// included in an http block of its own; its log goes to nginx.log there.
// One process (master_process off): should the test die, PR_SET_PDEATHSIG
// takes it along, where a master's workers would outlive it on the port.
class TNginx
{
public:
  TNginx()
  {
    std::string pattern = (fs::temp_directory_path() / "quorlane-nginx-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    mFolder = pattern;
  }
  ~TNginx()
  {
    Stop();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;

  // Starts nginx with aSite and waits until it accepts on aPort. False (with
  // the reason in Log()) when it exits or does not listen in time.
  bool Start(const fs::path& aProgram, const std::string& aSite, unsigned short aPort)
  {
    const std::string folder = mFolder.string();
    WriteText(mFolder / "quorlane.conf", aSite);
    WriteText(mFolder / "nginx.conf", "events {\n  worker_connections 1024;\n}\n"
                                      "http {\n"
                                      "  access_log off;\n"
                                      "  client_body_temp_path " + folder + "/body;\n"
                                      "  proxy_temp_path " + folder + "/proxy;\n"
                                      "  fastcgi_temp_path " + folder + "/fastcgi;\n"
                                      "  uwsgi_temp_path " + folder + "/uwsgi;\n"
                                      "  scgi_temp_path " + folder + "/scgi;\n"
                                      "  include " + folder + "/quorlane.conf;\n"
                                      "}\n");
    const std::string program = aProgram.string();
    const std::string prefix = folder + "/";
    const std::string config = folder + "/nginx.conf";
    const std::string globals = "daemon off; master_process off; pid " + folder + "/nginx.pid; error_log stderr;";
    std::array<const char*, 10> arguments = {program.c_str(), "-p", prefix.c_str(), "-e", "stderr", "-c",
                                             config.c_str(), "-g", globals.c_str(), nullptr};
    const int log = open((mFolder / "nginx.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
      throw std::runtime_error("cannot create nginx.log");
    const pid_t pid = fork();
    if (pid < 0)
      throw std::runtime_error("fork failed");
    if (pid == 0)
    {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      syscall(SYS_close_range, 3U, ~0U, 0U);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(program.c_str(), const_cast<char* const*>(arguments.data()));
      _exit(127);
    }
    close(log);
    mPid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (TConnection(aPort).IsOpen())
        return true;
      int status = 0;
      if (waitpid(mPid, &status, WNOHANG) == mPid)
      {
        mPid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Stop()
  {
    if (mPid <= 0)
      return;
    kill(mPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(mPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0)
    {
      kill(mPid, SIGKILL);
      waitpid(mPid, &status, 0);
    }
    mPid = -1;
  }

  std::string Log() const
  {
    try
    {
      return ReadText(mFolder / "nginx.log");
    }
    catch (const std::exception& e)
    {
      return e.what();
    }
  }

private:
  fs::path mFolder;
  pid_t mPid = -1;
};

// One scripted browser: its own cookie jar, and the route of the instance
// its session cookie names.
struct TBrowser
{
  explicit TBrowser(unsigned short aPort) : mClient(aPort) {}
  THttpClient mClient;
  std::string mRoute;
};

constexpr int BrowserCount = 50;
constexpr std::size_t BrowserThreads = 5;

const char* const Pages[] = {"/page/TMainPage", "/page/TAbout", "/page/TLogin", "/page/TChangePwd"};

bool Contains(const std::string& aText, const std::string& aPart)
{
  return aText.find(aPart) != std::string::npos;
}

// The route of a session cookie's value ("<22-character id>.<route>");
// empty when the value has not that form.
std::string RouteOf(const std::string& aCookie)
{
  static const std::regex Form("[A-Za-z0-9_-]{22}\\.([A-Za-z0-9]+)");
  std::smatch match;
  return std::regex_match(aCookie, match, Form) ? match[1].str() : std::string();
}

// Runs aStep for every browser, a few browsers at a time as real ones would
// come. A step that throws (no reply at all) fails the test.
void ForEachBrowser(std::vector<std::unique_ptr<TBrowser>>& aBrowsers, const std::function<void(TBrowser&)>& aStep)
{
  std::vector<std::thread> threads;
  for (std::size_t first = 0; first < BrowserThreads; ++first)
    threads.emplace_back([&, first] {
      for (std::size_t i = first; i < aBrowsers.size(); i += BrowserThreads)
      {
        SCOPED_TRACE("browser " + std::to_string(i));
        try
        {
          aStep(*aBrowsers[i]);
        }
        catch (const std::exception& e)
        {
          ADD_FAILURE() << e.what();
        }
      }
    });
  for (std::thread& thread : threads)
    thread.join();
}

// The start sequence through the proxy; the first reply names the instance.
void StartSession(TBrowser& aBrowser)
{
  aBrowser.mClient.StartSession();
  aBrowser.mRoute = RouteOf(aBrowser.mClient.Cookie());
  EXPECT_TRUE(aBrowser.mRoute == "a" || aBrowser.mRoute == "b") << aBrowser.mClient.Cookie();
}

// A page of the browser's session: the instance its cookie names answers it
// (any other would answer "session ended") and sets no cookie.
void ExpectPage(TBrowser& aBrowser, const char* aPage)
{
  SCOPED_TRACE(aPage);
  const THttpResponse response = aBrowser.mClient.Get(aPage);
  EXPECT_EQ(response.mStatus, 200) << response.mBody;
  EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{});
  EXPECT_TRUE(Contains(response.mBody, std::string("action=\"") + aPage + "\"")) << response.mBody;
}

void ExpectLogout(TBrowser& aBrowser)
{
  const THttpResponse response = aBrowser.mClient.Get("/page/TBye");
  EXPECT_EQ(response.mStatus, 200);
  EXPECT_EQ(response.mBody, Expected::LogoutDocument);
  EXPECT_EQ(response.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
  EXPECT_EQ(aBrowser.mClient.Cookie(), "");
}

// Two instances, routes "a" and "b", behind nginx run from the shipped
// configuration; browsers talk to nginx only.
class Cluster : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const fs::path nginx = FindNginx();
    ASSERT_FALSE(nginx.empty()) << "nginx not found; scripts/install-deps.sh --tests installs it (nginx-light)";
    for (const char* route : {"a", "b"})
    {
      TServerOptions options;
      options.mPortIni += std::string("[CLUSTER]\nRoute=") + route + "\nTrustedProxies=127.0.0.1\n";
      auto& instance = mInstances[route];
      instance = std::make_unique<TServerProcess>(options);
      ASSERT_TRUE(instance->Start()) << "instance " << route << " did not report its port";
    }

    std::string site = ReadText(NginxSite);
    mPort = TServerProcess::FreePort();
    const std::pair<std::string, std::string> renames[] = {
      {"listen 80;", "listen 127.0.0.1:" + std::to_string(mPort) + ";"},
      {"127.0.0.1:8881", "127.0.0.1:" + std::to_string(mInstances["a"]->Port())},
      {"127.0.0.1:8882", "127.0.0.1:" + std::to_string(mInstances["b"]->Port())},
    };
    for (const auto& [from, to] : renames)
      ASSERT_GT(ReplaceAll(site, from, to), 0) << NginxSite << " no longer holds \"" << from << "\"";
    mNginx = std::make_unique<TNginx>();
    ASSERT_TRUE(mNginx->Start(nginx, site, mPort)) << "nginx did not start:\n" << mNginx->Log();

    for (int i = 0; i < BrowserCount; ++i)
      mBrowsers.push_back(std::make_unique<TBrowser>(mPort));
  }

  void TearDown() override
  {
    if (mNginx)
    {
      mNginx->Stop();
      if (HasFailure())
        std::cerr << "nginx's log:\n" << mNginx->Log();
    }
    for (auto& [route, instance] : mInstances)
      if (instance && instance->IsRunning())
      {
        const int status = instance->Stop();
        EXPECT_TRUE(ExitedCleanly(status)) << "instance " << route << " after SIGTERM: " << DescribeWaitStatus(status);
      }
  }

  // Live sessions of an instance, from its status address (asked directly).
  int LiveSessions(const std::string& aRoute)
  {
    const THttpResponse status = THttpClient(mInstances.at(aRoute)->Port()).Get("/$/status");
    static const std::regex Line("live sessions: (\\d+)\n");
    std::smatch match;
    if (status.mStatus != 200 || !std::regex_search(status.mBody, match, Line))
      throw std::runtime_error("no live-session count in /$/status: " + status.mBody);
    return std::stoi(match[1].str());
  }

  int BrowsersOn(const std::string& aRoute) const
  {
    int count = 0;
    for (const auto& browser : mBrowsers)
      count += browser->mRoute == aRoute ? 1 : 0;
    return count;
  }

  std::map<std::string, std::unique_ptr<TServerProcess>> mInstances;
  std::unique_ptr<TNginx> mNginx;
  unsigned short mPort = 0;
  std::vector<std::unique_ptr<TBrowser>> mBrowsers;
};
} // namespace

TEST_F(Cluster, SpreadsNewBrowsersAndKeepsEachOnItsInstance)
{
  ForEachBrowser(mBrowsers, [](TBrowser& aBrowser) {
    StartSession(aBrowser);
    for (const char* page : Pages)
      ExpectPage(aBrowser, page);
  });
  EXPECT_GT(BrowsersOn("a"), 0);
  EXPECT_GT(BrowsersOn("b"), 0);
  EXPECT_EQ(BrowsersOn("a") + BrowsersOn("b"), BrowserCount);
  // Each instance holds exactly the sessions of the browsers its route names.
  EXPECT_EQ(LiveSessions("a"), BrowsersOn("a"));
  EXPECT_EQ(LiveSessions("b"), BrowsersOn("b"));

  ForEachBrowser(mBrowsers, ExpectLogout);
  EXPECT_EQ(LiveSessions("a"), 0);
  EXPECT_EQ(LiveSessions("b"), 0);
}

TEST_F(Cluster, BrowsersOfALostInstanceStartOverOnAnotherOnce)
{
  ForEachBrowser(mBrowsers, [](TBrowser& aBrowser) {
    StartSession(aBrowser);
    ExpectPage(aBrowser, "/page/TMainPage");
  });
  const int lost = BrowsersOn("a");
  ASSERT_GT(lost, 0);
  ASSERT_GT(BrowsersOn("b"), 0);

  mInstances["a"]->Stop(SIGKILL);

  std::atomic<int> posts = 0;
  ForEachBrowser(mBrowsers, [&](TBrowser& aBrowser) {
    if (aBrowser.mRoute == "a")
    {
      // The next request, a link or a form sent, reaches instance b, which
      // does not know the session: the session-ended page, once.
      const bool post = posts++ % 2 == 0;
      const THttpResponse ended = post ? aBrowser.mClient.PostForm("/page/TLogin", "edtID=alice&edtPwd=x")
                                       : aBrowser.mClient.Get("/page/TAbout");
      EXPECT_EQ(ended.mStatus, 500) << (post ? "POST" : "GET");
      EXPECT_TRUE(Contains(ended.mBody, Expected::SessionEndedTitle)) << ended.mBody;
      EXPECT_EQ(ended.HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
      StartSession(aBrowser);
      EXPECT_EQ(aBrowser.mRoute, "b");
    }
    // Every browser, moved or not, now works on instance b.
    for (const char* page : Pages)
      ExpectPage(aBrowser, page);
  });
  EXPECT_EQ(BrowsersOn("b"), BrowserCount);
  EXPECT_EQ(LiveSessions("b"), BrowserCount);

  ForEachBrowser(mBrowsers, ExpectLogout);
  EXPECT_EQ(LiveSessions("b"), 0);
}
