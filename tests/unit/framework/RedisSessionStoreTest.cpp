#include "redisstore/RedisSessionStore.h"

#include "support/RedisProcess.h"
#include "support/SentinelGroup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The Redis store's own behaviours, against a redis-server of the test's
// own: start-up, a Redis lost or restarted empty, its settings. The
// protocol's rules are the conformance table's
// (SessionStoreConformanceTest), as every store's are.
namespace
{
using namespace std::chrono_literals;

const TStoreInstance First{"a", 11};
const TStoreInstance Second{"b", 12};

// The reasons of the WriteAllAgain it was told.
class TWriteAllAgain : public TStoreWatcher
{
public:
  void Asked(std::string_view, std::uint64_t, std::uint64_t, std::string_view, std::uint64_t) override {}
  void Moved(std::string_view, std::uint64_t, std::uint64_t) override {}
  void Absent(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void Ended(std::string_view, std::uint64_t) override {}
  void WriteAllAgain(std::string_view aWhy) override
  {
    {
      std::lock_guard lock(mMutex);
      mWhy.emplace_back(aWhy);
    }
    mChanged.notify_all();
  }
  // Whether it was told aWhy, waiting up to 10 s.
  bool Told(const std::string& aWhy)
  {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, 10s, [&] { return std::find(mWhy.begin(), mWhy.end(), aWhy) != mWhy.end(); });
  }

private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mWhy;
};

class RedisSessionStore : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!TRedisProcess::Installed())
      GTEST_SKIP() << "redis-server is not installed";
  }

  TRedisStoreSettings Settings(const TRedisProcess& aRedis) const
  {
    TRedisStoreSettings settings;
    settings.host = "127.0.0.1";
    settings.port = aRedis.Port();
    settings.prefix = "test:";
    return settings;
  }

  // Checks until Redis answers (the store waits between tries after a
  // failure); false when it did not within 10 s.
  static bool CheckUntilReached(TSessionStore& aStore)
  {
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
    {
      try
      {
        aStore.Check();
        return true;
      }
      catch (const TSessionStoreError&)
      {
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }

  static TSessionStore::TWritten Put(TSessionStore& aStore, const std::string& aKey, const std::string& aRecord)
  {
    return aStore.Write(aKey, aRecord, SystemNowMillis() + 60'000, {First.owner, First.claim, 0});
  }
};
} // namespace

TEST_F(RedisSessionStore, ARedisThatRefusesThisProgramStopsItsStartWithoutSayingThePassword)
{
  TRedisProcess redis("pw-right-7Qx");
  ASSERT_TRUE(redis.Start());
  struct TCase
  {
    const char* name;
    const char* password;
    int database;
    const char* reason;
  };
  const TCase cases[] = {
    {"a wrong password", "pw-wrong-9Zk", 0, "WRONGPASS"},
    {"no password", "", 0, "NOAUTH"},
    {"no password, another database", "", 3, "NOAUTH"},
    {"a database it does not have", "pw-right-7Qx", 10'000, "DB index is out of range"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    TRedisStoreSettings settings = Settings(redis);
    settings.password = c.password;
    settings.database = c.database;
    const std::string description =
        "redis://127.0.0.1:" + std::to_string(redis.Port()) + "/" + std::to_string(c.database);
    try
    {
      TRedisSessionStore store(settings, First);
      ADD_FAILURE() << "opened";
    }
    catch (const TSessionStoreError& e)
    {
      const std::string message = e.what();
      EXPECT_NE(message.find("Session store " + description + " cannot be opened: "), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find("pw-"), std::string::npos) << "a password in " << message;
    }
  }
  // The right one opens, and its description names no password.
  TRedisStoreSettings settings = Settings(redis);
  settings.password = "pw-right-7Qx";
  TRedisSessionStore store(settings, First);
  EXPECT_EQ(store.Description(), "redis://127.0.0.1:" + std::to_string(redis.Port()) + "/0");
  EXPECT_NO_THROW(store.Check());
}

TEST_F(RedisSessionStore, ARedisNotThereAtStartIsUsedOnceItAnswersWithTheSecretMadeMeanwhile)
{
  TRedisProcess redis;
  TRedisSessionStore first(Settings(redis), First);
  const std::vector<std::string> own = first.Secrets();
  ASSERT_EQ(own.size(), 1u) << "a secret of its own, for identifiers made meanwhile";
  EXPECT_EQ(own[0].size(), 64u);
  EXPECT_THROW(first.KeyOf("identifier"), TSessionStoreError);
  EXPECT_THROW(first.Check(), TSessionStoreError);

  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(CheckUntilReached(first));
  // The first to reach Redis: its secret is the site's hash key.
  const TRedisReply hashKey = redis.Command({"GET", "test:hashkey"});
  EXPECT_EQ(hashKey.text, own[0]);
  EXPECT_EQ(first.Secrets(), own);
  EXPECT_EQ(first.KeyOf("identifier"), "test:session:" + TRedisSessionStore::KeyedHash(own[0], "identifier"));

  TRedisSessionStore second(Settings(redis), Second);
  EXPECT_EQ(second.Secrets(), own);
  EXPECT_EQ(second.KeyOf("identifier"), first.KeyOf("identifier"));
}

TEST_F(RedisSessionStore, ASecretMadeWhileRedisWasAwayIsSharedWithTheOthers)
{
  TRedisProcess redis;
  TRedisSessionStore late(Settings(redis), First);
  const std::string own = late.Secrets().at(0);
  ASSERT_TRUE(redis.Start());
  TRedisSessionStore early(Settings(redis), Second); // reaches Redis first
  const std::string hashKey = early.Secrets().at(0);
  ASSERT_NE(hashKey, own);

  ASSERT_TRUE(CheckUntilReached(late));
  EXPECT_EQ(late.Secrets(), (std::vector<std::string>{hashKey, own}));
  early.Check();
  EXPECT_EQ(early.Secrets(), (std::vector<std::string>{hashKey, own}));
}

TEST_F(RedisSessionStore, ARedisRestartedEmptyGetsItsHashKeyBackAndTheHoldersWriteAgain)
{
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  TRedisSessionStore first(Settings(redis), First);
  TRedisSessionStore second(Settings(redis), Second);
  TWriteAllAgain firstTold;
  TWriteAllAgain secondTold;
  first.Watch(&firstTold);
  second.Watch(&secondTold);
  first.Check();
  second.Check();
  const std::string key = first.KeyOf("identifier");
  ASSERT_EQ(Put(first, key, "x").result, TSessionStore::TWritten::TResult::Written);

  redis.Kill();
  EXPECT_THROW(first.Check(), TSessionStoreError);
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(CheckUntilReached(first));
  EXPECT_TRUE(firstTold.Told("it lost its contents"));
  EXPECT_EQ(first.KeyOf("identifier"), key) << "the hash key is written back as it was";
  EXPECT_EQ(first.Read(key, 1s).kind, TLookUp::TKind::Recovering);
  // The other instance finds out at its own next check.
  ASSERT_TRUE(CheckUntilReached(second));
  EXPECT_TRUE(secondTold.Told("it lost its contents"));
  ASSERT_EQ(Put(first, key, "again").result, TSessionStore::TWritten::TResult::Written);
  EXPECT_EQ(second.Read(key, 1s).session.record, "again");
  first.Watch(nullptr);
  second.Watch(nullptr);
}

TEST_F(RedisSessionStore, AMaxmemoryPolicyThatMayEvictSessionsIsWarnedOf)
{
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  struct TCase
  {
    const char* policy;
    bool warned;
  };
  const TCase cases[] = {
    {"noeviction", false},
    // Every session key has a TTL, so volatile-* policies may take them too.
    {"volatile-lru", true},
    {"volatile-lfu", true},
    {"volatile-random", true},
    {"volatile-ttl", true},
    {"allkeys-lru", true},
    {"allkeys-lfu", true},
    {"allkeys-random", true},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.policy);
    ASSERT_EQ(redis.Command({"CONFIG", "SET", "maxmemory-policy", c.policy}).text, "OK");
    TRedisSessionStore store(Settings(redis), First);
    const std::vector<std::string> warnings = store.Warnings();
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned)
    {
      EXPECT_NE(warnings[0].find(c.policy), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("noeviction"), std::string::npos) << warnings[0];
    }
  }
  // A Redis that does not let this program ask (CONFIG renamed, or refused
  // to its user) is no reason not to start, nor one to warn.
  ASSERT_EQ(redis.Command({"ACL", "SETUSER", "default", "-config"}).text, "OK");
  TRedisSessionStore store(Settings(redis), First);
  EXPECT_TRUE(store.Warnings().empty());
  EXPECT_NO_THROW(store.Check());
}

TEST_F(RedisSessionStore, ARedisOutOfMemoryFailsTheCallWithoutPausingTheStore)
{
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  TRedisSessionStore store(Settings(redis), First);
  const std::string key = store.KeyOf("identifier");
  ASSERT_EQ(redis.Command({"CONFIG", "SET", "maxmemory", "1"}).text, "OK");
  try
  {
    Put(store, key, "x");
    ADD_FAILURE() << "written";
  }
  catch (const TSessionStoreError& e)
  {
    EXPECT_NE(std::string(e.what()).find("OOM"), std::string::npos) << e.what();
  }
  // Redis answered: nothing to wait for before the next call.
  ASSERT_EQ(redis.Command({"CONFIG", "SET", "maxmemory", "0"}).text, "OK");
  EXPECT_EQ(Put(store, key, "x").result, TSessionStore::TWritten::TResult::Written);
  EXPECT_NO_THROW(store.Check());
}

// Redis answers a change before its replica has it, and a failover promotes
// the replica: under sentinels a change counts once the replica
// acknowledged it, or, when none does, while the sentinels vouch for the
// master (no failover under way). With neither, it fails.
TEST_F(RedisSessionStore, UnderSentinelsAChangeCountsOnceTheReplicaOrTheSentinelsVouchForIt)
{
  TSentinelGroup group;
  ASSERT_TRUE(group.Start());
  TRedisStoreSettings settings;
  settings.masterName = group.MasterName();
  settings.prefix = "test:";
  for (int i = 0; i < 3; ++i)
    settings.sentinels.push_back({"127.0.0.1", group.SentinelPort(i), ""});
  TRedisSessionStore store(settings, First);
  ASSERT_TRUE(CheckUntilReached(store));
  const std::string key = store.KeyOf("identifier");
  ASSERT_EQ(Put(store, key, "first").result, TSessionStore::TWritten::TResult::Written);

  // A frozen replica acknowledges nothing; the sentinels still name the
  // master.
  group.FreezeRedis(1);
  EXPECT_EQ(Put(store, key, "replica frozen").result, TSessionStore::TWritten::TResult::Written);

  // Nobody vouches for it: the change does not count.
  for (int i = 0; i < 3; ++i)
    group.KillSentinel(i);
  try
  {
    Put(store, key, "replica frozen, sentinels down");
    ADD_FAILURE() << "counted as written with nobody to vouch for the master";
  }
  catch (const TSessionStoreError& e)
  {
    EXPECT_NE(std::string(e.what()).find("no replica"), std::string::npos) << e.what();
  }
  // Once the replica answers, it vouches again.
  group.ThawRedis(1);
  EXPECT_EQ(Put(store, key, "thawed").result, TSessionStore::TWritten::TResult::Written);
  EXPECT_EQ(store.Read(key, 1s).session.record, "thawed");
}
