#include "integration/History.h"
#include "integration/HistoryWorkload.h"
#include "support/RedisProcess.h"
#include "support/SentinelGroup.h"

#include <algorithm>
#include <iostream>

#include <gtest/gtest.h>

// Randomized histories of browsers typing into their sessions, reading them
// back through any instance and logging out, while instances are stopped,
// killed and started again and Redis is frozen or restarted empty; the
// checker of History.h then judges every answer. The seed and the length
// come from QUORLANE_HISTORY_SEED and QUORLANE_HISTORY_SECONDS (bench/history
// runs it for longer).
using namespace history;

namespace
{
// Fixed so that the test command repeats its choices; the timing differs
// from run to run anyway.
constexpr std::uint64_t DefaultSeed = 20261213;

std::size_t CountOf(const TRunResult& aRun, TKind aKind, TOutcome aOutcome)
{
  return std::count_if(aRun.mOperations.begin(), aRun.mOperations.end(),
                       [&](const TOperation& aOp) { return aOp.mKind == aKind && aOp.mOutcome == aOutcome; });
}

// The run did what the checker needs to find anything: confirmed writes,
// live reads, logouts and every kind of fault asked for.
void ExpectAWorkload(const TRunResult& aRun, const std::vector<TFaultKind>& aFaults)
{
  EXPECT_GT(CountOf(aRun, TKind::Write, TOutcome::Live), 0u);
  EXPECT_GT(CountOf(aRun, TKind::Read, TOutcome::Live), 0u);
  EXPECT_GT(CountOf(aRun, TKind::Logout, TOutcome::LoggedOut), 0u);
  for (const TFaultKind kind : aFaults)
    EXPECT_TRUE(std::any_of(aRun.mFaults.begin(), aRun.mFaults.end(),
                            [&](const TFault& aFault) { return aFault.mKind == kind; }))
      << "fault kind " << static_cast<int>(kind) << " was never done";
}

void Judge(const TRunResult& aRun)
{
  std::cout << aRun.mSummary << std::flush;
  for (const std::string& failure : aRun.mFailures)
    ADD_FAILURE() << failure;
  EXPECT_TRUE(aRun.mViolations.empty()) << aRun.mViolations.size() << " violations in the history:\n" << aRun.mReport;
}
} // namespace

TEST(History, RedisTwoOrThreeInstances)
{
  if (!TRedisProcess::Installed())
    GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  const TRunResult run = RunHistory(FromEnvironment({.mRedis = true, .mInstances = 3, .mSeed = DefaultSeed}), &redis);
  ExpectAWorkload(run, {TFaultKind::Stop, TFaultKind::Kill, TFaultKind::Start, TFaultKind::FreezeStore,
                        TFaultKind::RestartStore, TFaultKind::MadeUpCookies});
  Judge(run);
}

// Two instances that find Redis through three sentinels, while the master is
// killed, replaced by hand (SENTINEL FAILOVER) while it still runs, frozen
// until the sentinels replace it and then thawed (both old masters take
// writes until a sentinel demotes them), and a sentinel is down: no typed
// value lost, no logout undone, no session ended, only 503s with
// Retry-After meanwhile.
TEST(History, RedisWithSentinelsThroughFailovers)
{
  if (!TSentinelGroup::Installed())
    GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
  TSentinelGroup sentinels;
  ASSERT_TRUE(sentinels.Start());
  const TRunResult run =
    RunHistory(FromEnvironment({.mRedis = true, .mInstances = 2, .mSeed = DefaultSeed}), nullptr, &sentinels);
  ExpectAWorkload(run, {TFaultKind::Stop, TFaultKind::Kill, TFaultKind::KillMaster, TFaultKind::FailOver,
                        TFaultKind::FreezeMaster, TFaultKind::SentinelDown, TFaultKind::MadeUpCookies});
  Judge(run);
}

TEST(History, FileStoreTwoProcessesOnOneFile)
{
  const TRunResult run = RunHistory(FromEnvironment({.mRedis = false, .mInstances = 2, .mSeed = DefaultSeed}), nullptr);
  ExpectAWorkload(run, {TFaultKind::Stop, TFaultKind::Kill, TFaultKind::Start, TFaultKind::MadeUpCookies});
  Judge(run);
}
