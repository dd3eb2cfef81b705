#include "support/RedisProcess.h"

#include "support/FreePort.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
constexpr const char* RedisServer = "/usr/bin/redis-server";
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
  return RespCommand(mPort, aArguments, mPassword);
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
