#include "support/RedisProcess.h"

#include "support/FreePort.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
constexpr const char* RedisServer = "/usr/bin/redis-server";

// A connection to Redis that reads replies from a buffer of its own.
class TRespConnection
{
public:
  explicit TRespConnection(unsigned short aPort)
  {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
      throw std::runtime_error("redis test client: socket failed");
    timeval timeout{5, 0};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
      close(mFd);
      throw std::runtime_error("redis test client: cannot connect to port " + std::to_string(aPort));
    }
  }
  ~TRespConnection() { close(mFd); }
  TRespConnection(const TRespConnection&) = delete;
  TRespConnection& operator=(const TRespConnection&) = delete;

  TRedisReply Call(const std::vector<std::string>& aArguments)
  {
    std::string out = "*" + std::to_string(aArguments.size()) + "\r\n";
    for (const std::string& argument : aArguments)
      out += "$" + std::to_string(argument.size()) + "\r\n" + argument + "\r\n";
    for (std::size_t sent = 0; sent < out.size();)
    {
      const ssize_t n = send(mFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("redis test client: send failed");
      sent += static_cast<std::size_t>(n);
    }
    return ReadReply();
  }

private:
  void Fill()
  {
    char chunk[16384];
    const ssize_t n = recv(mFd, chunk, sizeof(chunk), 0);
    if (n <= 0)
      throw std::runtime_error("redis test client: connection closed or timed out");
    mBuffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string Line()
  {
    for (;;)
    {
      const std::size_t end = mBuffer.find("\r\n", mRead);
      if (end != std::string::npos)
      {
        std::string line = mBuffer.substr(mRead, end - mRead);
        mRead = end + 2;
        return line;
      }
      Fill();
    }
  }
  std::string Bytes(std::size_t aCount)
  {
    while (mBuffer.size() - mRead < aCount + 2)
      Fill();
    std::string bytes = mBuffer.substr(mRead, aCount);
    mRead += aCount + 2;
    return bytes;
  }
  TRedisReply ReadReply()
  {
    const std::string line = Line();
    if (line.empty())
      throw std::runtime_error("redis test client: empty reply line");
    TRedisReply reply;
    const std::string rest = line.substr(1);
    switch (line[0])
    {
    case '+':
      reply.kind = TRedisReply::TKind::Status;
      reply.text = rest;
      break;
    case '-':
      reply.kind = TRedisReply::TKind::Error;
      reply.text = rest;
      break;
    case ':':
      reply.kind = TRedisReply::TKind::Integer;
      reply.integer = std::stoll(rest);
      break;
    case '$':
      if (std::stoll(rest) < 0)
        reply.kind = TRedisReply::TKind::Nil;
      else
      {
        reply.kind = TRedisReply::TKind::Bulk;
        reply.text = Bytes(static_cast<std::size_t>(std::stoll(rest)));
      }
      break;
    case '*':
      if (std::stoll(rest) < 0)
        reply.kind = TRedisReply::TKind::Nil;
      else
      {
        reply.kind = TRedisReply::TKind::Array;
        for (long long i = 0, n = std::stoll(rest); i < n; ++i)
          reply.elements.push_back(ReadReply());
      }
      break;
    default:
      throw std::runtime_error("redis test client: unknown reply type");
    }
    return reply;
  }

  int mFd = -1;
  std::string mBuffer;
  std::size_t mRead = 0;
};
} // namespace

TRedisProcess::TRedisProcess(std::string aPassword) : mPassword(std::move(aPassword)), mPort(FreeTcpPort())
{
  std::random_device random;
  mFolder = fs::temp_directory_path() / ("quorlane-redis-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  fs::create_directories(mFolder);
}

TRedisProcess::~TRedisProcess()
{
  Kill();
  std::error_code error;
  fs::remove_all(mFolder, error);
}

bool TRedisProcess::Installed()
{
  return access(RedisServer, X_OK) == 0;
}

std::string TRedisProcess::Url() const
{
  return "redis://127.0.0.1:" + std::to_string(mPort);
}

bool TRedisProcess::Start()
{
  if (mPid > 0)
    return true;
  std::vector<std::string> arguments = {RedisServer,      "--port",       std::to_string(mPort), "--bind",
                                        "127.0.0.1",      "--save",       "",                    "--appendonly",
                                        "no",             "--dir",        mFolder.string(),      "--logfile",
                                        (mFolder / "redis.log").string(), "--daemonize", "no"};
  if (!mPassword.empty())
  {
    arguments.push_back("--requirepass");
    arguments.push_back(mPassword);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0)
  {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0)
    {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  mPid = pid;
  // It answers within milliseconds; the bound is for a loaded machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end)
  {
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid)
    {
      mPid = -1;
      return false;
    }
    try
    {
      if (Command({"PING"}).text == "PONG")
        return true;
    }
    catch (const std::exception&)
    {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return false;
}

void TRedisProcess::Kill()
{
  if (mPid <= 0)
    return;
  kill(mPid, SIGKILL);
  int status = 0;
  while (waitpid(mPid, &status, 0) < 0 && errno == EINTR)
  {
  }
  mPid = -1;
}

TRedisReply TRedisProcess::Command(const std::vector<std::string>& aArguments) const
{
  TRespConnection connection(mPort);
  if (!mPassword.empty())
  {
    const TRedisReply auth = connection.Call({"AUTH", mPassword});
    if (auth.kind == TRedisReply::TKind::Error)
      throw std::runtime_error("redis test client: AUTH refused: " + auth.text);
  }
  return connection.Call(aArguments);
}

std::vector<std::string> TRedisProcess::Keys(const std::string& aPattern) const
{
  std::vector<std::string> keys;
  std::string cursor = "0";
  do
  {
    const TRedisReply reply = Command({"SCAN", cursor, "MATCH", aPattern, "COUNT", "1000"});
    if (reply.kind != TRedisReply::TKind::Array || reply.elements.size() != 2)
      throw std::runtime_error("redis test client: unexpected SCAN reply");
    cursor = reply.elements[0].text;
    for (const TRedisReply& key : reply.elements[1].elements)
      keys.push_back(key.text);
  } while (cursor != "0");
  return keys;
}
