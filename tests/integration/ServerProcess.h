#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/types.h>

// Options of one server run: what is written beside the executable before it
// starts, and limits applied to the child process.
struct TServerOptions
{
  // Content of port.ini; the default asks the system for a free port.
  std::string mPortIni = "[PORTS]\nPort=0\n";
  // Content of tuning.ini; not written when empty.
  std::string mTuningIni;
  // RLIMIT_NOFILE of the child; unchanged when empty.
  std::optional<unsigned long> mFileLimit;
  // Command-line arguments after the program's name.
  std::vector<std::string> mArguments;
};

// The built server, copied with the web root into a fresh temporary folder and
// run as a child process. Its standard output is read by a thread, line by
// line, so the pipe never fills. The environment variable QUORLANE_EXECUTABLE,
// when set, names another build of the server to run instead.
class TServerProcess
{
public:
  explicit TServerProcess(TServerOptions aOptions = {});
  ~TServerProcess();

  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Starts the child and waits until it reports its port. Returns false when it
  // reported a failure to open a port (HTTP or HTTPS) or an "Error: " line
  // instead (or said nothing in time).
  bool Start();
  // Sends aSignal (SIGTERM unless told), then waits for the exit. Returns the
  // raw wait status, or -1 when the process had to be killed.
  int Stop(int aSignal = SIGTERM);
  bool IsRunning() const { return mPid > 0; }
  // The child's process id while it runs, else -1.
  pid_t Pid() const { return mPid; }
  // True while the child has not exited by itself (reaps it when it has).
  bool CheckAlive();

  // Waits until a line equal to aLine has been written (from the start of this run).
  bool WaitForLine(const std::string& aLine, std::chrono::milliseconds aTimeout = std::chrono::seconds(10));

  unsigned short Port() const { return mPort; }
  const std::filesystem::path& Folder() const { return mFolder; }
  std::filesystem::path WwwRoot() const { return mFolder / "wwwroot"; }
  // Waits until at least aCount lines have been written in this run.
  bool WaitForLineCount(std::size_t aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(10));
  // Lines written to standard output during the current (or last) run.
  std::vector<std::string> OutputLines() const;
  // Lines written to standard error during the current (or last) run.
  std::vector<std::string> ErrorLines() const;
  // Waits until a line written to standard error contains aText. What the
  // server writes there is passed on to the test's own standard error too.
  bool WaitForErrorLine(std::string_view aText, std::chrono::milliseconds aTimeout = std::chrono::seconds(10));
  // Sends a signal and returns at once.
  void Signal(int aSignal);

  // A port no one listens on right now, outside the range the system picks
  // ephemeral ports from, so that no other process is given it meanwhile.
  static unsigned short FreePort();

private:
  // Reads aFd to its end, line by line, into aLines (under mMutex); with
  // aPassOn the bytes go to the test's standard error too.
  void ReadLines(int aFd, std::vector<std::string>& aLines, bool aPassOn);
  void ReadOutput(int aFd);
  void ReadErrors(int aFd);

  TServerOptions mOptions;
  std::filesystem::path mFolder;
  pid_t mPid = -1;
  std::optional<int> mExitStatus;
  unsigned short mPort = 0;
  std::thread mReader;
  std::thread mErrorReader;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
  std::vector<std::string> mErrorLines;
  bool mOutputClosed = false;
};

// True when a wait status says: exited normally with code 0.
bool ExitedCleanly(int aWaitStatus);

// A process's resident memory in KiB (VmRSS); -1 when it cannot be read.
long ResidentKiB(pid_t aPid);

// The server executable the tests run: the one QUORLANE_EXECUTABLE names
// when it is set (the sanitizer passes of the test command run these tests
// against their own build), else this build's.
std::string ServerExecutable();

// Whether that server's resident memory means what it would in production.
// Under AddressSanitizer (freed memory held in quarantine, shadow memory) or
// ThreadSanitizer (shadow memory, its own allocator) it does not, and tests
// of how much memory the server keeps skip; the test command runs them
// against the plain build. Told by the sanitizer runtime the executable
// loads.
bool ResidentMemoryIsMeaningful();
std::string DescribeWaitStatus(int aWaitStatus);

#include <memory>

#include <gtest/gtest.h>

// Base of the test fixtures: every test gets its own server, started on a port
// the system chooses, stopped with SIGTERM afterwards; the server must then
// exit with status 0.
class TServerTest : public ::testing::Test
{
protected:
  // Options of the server of each test; fixtures override to tune it.
  virtual TServerOptions Options() const { return {}; }

  void SetUp() override
  {
    mServer = std::make_unique<TServerProcess>(Options());
    ASSERT_TRUE(mServer->Start()) << "server did not report its port";
  }

  void TearDown() override
  {
    if (mServer && mServer->IsRunning())
    {
      const int status = mServer->Stop();
      EXPECT_TRUE(ExitedCleanly(status)) << "server after SIGTERM: " << DescribeWaitStatus(status);
    }
  }

  unsigned short Port() const { return mServer->Port(); }

  std::unique_ptr<TServerProcess> mServer;
};
