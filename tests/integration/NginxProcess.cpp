/*
 * Runs nginx as a reverse proxy for integration tests, from the shipped site file with its listen
 * port and upstream addresses rewritten to test ports. ShippedNginxSite reads and rewrites that
 * site, FindProgram locates the binary, and TNginx owns a private temporary folder that holds the
 * configs, pid file, temp paths and log. Start writes the configs, forks and execs nginx in the
 * foreground, then polls until the given port accepts a connection. Stop, also run by the
 * destructor, ends the process, and Log returns what nginx wrote.
 */
#include "integration/NginxProcess.h"

#include "integration/HttpClient.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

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

int ReplaceAll(std::string& aText, const std::string& aFrom, const std::string& aTo)
{
  int count = 0;
  // Each search resumes after the inserted text, so a replacement that contains aFrom is not
  // replaced again. Example: replacing "a" with "aa" in "a" matches at 0, searches again from 2,
  // finds nothing and returns 1.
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
  if (const char* path = std::getenv("PATH"))
  {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');)
      if (!folder.empty())
        folders.emplace_back(folder);
  }
  // These folders are searched after PATH because they may not be on it; an empty path comes back
  // when no folder has an executable aName.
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
  // A rename that matches nothing throws, so a changed site file fails the test at once instead of
  // proxying to the wrong ports.
  for (const auto& [from, to] : renames)
    if (ReplaceAll(site, from, to) == 0)
      throw std::runtime_error(file.string() + " no longer holds \"" + from + "\"");
  return site;
}

TNginx::TNginx()
{
  std::string pattern = (fs::temp_directory_path() / "quorlane-nginx-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then names the folder it created.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  mFolder = pattern;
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
  // Every temp path points into the folder, so nginx writes only there; the include pulls in the
  // rewritten site.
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
  // With daemon and master_process off, the forked child is nginx itself, so mPid is the process
  // that Stop signals and reaps.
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
    // The child is killed if the test process dies. Its output goes to the log, descriptors from 3
    // up are closed so nginx holds none of the test's sockets, and the inherited signal mask is
    // cleared. Status 127 means exec failed.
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
    // An nginx that has already exited is reaped and Start returns false. On a timeout mPid stays
    // set, so Stop still ends it.
    if (waitpid(mPid, &status, WNOHANG) == mPid)
    {
      mPid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TNginx::Stop()
{
  if (mPid <= 0)
    return;
  // SIGTERM comes first, and SIGKILL follows only after 10 s. Setting mPid to -1 makes later
  // calls, such as the destructor's, do nothing.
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

std::string TNginx::Log() const
{
  try
  {
    // A log that cannot be read yields the error text rather than an exception, so failure
    // messages can always include it.
    return ReadText(mFolder / "nginx.log");
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
}
