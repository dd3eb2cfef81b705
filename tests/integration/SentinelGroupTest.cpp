// The Sentinel deployment the store's failover tests stand on: if it does
// not fail over as Redis documents, those tests prove nothing.
#include "support/SentinelGroup.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

#define SKIP_WITHOUT_REDIS()                                                                                           \
  if (!TSentinelGroup::Installed())                                                                                    \
  GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh --tests installs it)"

namespace
{
// The sentinels notice a dead master after 1 s (down-after-milliseconds),
// agree and promote in about two more; the rest is for a loaded machine.
constexpr std::chrono::milliseconds FailoverBound = 15s;
// A master that is replaced while it still runs (a manual failover, a
// freeze) is demoted at the first INFO a sentinel sends it 8 s after the
// switch: within 10 s more.
constexpr std::chrono::milliseconds DemotionBound = 25s;

// The value of aKey on server aIndex once it is aExpected (replication is
// asynchronous), or what it was when the bound ran out.
std::string ReadBack(const TSentinelGroup& aGroup, int aIndex, const std::string& aKey, const std::string& aExpected)
{
  std::string value;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;)
  {
    value = aGroup.Command(aIndex, {"GET", aKey}).text;
    if (value == aExpected)
      break;
    std::this_thread::sleep_for(20ms);
  }
  return value;
}

// Written to the master and acknowledged by the replica: a failover that
// follows keeps it.
void WriteReplicated(const TSentinelGroup& aGroup, int aMaster, const std::string& aKey, const std::string& aValue)
{
  ASSERT_EQ(aGroup.Command(aMaster, {"SET", aKey, aValue}).text, "OK");
  ASSERT_EQ(aGroup.Command(aMaster, {"WAIT", "1", "5000"}).integer, 1);
}
} // namespace

TEST(SentinelGroup, MasterTakesWritesThatTheReplicaReadsBehindPasswords)
{
  SKIP_WITHOUT_REDIS();
  TSentinelGroup group("redis-secret", "sentinel-secret", "orders");
  ASSERT_TRUE(group.Start());
  EXPECT_EQ(group.MasterIndex(), 0);
  EXPECT_EQ(group.Url(), "redis-sentinel://127.0.0.1:" + std::to_string(group.SentinelPort(0)) + ",127.0.0.1:" +
                           std::to_string(group.SentinelPort(1)) + ",127.0.0.1:" +
                           std::to_string(group.SentinelPort(2)) + "/orders");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(group.SentinelCommand(i, {"SENTINEL", "ckquorum", "orders"}).kind, TRedisReply::TKind::Status) << i;

  ASSERT_EQ(group.Command(0, {"SET", "greeting", "hello"}).text, "OK");
  EXPECT_EQ(ReadBack(group, 1, "greeting", "hello"), "hello");
  const TRedisReply refused = group.Command(1, {"SET", "greeting", "bye"});
  EXPECT_EQ(refused.kind, TRedisReply::TKind::Error);
  EXPECT_EQ(refused.text.rfind("READONLY", 0), 0u) << refused.text;

  // Both passwords are in force: without them, nothing but AUTH is answered.
  const std::pair<const char*, unsigned short> guarded[] = {
    {"master", group.RedisPort(0)},
    {"replica", group.RedisPort(1)},
    {"sentinel", group.SentinelPort(2)},
  };
  for (const auto& [what, port] : guarded)
  {
    SCOPED_TRACE(what);
    const TRedisReply reply = RespCommand(port, {"PING"});
    EXPECT_EQ(reply.kind, TRedisReply::TKind::Error);
    EXPECT_EQ(reply.text.rfind("NOAUTH", 0), 0u) << reply.text;
  }
  // ...and the sentinels' is their own.
  EXPECT_THROW(RespCommand(group.SentinelPort(0), {"PING"}, "redis-secret"), std::runtime_error);
}

// With both passwords: the sentinels vote with theirs, promote and demote
// with the servers', and the restarted master syncs with masterauth. One
// sentinel is down meanwhile: two of three still make the quorum and the
// majority, and the third learns the new master from them when it is back.
TEST(SentinelGroup, PromotesTheReplicaWhenTheMasterDiesAndTakesTheOldMasterBackAsReplica)
{
  SKIP_WITHOUT_REDIS();
  TSentinelGroup group("redis-secret", "sentinel-secret");
  ASSERT_TRUE(group.Start());
  WriteReplicated(group, 0, "before", "1");

  group.KillSentinel(0);
  group.KillRedis(0);
  ASSERT_TRUE(group.WaitForMaster(1, FailoverBound));
  EXPECT_EQ(group.MasterIndex(), 1);
  EXPECT_EQ(group.Command(1, {"GET", "before"}).text, "1");
  ASSERT_EQ(group.Command(1, {"SET", "after", "2"}).text, "OK");

  // It comes back empty (no persistence) and takes the new master's data.
  ASSERT_TRUE(group.StartRedis(0));
  ASSERT_TRUE(group.WaitForReplicaOf(0, FailoverBound));
  EXPECT_EQ(ReadBack(group, 0, "after", "2"), "2");
  EXPECT_EQ(ReadBack(group, 0, "before", "1"), "1");

  // The sentinel's file still names the old master.
  ASSERT_TRUE(group.StartSentinel(0));
  ASSERT_TRUE(group.WaitForMaster(1, FailoverBound));
  EXPECT_EQ(group.SentinelCommand(0, {"SENTINEL", "get-master-addr-by-name", "quorlane"}).elements.at(1).text,
            std::to_string(group.RedisPort(1)));
}

TEST(SentinelGroup, ManualFailoverSwitchesTheRoles)
{
  SKIP_WITHOUT_REDIS();
  TSentinelGroup group;
  ASSERT_TRUE(group.Start());
  WriteReplicated(group, 0, "kept", "yes");

  ASSERT_TRUE(group.Failover());
  ASSERT_TRUE(group.WaitForMaster(1, FailoverBound));
  // The old master is alive, and a master until the sentinels demote it
  // themselves, about 10 s later.
  ASSERT_TRUE(group.WaitForReplicaOf(0, DemotionBound));
  EXPECT_EQ(group.Command(1, {"GET", "kept"}).text, "yes");
  ASSERT_EQ(group.Command(1, {"SET", "kept", "still"}).text, "OK");
  EXPECT_EQ(ReadBack(group, 0, "kept", "still"), "still");
  EXPECT_EQ(group.Command(0, {"SET", "kept", "no"}).text.rfind("READONLY", 0), 0u);
}
