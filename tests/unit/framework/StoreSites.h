#pragma once

#include "filestore/FileSessionStore.h"
#include "redisstore/RedisSessionStore.h"
#include "session/MemorySessionStore.h"

#include "support/RedisProcess.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

// The processes of the session store conformance table
// (SessionStoreConformanceTest) and the stores they share: a site of each
// kind, and a watcher that writes down what it is told.
namespace store_sites
{
constexpr int A = 0;
constexpr int B = 1;
constexpr int C = 2;
constexpr int Any = -1;
constexpr int Processes = 3;
// Claims as a store must keep them: A's is past 2^63 (a signed 64-bit
// column) and past 2^53 (a Lua number).
constexpr std::uint64_t Claims[Processes] = {0xF000000000000001, 2, 3};
constexpr const char* Owners[Processes] = {"a", "b", "c"};
constexpr const char* ProcessNames[Processes] = {"A", "B", "C"};

// Names for what the table writes short: store keys by the identifier they
// were made from, claims by their process.
class TNames
{
public:
  void Add(const std::string& aKey, const std::string& aName)
  {
    std::lock_guard lock(mMutex);
    mKeys[aKey] = aName;
  }
  std::string Key(std::string_view aKey) const
  {
    std::lock_guard lock(mMutex);
    const auto found = mKeys.find(std::string(aKey));
    return found != mKeys.end() ? found->second : "key?" + std::string(aKey);
  }
  static std::string Claim(std::uint64_t aClaim)
  {
    if (aClaim == 0)
      return "any";
    for (int p = 0; p < Processes; ++p)
      if (Claims[p] == aClaim)
        return ProcessNames[p];
    return "claim?" + std::to_string(aClaim);
  }

private:
  mutable std::mutex mMutex;
  std::map<std::string, std::string> mKeys;
};

// What one process's watcher was told, one line per notice.
class TRecorder : public TStoreWatcher
{
public:
  explicit TRecorder(const TNames& aNames) : mNames(aNames) {}

  void Asked(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aOwnerClaim, std::string_view aTakerOwner,
             std::uint64_t aTakerClaim) override
  {
    std::string line = "asked " + mNames.Key(aKey) + " e" + std::to_string(aEpoch) + " " +
                       TNames::Claim(aOwnerClaim) + "->" + TNames::Claim(aTakerClaim);
    const std::string taker = TNames::Claim(aTakerClaim);
    if (taker.size() != 1 || aTakerOwner != Owners[taker[0] - 'A'])
      line += " as " + std::string(aTakerOwner);
    Add(std::move(line));
  }
  void Moved(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aToClaim) override
  {
    Add("moved " + mNames.Key(aKey) + " e" + std::to_string(aEpoch) + " " + TNames::Claim(aToClaim));
  }
  void Absent(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aFromClaim, std::uint64_t aToClaim) override
  {
    Add("absent " + mNames.Key(aKey) + " e" + std::to_string(aEpoch) + " " + TNames::Claim(aFromClaim) + "->" +
        TNames::Claim(aToClaim));
  }
  void Ended(std::string_view aKey, std::uint64_t aEpoch) override
  {
    Add("ended " + mNames.Key(aKey) + " e" + std::to_string(aEpoch));
  }
  void WriteAllAgain(std::string_view aWhy) override
  {
    Add(aWhy.empty() ? "write all again" : "write all again, lost");
  }

  // What it was told before the sentinel about aSentinel, which it waits
  // for up to aTimeout; it forgets both. Nothing when the sentinel did not
  // come.
  std::optional<std::vector<std::string>> Until(const std::string& aSentinel, std::chrono::milliseconds aTimeout)
  {
    const std::string sentinel = "absent " + aSentinel + " ";
    std::unique_lock lock(mMutex);
    std::vector<std::string>::iterator found;
    const auto seen = [&] {
      found = std::find_if(mLines.begin(), mLines.end(),
                           [&](const std::string& aLine) { return aLine.starts_with(sentinel); });
      return found != mLines.end();
    };
    if (!mTold.wait_for(lock, aTimeout, seen))
      return std::nullopt;
    std::vector<std::string> before(mLines.begin(), found);
    mLines.erase(mLines.begin(), found + 1);
    // Other processes' sentinels are not the step's.
    std::erase_if(before, [](const std::string& aLine) { return aLine.starts_with("absent ~"); });
    return before;
  }

private:
  void Add(std::string aLine)
  {
    {
      std::lock_guard lock(mMutex);
      mLines.push_back(std::move(aLine));
    }
    mTold.notify_all();
  }

  const TNames& mNames;
  std::mutex mMutex;
  std::condition_variable mTold;
  std::vector<std::string> mLines;
};

// One store of each kind, for one case: how its processes open it, its
// clock, and how time passes and contents are lost there.
class TSite
{
public:
  virtual ~TSite() = default;
  virtual std::unique_ptr<TSessionStore> Open(const TStoreInstance& aInstance) = 0;
  // Once every process has opened the store.
  virtual void Settle() {}
  virtual std::int64_t Now() = 0;
  virtual void Pass(std::chrono::milliseconds aTime) = 0;
  virtual void LoseContents() = 0;
  virtual std::chrono::milliseconds BeatLifetime() const { return TSessionStore::BeatLifetime; }
  virtual std::chrono::milliseconds RecoveryWindow() const { return TSessionStore::RecoveryWindow; }
  // An expiry that comes within a case.
  virtual std::chrono::milliseconds Short() const { return std::chrono::milliseconds(1000); }
};

// A clock the test moves.
class TFakeClockSite : public TSite
{
public:
  std::int64_t Now() override { return mNow.load(); }
  void Pass(std::chrono::milliseconds aTime) override { mNow += aTime.count(); }

protected:
  std::atomic<std::int64_t> mNow{1'700'000'000'000};
};

class TMemorySite : public TFakeClockSite
{
public:
  std::unique_ptr<TSessionStore> Open(const TStoreInstance& aInstance) override
  {
    return std::make_unique<TMemorySessionStore>(mBackend, aInstance);
  }
  void LoseContents() override { mBackend->LoseContents(); }

private:
  std::shared_ptr<TMemorySessionStore::TBackend> mBackend =
      std::make_shared<TMemorySessionStore::TBackend>([this] { return Now(); });
};

class TFileSite : public TFakeClockSite
{
public:
  explicit TFileSite(const std::string& aName)
      : mFolder(std::filesystem::temp_directory_path() / ("conformance-" + std::to_string(::getpid()) + "-" + aName))
  {
    std::filesystem::remove_all(mFolder);
    std::filesystem::create_directories(mFolder);
  }
  ~TFileSite() override
  {
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }
  std::unique_ptr<TSessionStore> Open(const TStoreInstance& aInstance) override
  {
    return std::make_unique<TFileSessionStore>(mFolder / "sessions.db", aInstance, [this] { return Now(); });
  }
  // A new file reads as Recovering for a while, as one made anew does.
  void Settle() override { Pass(RecoveryWindow()); }
  // As an operator's rm of the file alone: its -wal and -shm stay.
  void LoseContents() override { std::filesystem::remove(mFolder / "sessions.db"); }

private:
  std::filesystem::path mFolder;
};

// One redis-server for the whole program; each case has a prefix (a site)
// of its own in it.
inline TRedisProcess* SharedRedis()
{
  static std::unique_ptr<TRedisProcess> redis = [] {
    auto process = std::make_unique<TRedisProcess>();
    if (!process->Start())
      process.reset();
    return process;
  }();
  return redis.get();
}

class TRedisSite : public TSite
{
public:
  TRedisSite(TRedisProcess& aRedis, const std::string& aName) : mRedis(aRedis)
  {
    mSettings.host = "127.0.0.1";
    mSettings.port = aRedis.Port();
    // A prefix of its own, though the test runs again (--gtest_repeat).
    static std::atomic<int> sites{0};
    mSettings.prefix = "conformance:" + aName + ":" + std::to_string(++sites) + ":";
    // Short, so that a case waits for them a moment only.
    mSettings.beatLifetime = std::chrono::milliseconds(500);
    mSettings.recoveryWindow = std::chrono::milliseconds(1000);
  }
  std::unique_ptr<TSessionStore> Open(const TStoreInstance& aInstance) override
  {
    return std::make_unique<TRedisSessionStore>(mSettings, aInstance);
  }
  std::int64_t Now() override { return SystemNowMillis(); }
  // Redis keeps its own time: a margin for the round trips.
  void Pass(std::chrono::milliseconds aTime) override
  {
    std::this_thread::sleep_for(aTime + std::chrono::milliseconds(100));
  }
  void LoseContents() override { mRedis.Command({"FLUSHALL"}); }
  std::chrono::milliseconds BeatLifetime() const override { return mSettings.beatLifetime; }
  std::chrono::milliseconds RecoveryWindow() const override { return mSettings.recoveryWindow; }
  std::chrono::milliseconds Short() const override { return std::chrono::milliseconds(300); }

private:
  TRedisProcess& mRedis;
  TRedisStoreSettings mSettings;
};
} // namespace store_sites
