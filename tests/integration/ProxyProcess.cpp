/*
 * Runs nginx and HAProxy as child processes from temporary folders, fed with the shipped deploy
 * files rewritten for test ports. Each class makes its folder in the constructor. Start writes the
 * configuration there, Spawn forks and execs the program with its output in a log file, and
 * WaitForPort polls until the port accepts or the child exits. Stop sends SIGTERM and then
 * SIGKILL, and the destructor stops the child before removing the folder. ShippedNginxSite and
 * ShippedHaproxyConfig produce the text passed to Start, using ReplaceAll and refusing files that
 * lack an expected pattern.
 */
#include "integration/ProxyProcess.h"

#include "integration/HttpClient.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// mkdtemp fills in the six X characters in pattern's own buffer and creates the folder, so the
// returned path is unique.
fs::path MakeFolder(const std::string& aPrefix)
{
  std::string pattern = (fs::temp_directory_path() / (aPrefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Starts aArguments[0] with its output in aLog; the child dies with the test.
pid_t Spawn(const std::vector<std::string>& aArguments, const fs::path& aLog)
{
  // The argv array is built before fork so the child only makes system calls. It points into
  // aArguments, which must outlive the execv.
  std::vector<char*> arguments;
  for (const std::string& argument : aArguments)
    arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of programs that other threads may start. The dup2 calls
  // below give the child copies without that flag.
  const int log = open(aLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0)
    throw std::runtime_error("cannot create " + aLog.string());
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0)
  {
    // The child receives SIGKILL when the thread that forked it ends, so a crashed test does not
    // leave a proxy holding the port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    // Closes every inherited descriptor from 3 upwards, such as test sockets, so the child cannot
    // keep them open.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    // exec keeps the signal mask, so the child starts with nothing blocked and SIGTERM from
    // StopChild takes effect.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(arguments[0], arguments.data());
    // Reached only when execv fails. The child then exits, and WaitForPort sees it gone.
    _exit(127);
  }
  // The parent no longer needs the log; the child's copies keep the file open.
  close(log);
  return pid;
}

// Waits until aPort accepts; false (aPid reaped and set to -1) when the
// child exits first or 10 s pass.
bool WaitForPort(pid_t& aPid, unsigned short aPort)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (TConnection(aPort).IsOpen())
      return true;
    int status = 0;
    if (waitpid(aPid, &status, WNOHANG) == aPid)
    {
      // A reaped pid may be reused, so it is cleared to keep StopChild from signalling an
      // unrelated process.
      aPid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout aPid stays set, so a later Stop kills the still-running child.
  return false;
}

// SIGTERM, then SIGKILL when it has not exited within 10 s.
void StopChild(pid_t& aPid)
{
  if (aPid <= 0)
    return;
  kill(aPid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(aPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A done of 0 means the deadline passed; the blocking wait after SIGKILL reaps the child.
  if (done == 0)
  {
    kill(aPid, SIGKILL);
    waitpid(aPid, &status, 0);
  }
  aPid = -1;
}

// Never throws: an unreadable log yields the exception text instead, for use in failure messages.
std::string LogOf(const fs::path& aFile)
{
  try
  {
    return ReadText(aFile);
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
}
} // namespace

std::string ReadText(const fs::path& aPath)
{
  // Binary mode keeps every byte, CR included, unchanged.
  std::ifstream in(aPath, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + aPath.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& aPath, const std::string& aText)
{
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  // Checking the stream after writing catches both a failed open and a failed write.
  if (!out)
    throw std::runtime_error("cannot write " + aPath.string());
}

int ReplaceAll(std::string& aText, const std::string& aFrom, const std::string& aTo)
{
  int count = 0;
  // The search resumes after the inserted text, so a replacement that contains aFrom is not
  // replaced again: "80" to "8080" in "80" gives "8080" and a count of 1.
  for (std::size_t at = aText.find(aFrom); at != std::string::npos; at = aText.find(aFrom, at + aTo.size()))
  {
    aText.replace(at, aFrom.size(), aTo);
    ++count;
  }
  return count;
}

fs::path FindProgram(const std::string& aName)
{
  std::vector<fs::path> folders;
  // Empty PATH entries are skipped rather than taken as the current folder.
  if (const char* path = std::getenv("PATH"))
  {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');)
      if (!folder.empty())
        folders.emplace_back(folder);
  }
  // The sbin folders come after PATH; the first executable found wins.
  folders.emplace_back("/usr/sbin");
  folders.emplace_back("/sbin");
  for (const fs::path& folder : folders)
    if (access((folder / aName).c_str(), X_OK) == 0)
      return folder / aName;
  return {};
}

std::string ShippedNginxSite(unsigned short aProxyPort, unsigned short aPortA, unsigned short aPortB)
{
  const fs::path file = fs::path(QUORLANE_DEPLOY) / "nginx" / "quorlane.conf";
  std::string site = ReadText(file);
  const std::pair<std::string, std::string> renames[] = {
    {"listen 80;", "listen 127.0.0.1:" + std::to_string(aProxyPort) + ";"},
    {"127.0.0.1:8881", "127.0.0.1:" + std::to_string(aPortA)},
    {"127.0.0.1:8882", "127.0.0.1:" + std::to_string(aPortB)},
  };
  // A pattern missing from the shipped file throws, so the test fails instead of pointing the
  // proxy at the wrong ports.
  for (const auto& [from, to] : renames)
    if (ReplaceAll(site, from, to) == 0)
      throw std::runtime_error(file.string() + " no longer holds \"" + from + "\"");
  return site;
}

std::string ShippedHaproxyConfig(unsigned short aProxyPort, unsigned short aPortA, unsigned short aPortB)
{
  const fs::path file = fs::path(QUORLANE_DEPLOY) / "haproxy" / "haproxy.cfg";
  std::string config = ReadText(file);
  const std::pair<std::string, std::string> renames[] = {
    {"    log /dev/log local0\n", ""},
    {"    chroot /var/lib/haproxy\n", ""},
    {"    stats socket /run/haproxy/admin.sock mode 660 level admin\n", ""},
    {"    user haproxy\n", ""},
    {"    group haproxy\n", ""},
    {"    log global\n", ""},
    {"bind :80", "bind 127.0.0.1:" + std::to_string(aProxyPort)},
    {"127.0.0.1:8881", "127.0.0.1:" + std::to_string(aPortA)},
    {"127.0.0.1:8882", "127.0.0.1:" + std::to_string(aPortB)},
  };
  for (const auto& [from, to] : renames)
    if (ReplaceAll(config, from, to) == 0)
      throw std::runtime_error(file.string() + " no longer holds \"" + from + "\"");
  return config;
}

THaproxy::THaproxy()
  : mFolder(MakeFolder("quorlane-haproxy-"))
{
}

THaproxy::~THaproxy()
{
  // The child is stopped first so that it no longer writes into the folder being removed.
  Stop();
  std::error_code ignored;
  fs::remove_all(mFolder, ignored);
}

bool THaproxy::Start(const fs::path& aProgram, const std::string& aConfig, unsigned short aPort)
{
  WriteText(mFolder / "haproxy.cfg", aConfig);
  // -db keeps haproxy in the foreground, so mPid is the process that serves the port.
  mPid = Spawn({aProgram.string(), "-db", "-f", (mFolder / "haproxy.cfg").string()}, mFolder / "haproxy.log");
  return WaitForPort(mPid, aPort);
}

void THaproxy::Stop()
{
  StopChild(mPid);
}

std::string THaproxy::Log() const
{
  return LogOf(mFolder / "haproxy.log");
}

TNginx::TNginx()
  : mFolder(MakeFolder("quorlane-nginx-"))
{
}

TNginx::~TNginx()
{
  Stop();
  std::error_code ignored;
  fs::remove_all(mFolder, ignored);
}

bool TNginx::Start(const fs::path& aProgram, const std::string& aSite, unsigned short aPort)
{
  const std::string folder = mFolder.string();
  WriteText(mFolder / "quorlane.conf", aSite);
  // A minimal main file: the temporary paths point into the folder so that an unprivileged nginx
  // needs no system folders, and the site file is included inside the http block.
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
  // daemon off keeps the spawned pid as the running nginx, and master_process off keeps a single
  // process for the death signal to reach.
  const std::string globals = "daemon off; master_process off; pid " + folder + "/nginx.pid; error_log stderr;";
  // -p sets the prefix to the folder, and -e sends errors logged before the configuration is read
  // to stderr, and so to the log.
  mPid = Spawn({aProgram.string(), "-p", folder + "/", "-e", "stderr", "-c", folder + "/nginx.conf", "-g", globals},
               mFolder / "nginx.log");
  return WaitForPort(mPid, aPort);
}

void TNginx::Stop()
{
  StopChild(mPid);
}

std::string TNginx::Log() const
{
  return LogOf(mFolder / "nginx.log");
}
