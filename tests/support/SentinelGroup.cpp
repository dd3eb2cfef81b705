#include "support/SentinelGroup.h"

#include "support/FreePort.h"

#include <cerrno>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
constexpr const char* RedisServer = "/usr/bin/redis-server";

// Polls are short: a frozen server accepts the connection and never
// answers, and a wait must not spend its bound on one question.
constexpr std::chrono::milliseconds PollTimeout = 1s;
constexpr std::chrono::milliseconds PollInterval = 50ms;
// A process answers PING within milliseconds; this is for a loaded machine.
constexpr std::chrono::seconds StartBound{20};

// A reply of SENTINEL replicas or SENTINEL sentinels describes one instance
// as a flat array of names and values.
std::map<std::string, std::string> Fields(const TRedisReply& aInstance)
{
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i + 1 < aInstance.elements.size(); i += 2)
    fields[aInstance.elements[i].text] = aInstance.elements[i + 1].text;
  return fields;
}

// Until aCondition holds or aBound has passed; a condition that throws (a
// process not answering yet) does not hold.
bool WaitUntil(std::chrono::milliseconds aBound, const std::function<bool()>& aCondition)
{
  const auto end = std::chrono::steady_clock::now() + aBound;
  for (;;)
  {
    try
    {
      if (aCondition())
        return true;
    }
    catch (const std::exception&)
    {
    }
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(PollInterval);
  }
}

void WriteLines(const fs::path& aPath, const std::vector<std::string>& aLines)
{
  std::ofstream file(aPath, std::ios::trunc);
  for (const std::string& line : aLines)
    file << line << "\n";
  if (!file.flush())
    throw std::runtime_error("cannot write " + aPath.string());
}

// A value as Redis reads it from a configuration file: in double quotes,
// with backslash escapes, so that a password may hold spaces.
std::string Quoted(const std::string& aText)
{
  std::string quoted = "\"";
  for (char c : aText)
  {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}
} // namespace

TSentinelGroup::TSentinelGroup(std::string aRedisPassword, std::string aSentinelPassword, std::string aMasterName)
    : mRedisPassword(std::move(aRedisPassword)), mSentinelPassword(std::move(aSentinelPassword)),
      mMasterName(std::move(aMasterName))
{
  std::random_device random;
  mFolder = fs::temp_directory_path() /
            ("quorlane-sentinel-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  fs::create_directories(mFolder);
  for (TProcess& process : mRedis)
    process.port = FreeTcpPort();
  for (TProcess& process : mSentinels)
    process.port = FreeTcpPort();

  for (std::size_t i = 0; i < mRedis.size(); ++i)
  {
    const std::string name = "redis-" + std::to_string(i);
    mRedis[i].config = mFolder / (name + ".conf");
    std::vector<std::string> lines = {
      "port " + std::to_string(mRedis[i].port),
      "bind 127.0.0.1",
      "dir " + Quoted(mFolder.string()),
      "logfile " + Quoted((mFolder / (name + ".log")).string()),
      "daemonize no",
      "save \"\"",
      "appendonly no",
      "replica-read-only yes",
      // Without the default 5 s wait for more replicas to share the
      // transfer: a replica, a restarted old master too, is in sync at once.
      "repl-diskless-sync yes",
      "repl-diskless-sync-delay 0",
    };
    if (!mRedisPassword.empty())
    {
      lines.push_back("requirepass " + Quoted(mRedisPassword));
      lines.push_back("masterauth " + Quoted(mRedisPassword));
    }
    if (i == 1)
      lines.push_back("replicaof 127.0.0.1 " + std::to_string(mRedis[0].port));
    WriteLines(mRedis[i].config, lines);
  }

  // Each sentinel is told the others and the replica from the start:
  // otherwise it learns of them from hello messages, published every 2 s,
  // and of the replica from the master's INFO.
  std::array<std::string, 3> ids;
  for (std::string& id : ids)
    for (int digit = 0; digit < 40; ++digit)
      id += "0123456789abcdef"[random() % 16];
  for (std::size_t i = 0; i < mSentinels.size(); ++i)
  {
    const std::string name = "sentinel-" + std::to_string(i);
    mSentinels[i].config = mFolder / (name + ".conf");
    const std::string master = " " + mMasterName + " ";
    std::vector<std::string> lines = {
      "port " + std::to_string(mSentinels[i].port),
      "bind 127.0.0.1",
      "dir " + Quoted(mFolder.string()),
      "logfile " + Quoted((mFolder / (name + ".log")).string()),
      "daemonize no",
      "sentinel resolve-hostnames no",
      "sentinel announce-ip 127.0.0.1",
      "sentinel monitor" + master + "127.0.0.1 " + std::to_string(mRedis[0].port) + " 2",
      // Down after 1 s without an answer; a failover whose vote fails is
      // tried again after twice failover-timeout, 6 s.
      "sentinel down-after-milliseconds" + master + "1000",
      "sentinel failover-timeout" + master + "3000",
      "sentinel parallel-syncs" + master + "1",
      "sentinel myid " + ids[i],
      "sentinel known-replica" + master + "127.0.0.1 " + std::to_string(mRedis[1].port),
    };
    for (std::size_t other = 0; other < mSentinels.size(); ++other)
      if (other != i)
        lines.push_back("sentinel known-sentinel" + master + "127.0.0.1 " + std::to_string(mSentinels[other].port) +
                        " " + ids[other]);
    if (!mRedisPassword.empty())
      lines.push_back("sentinel auth-pass" + master + Quoted(mRedisPassword));
    // A sentinel reaches the others with the password it asks for itself:
    // all three share one, and need no sentinel-pass.
    if (!mSentinelPassword.empty())
      lines.push_back("requirepass " + Quoted(mSentinelPassword));
    WriteLines(mSentinels[i].config, lines);
  }
}

TSentinelGroup::~TSentinelGroup()
{
  for (TProcess& process : mSentinels)
    Stop(process);
  for (TProcess& process : mRedis)
    Stop(process);
  std::error_code error;
  fs::remove_all(mFolder, error);
}

bool TSentinelGroup::Installed()
{
  return access(RedisServer, X_OK) == 0;
}

bool TSentinelGroup::Start()
{
  // The replica's link is up before the sentinels first ask it for INFO:
  // a replica that reports its link down is not one they would promote.
  const bool started = StartRedis(0) && StartRedis(1) && WaitUntil(StartBound, [&] {
    const TRedisReply role = RespCommand(mRedis[1].port, {"ROLE"}, mRedisPassword, PollTimeout);
    return role.elements.size() == 5 && role.elements[3].text == "connected";
  });
  bool ready = started;
  for (std::size_t i = 0; ready && i < mSentinels.size(); ++i)
    ready = StartSentinel(static_cast<int>(i));
  // They know each other and the replica from their files; connecting and
  // the first answers take about a second.
  ready = ready && WaitUntil(StartBound, [&] { return SentinelsReady(); });
  if (!ready)
    DumpLogs("the sentinel group did not become ready");
  return ready;
}

std::string TSentinelGroup::Url() const
{
  std::string url = "redis-sentinel://";
  for (std::size_t i = 0; i < mSentinels.size(); ++i)
    url += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(mSentinels[i].port);
  return url + "/" + mMasterName;
}

int TSentinelGroup::MasterIndex() const
{
  for (const TProcess& sentinel : mSentinels)
  {
    if (sentinel.pid <= 0)
      continue;
    try
    {
      const std::string port = MasterPortNamedBy(sentinel);
      if (port.empty())
        continue;
      for (std::size_t i = 0; i < mRedis.size(); ++i)
        if (port == std::to_string(mRedis[i].port))
          return static_cast<int>(i);
      return -1;
    }
    catch (const std::exception&)
    {
    }
  }
  return -1;
}

TRedisReply TSentinelGroup::Command(int aRedis, const std::vector<std::string>& aArguments) const
{
  return RespCommand(mRedis.at(aRedis).port, aArguments, mRedisPassword);
}

TRedisReply TSentinelGroup::SentinelCommand(int aSentinel, const std::vector<std::string>& aArguments) const
{
  return RespCommand(mSentinels.at(aSentinel).port, aArguments, mSentinelPassword);
}

void TSentinelGroup::KillRedis(int aIndex)
{
  Stop(mRedis.at(aIndex));
}

bool TSentinelGroup::StartRedis(int aIndex)
{
  TProcess& process = mRedis.at(aIndex);
  if (process.pid > 0)
    return true;
  // The sentinels rewrite a server's file only while it runs: the file of a
  // master that was killed and replaced still says master. Command-line
  // options come after the file's lines and win.
  std::vector<std::string> role;
  const int master = MasterIndex();
  if (master == aIndex)
    role = {"--replicaof", "no", "one"};
  else if (master >= 0)
    role = {"--replicaof", "127.0.0.1", std::to_string(mRedis[master].port)};
  return Spawn(process, role, mRedisPassword);
}

void TSentinelGroup::FreezeRedis(int aIndex)
{
  if (mRedis.at(aIndex).pid > 0)
    kill(mRedis[aIndex].pid, SIGSTOP);
}

void TSentinelGroup::ThawRedis(int aIndex)
{
  if (mRedis.at(aIndex).pid > 0)
    kill(mRedis[aIndex].pid, SIGCONT);
}

void TSentinelGroup::KillSentinel(int aIndex)
{
  Stop(mSentinels.at(aIndex));
}

bool TSentinelGroup::StartSentinel(int aIndex)
{
  TProcess& process = mSentinels.at(aIndex);
  return process.pid > 0 || Spawn(process, {"--sentinel"}, mSentinelPassword);
}

bool TSentinelGroup::Failover()
{
  for (const TProcess& sentinel : mSentinels)
  {
    if (sentinel.pid <= 0)
      continue;
    try
    {
      const TRedisReply reply = RespCommand(sentinel.port, {"SENTINEL", "FAILOVER", mMasterName}, mSentinelPassword);
      return reply.kind == TRedisReply::TKind::Status && reply.text == "OK";
    }
    catch (const std::exception&)
    {
    }
  }
  return false;
}

bool TSentinelGroup::WaitForMaster(int aIndex, std::chrono::milliseconds aBound)
{
  const std::string port = std::to_string(mRedis.at(aIndex).port);
  const bool done = WaitUntil(aBound, [&] {
    int named = 0;
    for (const TProcess& sentinel : mSentinels)
    {
      if (sentinel.pid <= 0)
        continue;
      if (MasterPortNamedBy(sentinel) != port)
        return false;
      ++named;
    }
    const TRedisReply role = RespCommand(mRedis[aIndex].port, {"ROLE"}, mRedisPassword, PollTimeout);
    return named > 0 && !role.elements.empty() && role.elements[0].text == "master";
  });
  if (!done)
    DumpLogs("redis-" + std::to_string(aIndex) + " did not become the master");
  return done;
}

bool TSentinelGroup::WaitForReplicaOf(int aIndex, std::chrono::milliseconds aBound)
{
  const bool done = WaitUntil(aBound, [&] {
    const int master = MasterIndex();
    if (master < 0 || master == aIndex)
      return false;
    // ROLE of a replica: "slave", the master's host and port, the link's
    // state, the offset.
    const TRedisReply role = RespCommand(mRedis.at(aIndex).port, {"ROLE"}, mRedisPassword, PollTimeout);
    if (role.elements.size() != 5 || role.elements[0].text != "slave" ||
        role.elements[2].integer != mRedis[master].port || role.elements[3].text != "connected")
      return false;
    // Only whether they reach it: what else a sentinel says of a replica it
    // learns from INFO, which it asks a replica for every 10 s; during a
    // failover it asks every second, before it picks.
    for (std::size_t i = 0; i < mSentinels.size(); ++i)
    {
      if (mSentinels[i].pid <= 0)
        continue;
      const std::map<std::string, std::string> seen = ReplicaSeenBy(static_cast<int>(i), aIndex);
      if (seen.empty() || seen.at("flags") != "slave")
        return false;
    }
    return true;
  });
  if (!done)
    DumpLogs("redis-" + std::to_string(aIndex) + " did not become a replica");
  return done;
}

bool TSentinelGroup::Spawn(TProcess& aProcess, std::vector<std::string> aExtraArguments, const std::string& aPassword)
{
  std::vector<std::string> arguments = {RedisServer, aProcess.config.string()};
  arguments.insert(arguments.end(), aExtraArguments.begin(), aExtraArguments.end());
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
  aProcess.pid = pid;
  bool exited = false;
  bool answers = false;
  WaitUntil(StartBound, [&] {
    int status = 0;
    exited = waitpid(aProcess.pid, &status, WNOHANG) == aProcess.pid;
    answers = !exited && RespCommand(aProcess.port, {"PING"}, aPassword, PollTimeout).text == "PONG";
    return exited || answers;
  });
  if (exited)
    aProcess.pid = -1;
  if (!answers)
  {
    Stop(aProcess);
    DumpLogs(aProcess.config.filename().string() + " did not start");
  }
  return answers;
}

void TSentinelGroup::Stop(TProcess& aProcess)
{
  if (aProcess.pid <= 0)
    return;
  kill(aProcess.pid, SIGKILL);
  int status = 0;
  while (waitpid(aProcess.pid, &status, 0) < 0 && errno == EINTR)
  {
  }
  aProcess.pid = -1;
}

bool TSentinelGroup::SentinelsReady() const
{
  const int master = MasterIndex();
  if (master < 0)
    return false;
  const int replica = 1 - master;
  const std::string masterPort = std::to_string(mRedis[master].port);
  for (std::size_t i = 0; i < mSentinels.size(); ++i)
  {
    if (MasterPortNamedBy(mSentinels[i]) != masterPort)
      return false;
    const std::map<std::string, std::string> seen = ReplicaSeenBy(static_cast<int>(i), replica);
    if (seen.empty() || seen.at("flags") != "slave" || seen.at("master-link-status") != "ok")
      return false;
    const TRedisReply peers =
      RespCommand(mSentinels[i].port, {"SENTINEL", "sentinels", mMasterName}, mSentinelPassword, PollTimeout);
    std::size_t up = 0;
    for (const TRedisReply& peer : peers.elements)
      up += Fields(peer)["flags"] == "sentinel";
    if (up != mSentinels.size() - 1)
      return false;
  }
  return true;
}

std::string TSentinelGroup::MasterPortNamedBy(const TProcess& aSentinel) const
{
  const TRedisReply address = RespCommand(aSentinel.port, {"SENTINEL", "get-master-addr-by-name", mMasterName},
                                          mSentinelPassword, PollTimeout);
  return address.kind == TRedisReply::TKind::Array && address.elements.size() == 2 ? address.elements[1].text : "";
}

std::map<std::string, std::string> TSentinelGroup::ReplicaSeenBy(int aSentinel, int aIndex) const
{
  const TRedisReply replicas = RespCommand(mSentinels.at(aSentinel).port, {"SENTINEL", "replicas", mMasterName},
                                           mSentinelPassword, PollTimeout);
  for (const TRedisReply& replica : replicas.elements)
  {
    std::map<std::string, std::string> fields = Fields(replica);
    if (fields["port"] == std::to_string(mRedis.at(aIndex).port))
      return fields;
  }
  return {};
}

void TSentinelGroup::DumpLogs(const std::string& aReason) const
{
  // The folder goes with the object: what the processes logged is shown now
  // or never.
  std::cerr << "TSentinelGroup: " << aReason << "; the last lines of each log:\n";
  for (const fs::path& config : {mRedis[0].config, mRedis[1].config, mSentinels[0].config, mSentinels[1].config,
                                 mSentinels[2].config})
  {
    std::ifstream log(fs::path(config).replace_extension(".log"));
    std::deque<std::string> lines;
    for (std::string line; std::getline(log, line);)
    {
      lines.push_back(line);
      if (lines.size() > 15)
        lines.pop_front();
    }
    std::cerr << "--- " << config.stem().string() << ".log\n";
    for (const std::string& line : lines)
      std::cerr << line << "\n";
  }
}
