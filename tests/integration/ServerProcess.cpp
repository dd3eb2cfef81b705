/*
 * Copies the server executable and web root into a fresh temporary folder with its ini files, then
 * forks and execs the server there. Two reader threads turn its standard output and standard error
 * into line lists, filled under one mutex and announced through one condition variable. Start
 * waits on that condition for the first line that reports a port or a failure, and the other wait
 * helpers wait on it for other lines. Stop and CheckAlive reap the child and join both readers, so
 * the lists are final once they return. Start may run again after a stop, and the destructor stops
 * the child and removes the folder.
 */
#include "integration/ServerProcess.h"

#include "support/FreePort.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Ends Start's wait with success; the digits after it become the port, so "HTTP Server is active
// on port: 20000" gives 20000.
const std::string ActivePrefix = "HTTP Server is active on port: ";
// A line starting with this, the next prefix or ErrorPrefix ends Start's wait as a failure.
const std::string FailedPrefix = "HTTP Server failed to open port: ";
const std::string TlsFailedPrefix = "HTTPS Server failed to open port: ";
// A start-up failure before any listener is opened (a session store that
// cannot be opened) shows only this line.
const std::string ErrorPrefix = "Error: ";

// Truncates any existing file; a failed open or write shows only in the stream's state after
// writing, and is raised as runtime_error.
void WriteFile(const fs::path& aPath, const std::string& aText)
{
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  if (!out)
    throw std::runtime_error("Cannot write " + aPath.string());
}

// mkdtemp replaces the six X in place and creates the folder, so pattern itself ends up holding
// the new path.
fs::path MakeTempFolder()
{
  std::string pattern = (fs::temp_directory_path() / "quorlane-integ-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}
} // namespace

// stol skips the blanks after the colon and stops at the unit, so "VmRSS:    1234 kB" gives 1234;
// a missing file or line (process gone) gives -1.
long ResidentKiB(pid_t aPid)
{
  std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

bool ExitedCleanly(int aWaitStatus)
{
  // -1 is Stop's marker for a killed child, not a real wait status, so it is ruled out before the
  // W macros read it.
  return aWaitStatus != -1 && WIFEXITED(aWaitStatus) && WEXITSTATUS(aWaitStatus) == 0;
}

std::string DescribeWaitStatus(int aWaitStatus)
{
  if (aWaitStatus == -1)
    return "did not exit in time (killed)";
  if (WIFEXITED(aWaitStatus))
    return "exit code " + std::to_string(WEXITSTATUS(aWaitStatus));
  if (WIFSIGNALED(aWaitStatus))
    return "killed by signal " + std::to_string(WTERMSIG(aWaitStatus));
  return "wait status " + std::to_string(aWaitStatus);
}

std::string ServerExecutable()
{
  const char* overridden = std::getenv("QUORLANE_EXECUTABLE");
  // An empty variable counts as unset, and the QUORLANE_EXECUTABLE value built into the tests is
  // used instead.
  return overridden != nullptr && *overridden != '\0' ? overridden : QUORLANE_EXECUTABLE;
}

bool ResidentMemoryIsMeaningful()
{
  // The sanitizers' runtimes are shared libraries the executable names
  // among those it needs (g++ and clang++ link them so by default).
  static const bool meaningful = [] {
    // Built once per test process (a static local); the whole file is scanned as bytes, since the
    // names of needed libraries sit in it as plain strings.
    std::ifstream file(ServerExecutable(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An unreadable or empty file throws, since that would otherwise read as "no sanitizer".
    if (bytes.empty())
      throw std::runtime_error("cannot read the server executable " + ServerExecutable());
    return bytes.find("libasan.so") == std::string::npos && bytes.find("libtsan.so") == std::string::npos;
  }();
  return meaningful;
}

TServerProcess::TServerProcess(TServerOptions aOptions)
  : mOptions(std::move(aOptions))
  , mFolder(MakeTempFolder())
{
  // Every instance has its own folder, so runs never share ini files, the log or the web root;
  // changes made through WwwRoot stay here.
  const fs::path executable = mFolder / "quorlane";
  fs::copy_file(ServerExecutable(), executable);
  fs::permissions(executable, fs::perms::owner_all, fs::perm_options::add);
  fs::copy(QUORLANE_WWWROOT, mFolder / "wwwroot", fs::copy_options::recursive);
  WriteFile(mFolder / "port.ini", mOptions.mPortIni);
  // QUORLANE_CACHES=off runs the server without its caches, to show that
  // every answer is right without them.
  std::string tuning = mOptions.mTuningIni;
  // Only the exact value "off" counts; the section is appended after the options' tuning, so
  // tuning.ini is written even when mTuningIni is empty.
  if (const char* caches = std::getenv("QUORLANE_CACHES"); caches != nullptr && std::string_view(caches) == "off")
    tuning += "\n[CACHES]\nEnabled=0\n";
  if (!tuning.empty())
    WriteFile(mFolder / "tuning.ini", tuning);
}

TServerProcess::~TServerProcess()
{
  if (IsRunning())
    Stop();
  // Errors are ignored so the destructor never throws.
  std::error_code ignored;
  fs::remove_all(mFolder, ignored);
}

bool TServerProcess::Start()
{
  if (IsRunning())
    throw std::logic_error("server already running");
  // Readers of an earlier run must be joined before the thread objects are reassigned below;
  // assigning to a joinable std::thread calls std::terminate.
  if (mReader.joinable())
    mReader.join();
  if (mErrorReader.joinable())
    mErrorReader.join();
  {
    std::lock_guard lock(mMutex);
    mLines.clear();
    mErrorLines.clear();
    mOutputClosed = false;
  }
  mPort = 0;
  // mPort 0 is how Start tells that no port was reported, so it must not keep the last run's port.
  mExitStatus.reset();

  std::array<int, 2> fds{};
  std::array<int, 2> errorFds{};
  // O_CLOEXEC keeps the parent's pipe ends out of the exec'd server; dup2 in the child clears that
  // flag on the copies made onto 1 and 2.
  if (pipe2(fds.data(), O_CLOEXEC) != 0 || pipe2(errorFds.data(), O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  const std::string executable = (mFolder / "quorlane").string();
  const std::string folder = mFolder.string();
  // execv takes non-const char pointers; the strings live on this frame, which the child has in
  // its copy of memory after fork.
  std::vector<char*> arguments{const_cast<char*>(executable.c_str())};
  for (const std::string& argument : mOptions.mArguments)
    arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  // Soft and hard limits are both set, so the server cannot raise its soft limit again.
  struct rlimit fileLimit{};
  if (mOptions.mFileLimit)
  {
    fileLimit.rlim_cur = *mOptions.mFileLimit;
    fileLimit.rlim_max = *mOptions.mFileLimit;
  }

  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0)
  {
    // A test that dies must not leave its server behind: it would hold the
    // test runner's output pipe open and stall the run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    dup2(errorFds[1], STDERR_FILENO);
    // Standard input reads end of file at once instead of anything the test process was given.
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0)
      dup2(devNull, STDIN_FILENO);
    // Nothing of the test process leaks into the server.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and an ignored SIGPIPE survive exec; resetting them gives the server default
    // handling whatever the test framework set.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (mOptions.mFileLimit)
      setrlimit(RLIMIT_NOFILE, &fileLimit);
    // 126 for a failed chdir and 127 for a failed exec tell the two apart in the wait status;
    // _exit skips the copied process's atexit handlers and stdio buffers.
    if (chdir(folder.c_str()) != 0)
      _exit(126);
    execv(executable.c_str(), arguments.data());
    _exit(127);
  }
  // Only once the parent's write ends are closed do the readers see end of file when the child
  // exits; otherwise read would block forever.
  close(fds[1]);
  close(errorFds[1]);
  mPid = pid;
  mReader = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
  mErrorReader = std::thread([this, fd = errorFds[0]] { ReadErrors(fd); });

  std::unique_lock lock(mMutex);
  bool failed = false;
  // The predicate rescans every line on each wake-up; a child that ends without a report closes
  // the output, which ends the wait with mPort still 0.
  const bool reported = mChanged.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const std::string& line : mLines)
    {
      if (line.rfind(ActivePrefix, 0) == 0)
      {
        mPort = static_cast<unsigned short>(std::stoi(line.substr(ActivePrefix.size())));
        return true;
      }
      if (line.rfind(FailedPrefix, 0) == 0 || line.rfind(TlsFailedPrefix, 0) == 0 || line.rfind(ErrorPrefix, 0) == 0)
      {
        failed = true;
        return true;
      }
    }
    return mOutputClosed;
  });
  // True only for an announced port within 20 seconds; a timeout, a failure line or closed output
  // all give false.
  return reported && !failed && mPort != 0;
}

bool TServerProcess::CheckAlive()
{
  if (!IsRunning())
    return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs (an error gives -1, counted as alive too); once reaped,
  // mPid becomes -1, so a later Stop only returns the stored status.
  if (waitpid(mPid, &status, WNOHANG) != mPid)
    return true;
  mExitStatus = status;
  mPid = -1;
  if (mReader.joinable())
    mReader.join();
  if (mErrorReader.joinable())
    mErrorReader.join();
  return false;
}

bool TServerProcess::WaitForLineCount(std::size_t aCount, std::chrono::milliseconds aTimeout)
{
  std::unique_lock lock(mMutex);
  // The count is checked again because the wait also ends when the output closes with fewer lines.
  return mChanged.wait_for(lock, aTimeout, [&] { return mLines.size() >= aCount || mOutputClosed; })
    && mLines.size() >= aCount;
}

int TServerProcess::Stop(int aSignal)
{
  // Not running: the status CheckAlive or an earlier Stop stored, or -1 when never started.
  if (!IsRunning())
    return mExitStatus.value_or(-1);
  kill(mPid, aSignal);
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms for up to 20 seconds; past that the child is killed, reaped blocking, and the
  // status replaced by -1.
  while ((done = waitpid(mPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0)
  {
    kill(mPid, SIGKILL);
    waitpid(mPid, &status, 0);
    status = -1;
  }
  mPid = -1;
  mExitStatus = status;
  if (mReader.joinable())
    mReader.join();
  if (mErrorReader.joinable())
    mErrorReader.join();
  return status;
}

bool TServerProcess::WaitForLine(const std::string& aLine, std::chrono::milliseconds aTimeout)
{
  std::unique_lock lock(mMutex);
  auto seen = [&] { return std::find(mLines.begin(), mLines.end(), aLine) != mLines.end(); };
  // Matches whole lines exactly; the wait ends early when the output closes, and the result comes
  // from one last check.
  mChanged.wait_for(lock, aTimeout, [&] { return seen() || mOutputClosed; });
  return seen();
}

std::vector<std::string> TServerProcess::OutputLines() const
{
  std::lock_guard lock(mMutex);
  return mLines;
}

std::vector<std::string> TServerProcess::ErrorLines() const
{
  std::lock_guard lock(mMutex);
  return mErrorLines;
}

void TServerProcess::ReadLines(int aFd, std::vector<std::string>& aLines, bool aPassOn)
{
  std::string pending;
  std::array<char, 4096> buffer{};
  for (;;)
  {
    // EINTR is retried; any other error ends reading as end of file does.
    const ssize_t count = read(aFd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    if (aPassOn)
      std::cerr.write(buffer.data(), count);
    // pending carries a partial line across reads: "ab\r\ncd" then "e\n" yield "ab" and then
    // "cde"; with aPassOn the raw bytes were already copied to std::cerr.
    pending.append(buffer.data(), static_cast<std::size_t>(count));
    // The lock is taken only while splitting, so a blocked read never holds waiters up.
    std::lock_guard lock(mMutex);
    for (std::size_t lineEnd = 0; (lineEnd = pending.find('\n')) != std::string::npos;)
    {
      std::string line = pending.substr(0, lineEnd);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      aLines.push_back(std::move(line));
      pending.erase(0, lineEnd + 1);
    }
    mChanged.notify_all();
  }
  close(aFd);
  std::lock_guard lock(mMutex);
  // Text after the last newline becomes a final line once the pipe closes.
  if (!pending.empty())
    aLines.push_back(pending);
  mChanged.notify_all();
}

void TServerProcess::ReadOutput(int aFd)
{
  ReadLines(aFd, mLines, false);
  std::lock_guard lock(mMutex);
  // Set after every line is in, so waiters woken by it see the complete output; standard error has
  // no such flag.
  mOutputClosed = true;
  mChanged.notify_all();
}

void TServerProcess::Signal(int aSignal)
{
  if (IsRunning())
    kill(mPid, aSignal);
}

void TServerProcess::ReadErrors(int aFd)
{
  // Passed on as well: a sanitizer's report must reach the test's output.
  ReadLines(aFd, mErrorLines, true);
}

bool TServerProcess::WaitForErrorLine(std::string_view aText, std::chrono::milliseconds aTimeout)
{
  std::unique_lock lock(mMutex);
  auto seen = [&] {
    return std::any_of(mErrorLines.begin(), mErrorLines.end(),
      [&](const std::string& aLine) { return aLine.find(aText) != std::string::npos; });
  };
  // No closed flag ends this wait, so absent text always costs the whole timeout.
  mChanged.wait_for(lock, aTimeout, seen);
  return seen();
}

unsigned short TServerProcess::FreePort()
{
  return FreeTcpPort();
}
