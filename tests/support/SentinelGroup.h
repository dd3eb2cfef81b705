#pragma once

#include "support/RespClient.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

// A Redis Sentinel deployment of the test's own: two redis-servers (index 0
// starts as the master, 1 as its read-only replica), with no persistence,
// and three sentinels that watch them with quorum 2, each on a free loopback
// port, in a temporary folder that goes with this object. Each sentinel's
// file names the other two and the replica, so that none waits for the
// others' hello messages (every 2 s) to find them. The sentinels notice a
// master that stopped answering after 1 s and finish a failover in a few
// seconds. They rewrite their own and the servers' configuration files as
// the roles change; a server or sentinel started again starts from what
// they wrote.
//
// Redis servers and sentinels are named by index (0..1 and 0..2). Not
// thread-safe: one test thread drives it.
class TSentinelGroup
{
public:
  // aRedisPassword, when not empty, is the servers' password (requirepass,
  // masterauth, and the sentinels' auth-pass); aSentinelPassword, when not
  // empty, the sentinels' own (requirepass). aMasterName is the name the
  // sentinels monitor the master under. No spaces or quotes in the servers'
  // password: Redis 7.0's sentinel writes auth-pass back to its file
  // unquoted, and then cannot start from that file again.
  explicit TSentinelGroup(std::string aRedisPassword = {}, std::string aSentinelPassword = {},
                          std::string aMasterName = "quorlane");
  // Kills every process (a frozen one too) and removes the folder.
  ~TSentinelGroup();
  TSentinelGroup(const TSentinelGroup&) = delete;
  TSentinelGroup& operator=(const TSentinelGroup&) = delete;

  // Whether redis-server is installed (it runs the sentinels too); a test
  // skips with a clear message when it is not.
  static bool Installed();

  // Starts the five processes and waits until every sentinel names server 0
  // as the master, sees the replica up with its link to the master up, and
  // sees the other two sentinels: a failover can start right away. False
  // when that did not happen within 20 s.
  bool Start();

  // The name the sentinels monitor the master under.
  std::string MasterName() const { return mMasterName; }
  // "redis-sentinel://127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3/NAME", for
  // port.ini's Store.
  std::string Url() const;
  // The server the first sentinel that answers names as the master: 0 or 1,
  // or -1 when no sentinel answers (or it names neither).
  int MasterIndex() const;
  // Picked when the object is made: known before the first start.
  unsigned short RedisPort(int aIndex) const { return mRedis.at(aIndex).port; }
  unsigned short SentinelPort(int aIndex) const { return mSentinels.at(aIndex).port; }

  // One command to a server or a sentinel (after AUTH with its password), as
  // RespCommand. Throws std::runtime_error when it cannot be reached.
  TRedisReply Command(int aRedis, const std::vector<std::string>& aArguments) const;
  TRedisReply SentinelCommand(int aSentinel, const std::vector<std::string>& aArguments) const;

  // SIGKILL and wait: everything the server held is gone.
  void KillRedis(int aIndex);
  // Starts a killed server again from its configuration file: as a replica
  // of the master the sentinels name when that is the other server, as a
  // master when they name this one, whatever the file says. Waits until it
  // answers PING; false when it did not start.
  bool StartRedis(int aIndex);
  // SIGSTOP and SIGCONT: the server keeps its connections and its data but
  // answers nothing meanwhile.
  void FreezeRedis(int aIndex);
  void ThawRedis(int aIndex);
  // SIGKILL and wait; and a start again from its (rewritten) configuration
  // file, waiting until it answers PING.
  void KillSentinel(int aIndex);
  bool StartSentinel(int aIndex);

  // SENTINEL FAILOVER on the first running sentinel: true when it accepted
  // (the failover then takes a few seconds: see WaitForMaster).
  bool Failover();
  // Until every running sentinel names server aIndex as the master and the
  // server's ROLE says master. False when that did not happen within aBound.
  bool WaitForMaster(int aIndex, std::chrono::milliseconds aBound);
  // Until server aIndex's ROLE says replica of the master the sentinels name,
  // with its link up, and every running sentinel lists it as a replica that
  // answers (not down, not disconnected): a failover could promote it. False
  // when not within aBound. A master the sentinels replaced while it was
  // frozen or cut off stays a master for about 10 s after it is back: they
  // demote it at the first INFO 8 s after they saw it again.
  bool WaitForReplicaOf(int aIndex, std::chrono::milliseconds aBound);

private:
  struct TProcess
  {
    unsigned short port = 0;
    std::filesystem::path config;
    pid_t pid = -1;
  };

  bool Spawn(TProcess& aProcess, std::vector<std::string> aExtraArguments, const std::string& aPassword);
  static void Stop(TProcess& aProcess);
  bool SentinelsReady() const;
  // The master's port as the sentinel names it; empty when it names none.
  // Throws std::runtime_error when the sentinel does not answer.
  std::string MasterPortNamedBy(const TProcess& aSentinel) const;
  // Server aIndex as the sentinel sees it: its SENTINEL replicas fields,
  // empty when the sentinel does not list it.
  std::map<std::string, std::string> ReplicaSeenBy(int aSentinel, int aIndex) const;
  // Writes aReason and the last lines of every process's log to stderr.
  void DumpLogs(const std::string& aReason) const;

  // Constant after construction.
  std::string mRedisPassword;
  std::string mSentinelPassword;
  std::string mMasterName;
  std::filesystem::path mFolder;

  std::array<TProcess, 2> mRedis;
  std::array<TProcess, 3> mSentinels;
};
