#pragma once

#include "core/Limits.h"
#include "session/SessionStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TRedisConnection;
struct redisReply;

// How a connection logs in: AUTH [user] password when there is a password,
// SELECT when the database is not 0.
struct TRedisLogin
{
  std::string user;
  std::string password;
  int database = 0;
};

// Where one Redis server or sentinel listens: a TCP address, or a Unix
// socket's path.
struct TRedisEndpoint
{
  std::string host;
  int port = 6379;
  std::string socket; // when not empty, host and port are not used

  // "HOST:PORT", or the socket's path.
  std::string Text() const;
  bool operator==(const TRedisEndpoint&) const = default;
};

// Where to find Redis and how this site's keys are named.
struct TRedisStoreSettings
{
  std::string host;
  int port = 6379;
  std::string socket; // a Unix socket's path instead of host and port
  int database = 0;
  // Sent with AUTH when not empty (with the user name when there is one, as
  // Redis's ACL users want). Never written anywhere: not in a message, not
  // in the store's description.
  std::string user;
  std::string password;
  // With sentinels, host, port and socket are not used: the master is the
  // one the sentinels name for masterName, checked with ROLE before use,
  // and asked for again after a failover. sentinelPassword: the sentinels'
  // own (their requirepass), when they have one.
  std::vector<TRedisEndpoint> sentinels;
  std::string masterName;
  std::string sentinelPassword;
  // Every key and the notice channel start with it: one prefix per site
  // ("quorlane:<cookie name>:"), so that several sites can share a Redis.
  std::string prefix;
  std::chrono::milliseconds commandTimeout = limits::RedisCommandTimeout;
  // How long the hash key (and the keys beside it) outlives the last
  // instance that checked it (they all do, every round): longer than any
  // session's idle time, so that it goes only when every session it keyed
  // has expired too.
  std::chrono::milliseconds hashKeyLifetime{std::chrono::hours(24)};
  // The protocol's times (TSessionStore); only tests that would otherwise
  // wait for them set them shorter.
  std::chrono::milliseconds beatLifetime = TSessionStore::BeatLifetime;
  std::chrono::milliseconds goneLifetime = TSessionStore::GoneLifetime;
  std::chrono::milliseconds recoveryWindow = TSessionStore::RecoveryWindow;
};

// The session store of several instances: Redis (hiredis, without TLS, so
// Redis belongs on loopback or a private network), under the protocol of
// TSessionStore; its scripts keep the rules of session/StoreRules, and the
// conformance table holds them to the memory store's.
//
// Keys, all under PREFIX, each with a TTL:
//   "hashkey": the site's hash key, 32 random bytes (as hex) that the first
//     instance to reach Redis creates and every instance reads, so all
//     instances of a site key their hashes alike with no setting to keep in
//     step; it is also the site's first secret (Secrets). Renewed by every
//     Check (hashKeyLifetime).
//   "session:" + HMAC-SHA256(hash key, identifier) in hex: a session. A
//     keyed hash rather than a plain one: the key names that tools and logs
//     show (MONITOR, SLOWLOG, key-space notices, a dump of the key names)
//     hold nothing that can be checked against a guessed identifier without
//     the hash key, and the keys of one site say nothing of another's. The
//     identifier itself, a live cookie, is never sent to Redis. A hash: "r"
//     the record (none in a marker), "o" the owner ("-" in a marker), "c"
//     its claim, "e" the epoch, "g" the generation, "t" the expiry, which is
//     also the key's (PEXPIREAT).
//   "live:" + claim: a process's check-in, "alive" for beatLifetime after
//     each Check, "gone" for goneLifetime after Leave.
//   "lost": when (Redis's TIME, ms) Redis was last found to have lost its
//     contents: the hash key was missing at a Check of an instance that held
//     it, which writes it back as it was. For recoveryWindow after, and
//     while the hash key is missing, a missing session reads Recovering.
//   "sync:" + claim: with sentinels, written after each read so that the
//     replica's acknowledgement of it covers what the read saw (60 s).
//   "secrets": the secrets of instances that could not reach Redis when
//     they started and made one of their own (and a hash key that another
//     replaced), so that every instance accepts identifiers made with them.
//
// Changes: each is one Lua script on Redis's side, so nothing comes between
// the check and the change: read (the entry with its owner's check-in and
// the recovery flag), take over, write, hand over, end, ask, decline, and
// the Check (hash key, lost time, secrets, check-in). Notices go out from
// the scripts by PUBLISH on PREFIX "owners", each message "KIND KEY EPOCH
// FROMCLAIM TOCLAIM TOOWNER" (ask, moved, absent, ended), and every
// instance, this one too, hears them on a subscription of its own.
//
// Connections: the owner's calls share one (writes, Check, Leave, Decline,
// Count); a taker's call (Read, TakeOver, Ask) borrows one from a small
// pool, with its bound as its timeout; a thread of the store's own holds the
// subscription (from Watch on). After a failure the store is tried again
// after RedisRetryFirst, doubling to RedisRetryMost; until then calls fail at
// once, so a lost Redis never holds a request. An error reply (a Redis out
// of memory refusing writes, "OOM ...") is a TSessionStoreError like any
// failure, without the pause. The watcher is told WriteAllAgain("") when
// the owner's connection comes back or the subscription does (notices may
// have been missed), and WriteAllAgain("it lost its contents") when a Check
// finds a newer "lost" time.
//
// A Redis that cannot be reached at start is no reason not to start: the
// store makes a secret of its own for Secrets(), and shares it ("secrets")
// once it reaches Redis; KeyOf throws until then.
//
// Threads: every call may come from any thread.
class TRedisSessionStore : public TSessionStore
{
public:
  // Tries Redis once (commandTimeout). Throws TSessionStoreError "Session
  // store redis://HOST:PORT/DB cannot be opened: REASON" (never the
  // password) when Redis refuses this program: a wrong or missing password,
  // a database it does not have. One that cannot be reached, or fails
  // otherwise, is tried again as after any failure. Asks Redis its
  // maxmemory-policy (see Warnings).
  TRedisSessionStore(TRedisStoreSettings aSettings, TStoreInstance aInstance);
  ~TRedisSessionStore() override;
  TRedisSessionStore(const TRedisSessionStore&) = delete;
  TRedisSessionStore& operator=(const TRedisSessionStore&) = delete;

  // "redis://HOST:PORT/DB", "unix://PATH?db=DB", or with sentinels
  // "redis-sentinel://HOST:PORT,.../MASTERNAME/DB".
  std::string Description() const override { return mDescription; }
  static std::string DescriptionOf(const TRedisStoreSettings& aSettings);
  // The master's "HOST:PORT" (or socket) as last connected to; with
  // sentinels, empty until one named a master that answered as one.
  std::string Master() const override;
  // Masters that sentinels named in place of the one before.
  std::uint64_t MasterChanges() const override { return mMasterChanges.load(); }
  std::string KeyOf(std::string_view aIdentifier) override;
  // The hash key first (this store's own secret before it was reached),
  // then this store's own and those the others shared, as of the last Check.
  std::vector<std::string> Secrets() override;

  TLookUp Read(std::string_view aKey, std::chrono::milliseconds aBound) override;
  TTaken TakeOver(std::string_view aKey, std::uint64_t aGeneration, const TStoreInstance& aTaker,
                  std::chrono::milliseconds aBound) override;
  void Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
           std::chrono::milliseconds aBound) override;
  TWritten Write(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                 const TOwnership& aOwnership) override;
  TWritten HandOver(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                    const TOwnership& aOwnership, const TStoreInstance& aTaker) override;
  TWritten End(std::string_view aKey, const TOwnership& aOwnership, std::int64_t aMarkerUntil, bool aWhoever) override;
  void Decline(std::string_view aKey, const TStoreInstance& aTaker) override;
  void Check() override;
  void Leave() override;
  // Redis expires keys itself.
  void DeleteExpired(std::int64_t aNow) override;
  // The session keys holding a record, by SCAN.
  std::size_t Count() override;
  void Watch(TStoreWatcher* aWatcher) override;

  // Lines for the host to print: a maxmemory-policy that may evict session
  // keys (allkeys-*, or volatile-*, since every session key has a TTL).
  // Asked at start and at every new connection of the owner's; empty while
  // Redis has not answered, or has renamed CONFIG.
  std::vector<std::string> Warnings() const override;

  // HMAC-SHA256 of aIdentifier under aHashKey, as 64 lowercase hexadecimal
  // characters.
  static std::string KeyedHash(std::string_view aHashKey, std::string_view aIdentifier);

private:
  // A connection to the master within aTimeout: without sentinels the
  // settings' address; with them the master last found, checked with ROLE,
  // or the one the sentinels name now (FindMaster). Stamped with the
  // master's term: one made before the master changed is not used again.
  std::unique_ptr<TRedisConnection> Connect(std::chrono::milliseconds aTimeout);
  std::unique_ptr<TRedisConnection> FindMaster(std::chrono::steady_clock::time_point aEnd);
  // A connection to aMaster that answered as the master, named by a
  // sentinel under configuration epoch aEpoch: it is the master from now on
  // (a new term when it is not the one before), unless a master of a newer
  // epoch was taken already (false).
  bool TakeMaster(const TRedisEndpoint& aMaster, std::int64_t aEpoch);
  // The master of aTerm failed a connection, or is one no longer: the next
  // connection asks the sentinels (nothing without them).
  void ForgetMaster(std::uint64_t aTerm);
  bool Current(const TRedisConnection& aConnection) const;
  // With sentinels: returns once a replica has every change made so far
  // on aConnection, or, when none acknowledges in time, while the sentinels
  // name its master and are not replacing it; throws TSessionStoreError
  // otherwise. Redis answers a change before its replica has it, and a
  // failover promotes the replica: without this, a change confirmed in the
  // old master's last moments is gone on the new one. Nothing without
  // sentinels.
  void WaitForReplica(TRedisConnection& aConnection);
  // Whether a sentinel names the master aConnection was made for, none
  // names another under the same or a newer configuration epoch, and none
  // is failing it over.
  bool SentinelsNameAsSettled(const TRedisConnection& aConnection);
  // A change a script made (aChanged, its answer) counts: with sentinels,
  // once the replica has it (WaitForReplica), and then its notice is
  // published; without them the script published it already.
  void Count(TRedisConnection& aConnection, const redisReply& aChanged);
  void WatchSentinels(); // the sentinel thread: +switch-master notices
  // A new owner's connection: its warnings, then the check script.
  // REQUIRES: mWriteMutex is held.
  std::unique_ptr<TRedisConnection> ConnectWriter();
  void ReadWarnings(TRedisConnection& aConnection);
  // The check script: this process checked in, the hash key read (or
  // written back as it was), the lost time and the shared secrets learnt.
  // REQUIRES: mWriteMutex is held.
  void RunCheck(TRedisConnection& aConnection);
  // A command on a pooled connection (or a new one), within aBound; one
  // retry on a new connection when a pooled one turns out dead (Redis
  // restarted) and time is left.
  template <class TCall>
  auto WithReader(std::chrono::milliseconds aBound, TCall&& aCall);
  // The owner's connection, connecting when there is none and the pause
  // after a failure is over. REQUIRES: mWriteMutex is held.
  TRedisConnection& Writer();
  template <class TCall>
  auto WithWriter(TCall&& aCall);
  void Failed();    // starts or lengthens the pause
  void Succeeded(); // ends it
  void ThrowIfPaused() const;
  // Has the notice thread tell the watcher WriteAllAgain(aWhy).
  void TellWriteAllAgain(const std::string& aWhy);
  void Subscribe(); // the notice thread

  // Constant after construction.
  const TRedisStoreSettings mSettings;
  const TStoreInstance mInstance;
  const std::string mDescription;
  const std::string mHashKeyName;
  const std::string mLostName;
  const std::string mSecretsName;
  const std::string mLiveName;   // "live:" + this process's claim
  const std::string mSyncName;   // "sync:" + this process's claim
  const std::string mLivePrefix; // "live:"
  const std::string mChannel;
  // The channel the changing scripts publish on: none with sentinels, where
  // Count publishes once the change counts.
  const std::string mChangeChannel;
  const std::string mSessionPrefix;
  const int mWakeFd; // an eventfd that wakes the notice thread
  const TRedisLogin mLogin;
  const TRedisLogin mSentinelLogin;
  // Descriptions of the sentinels, for their connections' messages.
  std::vector<std::string> mSentinelNames;

  // The master. Without sentinels it never changes.
  mutable std::mutex mMasterMutex;
  // State below is guarded by mMasterMutex.
  TRedisEndpoint mMaster;
  bool mMasterKnown = false;
  std::int64_t mConfigEpoch = -1; // the sentinels' epoch of the master taken last
  // Bumped whenever the master changes or is forgotten; connections carry
  // the term they were made in.
  std::atomic<std::uint64_t> mTerm{1};
  std::atomic<std::uint64_t> mMasterChanges{0};
  // New masters found, and how many of them a Check has marked as having
  // lost writes (see "lost"); reads answer Recovering while they differ.
  std::atomic<std::uint64_t> mSwitches{0};
  std::atomic<std::uint64_t> mSwitchesMarked{0};
  std::atomic<bool> mStopSentinels{false};
  std::thread mSentinelWatcher;

  // What the store learnt from Redis.
  mutable std::mutex mLearntMutex;
  // State below is guarded by mLearntMutex.
  std::string mHashKey;                   // empty until Redis was reached
  std::string mOwnSecret;                 // made when Redis could not be reached at start
  std::vector<std::string> mRetired;      // hash keys this store held that another replaced
  std::vector<std::string> mSharedOthers; // "secrets", as of the last Check
  std::vector<std::string> mWarnings;

  std::mutex mWriteMutex;
  // State below is guarded by mWriteMutex.
  std::unique_ptr<TRedisConnection> mWriter;
  bool mReconnected = false;           // a new owner's connection since the last Check
  std::optional<std::string> mLostSeen; // the "lost" time at the last check script
  bool mLossFound = false;             // a newer "lost" time, not yet told
  bool mSwitchFound = false;           // this store marked a new master's loss, not yet told

  std::mutex mReadersMutex;
  std::vector<std::unique_ptr<TRedisConnection>> mIdleReaders; // guarded by mReadersMutex

  // Steady-clock milliseconds before which Redis is not tried again, and
  // the current pause.
  std::atomic<std::int64_t> mRetryAt{0};
  std::atomic<std::int64_t> mPause{0};

  std::mutex mWatchMutex;
  std::condition_variable mWatchWake;
  // State below is guarded by mWatchMutex.
  TStoreWatcher* mWatcher = nullptr;
  bool mStopWatching = false;
  std::optional<std::string> mWriteAllAgain; // to be told by the notice thread
  std::thread mSubscriber;                   // started and joined by Watch only
};
