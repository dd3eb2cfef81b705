// The server started as systemd starts a socket-activated service: a
// listening socket opened by someone else is handed in as descriptor 3 with
// LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, and outlives each server
// process, so that clients arriving between two of them wait in its backlog.
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace
{
const std::string ActivePrefix = "HTTP Server is active on port: ";

// A listening TCP socket on a free loopback port, as a socket unit makes it.
int OpenListeningSocket(unsigned short& aPort)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error(std::string("listening socket: ") + std::strerror(errno));
  aPort = ntohs(address.sin_port);
  return fd;
}

// The launcher: the built server in a folder of its own, started again and
// again with aHanded as descriptors 3, 4, ... named by aNames
// (LISTEN_FDNAMES, "http:https"). Standard output is read by a thread;
// standard error passes through to the test's.
class TActivatedServer
{
public:
  TActivatedServer(std::vector<int> aHanded, std::string aNames, const std::string& aPortIni)
      : mHanded(std::move(aHanded)), mNames(std::move(aNames))
  {
    std::string pattern = (fs::temp_directory_path() / "quorlane-sockact-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    mFolder = pattern;
    fs::copy_file(ServerExecutable(), mFolder / "quorlane");
    fs::copy(QUORLANE_WWWROOT, mFolder / "wwwroot", fs::copy_options::recursive);
    std::ofstream(mFolder / "port.ini") << aPortIni;
  }

  ~TActivatedServer()
  {
    if (mPid > 0)
      Stop();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  // Starts the server and waits until it has written aLines lines (or
  // ended its output).
  void Start(std::size_t aLines)
  {
    if (mReader.joinable())
      mReader.join();
    {
      std::lock_guard lock(mMutex);
      mLines.clear();
      mClosed = false;
    }
    std::array<int, 2> pipeFds{};
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    // Everything is made before fork: after it, only async-signal-safe calls.
    const std::string executable = (mFolder / "quorlane").string();
    const std::string folder = mFolder.string();
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "LISTEN_", 7) != 0)
        variables.emplace_back(*variable);
    variables.emplace_back("LISTEN_FDS=" + std::to_string(mHanded.size()));
    variables.emplace_back("LISTEN_FDNAMES=" + mNames);
    variables.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
    std::vector<char*> environment;
    for (std::string& variable : variables)
      environment.push_back(variable.data());
    environment.push_back(nullptr);
    char* const pidDigits = variables.back().data() + std::strlen("LISTEN_PID=");
    char* const arguments[] = {const_cast<char*>(executable.c_str()), nullptr};

    const pid_t pid = fork();
    if (pid < 0)
      throw std::runtime_error("fork failed");
    if (pid == 0)
    {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The child's own pid, as the service manager writes it between fork
      // and exec.
      char reversed[20];
      int digits = 0;
      for (pid_t rest = getpid(); rest > 0; rest /= 10)
        reversed[digits++] = static_cast<char>('0' + rest % 10);
      for (int i = 0; i < digits; ++i)
        pidDigits[i] = reversed[digits - 1 - i];
      dup2(pipeFds[1], STDOUT_FILENO);
      const int devNull = open("/dev/null", O_RDONLY);
      if (devNull >= 0)
        dup2(devNull, STDIN_FILENO);
      // Out of the way first, so that no descriptor is overwritten before it
      // is copied; the copies dup2 makes are not closed on exec.
      const int count = static_cast<int>(mHanded.size());
      for (int i = 0; i < count; ++i)
        dup2(mHanded[i], 100 + i);
      for (int i = 0; i < count; ++i)
        dup2(100 + i, 3 + i);
      syscall(SYS_close_range, static_cast<unsigned>(3 + count), ~0U, 0U);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(folder.c_str()) != 0)
        _exit(126);
      execve(executable.c_str(), arguments, environment.data());
      _exit(127);
    }
    close(pipeFds[1]);
    mPid = pid;
    mReader = std::thread([this, fd = pipeFds[0]] { ReadOutput(fd); });
    std::unique_lock lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mLines.size() >= aLines || mClosed; });
  }

  // SIGTERM, and the wait status once it has exited.
  int Stop()
  {
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
    if (mReader.joinable())
      mReader.join();
    return status;
  }

  const fs::path& Folder() const { return mFolder; }

  std::vector<std::string> Lines() const
  {
    std::lock_guard lock(mMutex);
    return mLines;
  }

  // The port of the first "active" line, 0 without one.
  unsigned short ActivePort() const
  {
    for (const std::string& line : Lines())
      if (line.rfind(ActivePrefix, 0) == 0)
        return static_cast<unsigned short>(std::stoi(line.substr(ActivePrefix.size())));
    return 0;
  }

private:
  void ReadOutput(int aFd)
  {
    std::string pending;
    char buffer[4096];
    for (;;)
    {
      const ssize_t count = read(aFd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR)
        continue;
      if (count <= 0)
        break;
      pending.append(buffer, static_cast<std::size_t>(count));
      std::lock_guard lock(mMutex);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        mLines.push_back(pending.substr(0, end));
      mChanged.notify_all();
    }
    close(aFd);
    std::lock_guard lock(mMutex);
    mClosed = true;
    mChanged.notify_all();
  }

  std::vector<int> mHanded;
  std::string mNames;
  fs::path mFolder;
  pid_t mPid = -1;
  std::thread mReader;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
  bool mClosed = false;
};

enum class TOutcome { Answered, Refused, Reset, ClosedUnanswered, WrongAnswer };

// One GET /$/health on a new connection, read to the server's close;
// aOpen is true while the connection is made and not yet done with.
TOutcome Probe(unsigned short aPort, std::atomic<bool>& aOpen)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  // Long enough for a server to stop and the next to start: the request
  // waits in the backlog meanwhile.
  const timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  TOutcome outcome = TOutcome::Answered;
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    outcome = errno == ECONNREFUSED ? TOutcome::Refused : TOutcome::Reset;
  else
  {
    aOpen = true;
    const std::string request = "GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      outcome = TOutcome::Reset;
    char buffer[1024];
    for (ssize_t count; outcome == TOutcome::Answered && (count = recv(fd, buffer, sizeof buffer, 0)) != 0;)
    {
      if (count < 0 && errno == EINTR)
        continue;
      if (count < 0)
        outcome = TOutcome::Reset;
      else
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    if (outcome == TOutcome::Answered && reply.empty())
      outcome = TOutcome::ClosedUnanswered;
    else if (outcome == TOutcome::Answered &&
             (reply.rfind("HTTP/1.1 200 ", 0) != 0 || reply.substr(reply.size() - 5) != "\r\nOK\n"))
      outcome = TOutcome::WrongAnswer;
  }
  close(fd);
  aOpen = false;
  return outcome;
}

// A client that asks again and again, each time on a new connection, and
// counts what became of each request.
class TLoopingClient
{
public:
  explicit TLoopingClient(unsigned short aPort)
      : mThread([this, aPort] {
          while (!mStop)
          {
            const TOutcome outcome = Probe(aPort, mOpen);
            {
              std::lock_guard lock(mMutex);
              ++mCounts[static_cast<int>(outcome)];
            }
            mChanged.notify_all();
          }
        })
  {
  }
  ~TLoopingClient() { Finish(); }

  void Finish()
  {
    mStop = true;
    if (mThread.joinable())
      mThread.join();
  }
  std::size_t Count(TOutcome aOutcome) const
  {
    std::lock_guard lock(mMutex);
    return mCounts[static_cast<int>(aOutcome)];
  }
  std::string Describe() const
  {
    std::lock_guard lock(mMutex);
    return std::to_string(mCounts[0]) + " answered, " + std::to_string(mCounts[1]) + " refused, " +
           std::to_string(mCounts[2]) + " reset, " + std::to_string(mCounts[3]) + " closed unanswered, " +
           std::to_string(mCounts[4]) + " wrong answers";
  }
  // True while a connection is made and its request not yet done with.
  bool HasOpenConnection() const { return mOpen.load(); }
  // Waits until at least aCount requests have been answered in all.
  bool WaitForAnswered(std::size_t aCount)
  {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(30),
                             [&] { return mCounts[static_cast<int>(TOutcome::Answered)] >= aCount; });
  }

private:
  std::atomic<bool> mStop{false};
  std::atomic<bool> mOpen{false};
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::size_t mCounts[5] = {};
  std::thread mThread;
};

TEST(SocketActivation, FourRestartsOnAHandedInSocketRefuseNoConnection)
{
  unsigned short port = 0;
  const int handed = OpenListeningSocket(port);
  // port.ini names another port: with a socket handed in it must not matter.
  const unsigned short configured = TServerProcess::FreePort();
  ASSERT_NE(configured, port);
  TActivatedServer server({handed}, "http", "[PORTS]\nPort=" + std::to_string(configured) + "\n");
  TLoopingClient client(port);

  constexpr int Restarts = 4;
  for (int start = 0; start <= Restarts; ++start)
  {
    server.Start(2);
    ASSERT_EQ(server.ActivePort(), port) << "start " << start << " did not report the handed-in socket's port";
    // This server answers before the next restart begins.
    ASSERT_TRUE(client.WaitForAnswered(client.Count(TOutcome::Answered) + 3))
        << "start " << start << ": " << client.Describe();
    if (start == 0)
    {
      EXPECT_FALSE(TConnection(configured).IsOpen()) << "the server listens on port.ini's port too";
    }
    if (start == Restarts)
      break;
    const int status = server.Stop();
    ASSERT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
    // No server runs: a connection the client has open now waits in the
    // socket's backlog, and its request must be answered by the next server.
    while (!client.HasOpenConnection())
      std::this_thread::yield();
  }
  client.Finish();
  const int status = server.Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  close(handed);

  EXPECT_GE(client.Count(TOutcome::Answered), std::size_t(5 * 3));
  EXPECT_EQ(client.Count(TOutcome::Refused), 0u);
  EXPECT_EQ(client.Count(TOutcome::Reset), 0u);
  EXPECT_EQ(client.Count(TOutcome::ClosedUnanswered), 0u);
  EXPECT_EQ(client.Count(TOutcome::WrongAnswer), 0u);
}

TEST(SocketActivation, SocketsNamedHttpAndHttpsServeWhatTheirNamesSay)
{
  unsigned short httpPort = 0;
  unsigned short httpsPort = 0;
  const int http = OpenListeningSocket(httpPort);
  const int https = OpenListeningSocket(httpsPort);
  // HTTPS handed in first, and port.ini asks for none: the names decide.
  TActivatedServer server({https, http}, "https:http", "[PORTS]\nPort=0\n");
  const fs::path folder = server.Folder();
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj '/CN=localhost' -keyout '" + (folder / "key.pem").string() + "' -out '" +
                              (folder / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  server.Start(3);
  const std::vector<std::string> lines = server.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], ActivePrefix + std::to_string(httpPort));
  EXPECT_EQ(lines[2], "HTTPS Server is active on port: " + std::to_string(httpsPort));

  TConnectOptions tls;
  tls.mTls = true;
  for (const auto& [port, options] : {std::pair{httpPort, TConnectOptions{}}, std::pair{httpsPort, tls}})
  {
    SCOPED_TRACE(port);
    TConnection connection(port, options);
    ASSERT_TRUE(connection.IsOpen());
    EXPECT_EQ(connection.TlsVersion().empty(), !options.mTls);
    ASSERT_TRUE(connection.Send("GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::optional<THttpResponse> answer = connection.ReadResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->mStatus, 200);
  }
  const int status = server.Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  close(http);
  close(https);
}

// What is handed in as descriptor 3, and why the server refuses it.
struct TBadSocket
{
  const char* what;
  int (*open)();
  const char* reason;
};

int OpenFile()
{
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}
int OpenDatagramSocket()
{
  return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
int OpenUnlistenedSocket()
{
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int OpenUnixListener()
{
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listen(fd, 1); // autobinds to an abstract address
  return fd;
}

TEST(SocketActivation, AHandedInDescriptorThatIsNoListeningTcpSocketIsAStartError)
{
  const TBadSocket cases[] = {
      {"a file", OpenFile, "it is not a socket"},
      {"a UDP socket", OpenDatagramSocket, "it is a socket of another kind"},
      {"a Unix stream listener", OpenUnixListener, "it is a socket of another kind"},
      {"a TCP socket that does not listen", OpenUnlistenedSocket, "it does not listen"},
  };
  for (const TBadSocket& bad : cases)
  {
    SCOPED_TRACE(bad.what);
    const int fd = bad.open();
    ASSERT_GE(fd, 0);
    TActivatedServer server({fd}, "http", "[PORTS]\nPort=0\n");
    server.Start(7);
    const std::vector<std::string> lines = server.Lines();
    const std::string error = std::string("Error: The handed-in socket \"http\" (descriptor 3) is not a listening TCP "
                                          "stream socket: ") + bad.reason + ".";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "HTTP Server failed to open handed-in socket: http"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), error), lines.end()) << "lines: " << testing::PrintToString(lines);
    EXPECT_EQ(server.ActivePort(), 0);
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
    close(fd);
  }
}
} // namespace

namespace
{
const std::string HealthRequest = "GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Over a socket that outlives the process, a client accepted just before
// the stop is sending its request as the stop begins: it must be answered,
// not closed unanswered as a connection waiting for its next request is.
TEST(SocketActivation, AConnectionAcceptedBeforeTheStopIsAnsweredAfterIt)
{
  TServerProcess server;
  ASSERT_TRUE(server.Start());
  TConnection waiting(server.Port());
  TConnection fresh(server.Port());
  // Until the server has accepted the fresh one: two open connections.
  for (;;)
  {
    ASSERT_TRUE(waiting.Send("GET /$/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::optional<THttpResponse> status = waiting.ReadResponse();
    ASSERT_TRUE(status.has_value());
    if (status->mBody.find("open connections: 2\n") != std::string::npos)
      break;
  }
  server.Signal(SIGTERM);
  EXPECT_TRUE(waiting.WaitForClose()) << "a connection waiting for its next request closes at once";
  ASSERT_TRUE(fresh.Send(HealthRequest));
  const std::optional<THttpResponse> answer = fresh.ReadResponse();
  ASSERT_TRUE(answer.has_value()) << "closed unanswered";
  EXPECT_EQ(answer->mStatus, 200);
  EXPECT_EQ(answer->Header("Connection"), "close");
  fresh.Close();
  const int status = server.Stop();
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
}
} // namespace
