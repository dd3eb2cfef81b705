#pragma once

#include "integration/History.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class TRedisProcess;
class TSentinelGroup;

namespace history
{
struct TRunSettings
{
  // Sessions in Redis (the instances have routes a, b, c ...); else in one
  // SQLite file all instances share, without routes.
  bool mRedis = true;
  int mInstances = 3;
  int mBrowsers = 12;
  // Faults are done this long, and at least until each kind was done once,
  // between quiet stretches without faults (4 s before, 5 s after).
  std::chrono::seconds mDuration{16};
  std::uint64_t mSeed = 1;
};

// aDefaults, with QUORLANE_HISTORY_SEED and QUORLANE_HISTORY_SECONDS when set.
// (QUORLANE_HISTORY_REPORT, when set, names a file RunHistory writes every
// violation to.)
TRunSettings FromEnvironment(TRunSettings aDefaults);

struct TRunResult
{
  std::vector<std::string> mInstanceNames;
  std::vector<TOperation> mOperations;
  std::vector<TFault> mFaults;
  std::vector<TViolation> mViolations;
  // What went wrong outside the history: an instance that did not start,
  // or did not exit with status 0 after SIGTERM; a browser that gave up.
  std::vector<std::string> mFailures;
  // Counts of the history and the instances' own counters at the end.
  std::string mSummary;
  // Every violation with the operations around it (History.h, Report).
  std::string mReport;
  double mSeconds = 0;
};

// Runs the instances, the browsers and the faults, then checks the history.
// aRedis, for mRedis, is started and stays the caller's; or, with
// aSentinels instead (started, the caller's), the instances find Redis
// through sentinels and the faults are the master's: killed, failed over by
// hand, frozen until the sentinels replace it, and a sentinel down. The
// settings go to standard output first, the seed among them.
TRunResult RunHistory(const TRunSettings& aSettings, TRedisProcess* aRedis, TSentinelGroup* aSentinels = nullptr);
} // namespace history
