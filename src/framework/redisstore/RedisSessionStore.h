#pragma once

#include "core/Limits.h"
#include "session/SessionStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Where to find Redis and how this site's keys are named.
struct TRedisStoreSettings
{
  std::string host;
  int port = 6379;
  int database = 0;
  // Sent with AUTH when not empty. Never written anywhere: not in a message,
  // not in the store's description.
  std::string password;
  // Every key and the notice channel start with it: one prefix per site
  // ("quorlane:<cookie name>:"), so that several sites can share a Redis.
  std::string prefix;
  // This instance's route: the owner named in the records it writes.
  std::string owner;
  std::chrono::milliseconds commandTimeout = limits::RedisCommandTimeout;
  // How long the hash key outlives the last instance that checked it (they
  // all do, every round): longer than any session's idle time, so that it
  // goes only when every session it keyed has expired too.
  std::chrono::milliseconds hashKeyLifetime{std::chrono::hours(24)};
};

// The session store of several instances: Redis (hiredis, without TLS, so
// Redis belongs on loopback or a private network).
//
// Keys. PREFIX "hashkey" holds the site's hash key, 32 random bytes (as hex)
// that the first instance to reach Redis creates (in one script: read it,
// or create it when missing) and every instance reads; so all instances of
// a site key their hashes alike with no setting to keep in step. Like every
// key it has a TTL (hashKeyLifetime, renewed at every check). A session
// is stored under PREFIX "session:" + HMAC-SHA256(hash key, identifier) in
// hex. A keyed hash rather than a plain one: the key names that tools and
// logs show (MONITOR, SLOWLOG, key-space notices, a dump of the key names)
// hold nothing that can be checked against a guessed identifier without
// the hash key, and the keys of one site say nothing of another's. The
// identifier itself, a live cookie, is never sent to Redis.
//
// A session's key is a hash: "r" the record (session/SessionRecord), "o"
// the owning instance's route, "c" its claim (a random token the owning
// process drew at its start, telling it from an earlier run under the same
// route), "g" the generation, raised by every write and
// takeover. Its expiry (PEXPIREAT) is the session's: the end of its idle
// time as of the last write. Every change is one Lua script on Redis's
// side, so nothing comes between the check and the change:
//   take over: if "g" is still the one read, set "o" and "c" to the
//     taker's and raise "g"; when the owner changed, PUBLISH the key and the
//     new owner on PREFIX "owners", where every instance listens;
//   write: only while "o" and "c" are the writer's (or the key is missing:
//     a Redis that restarted empty is filled again);
//   delete: only then, too; it leaves "o" "-" (no route has that name)
//     and no record, until the
//     end of the session's idle time, so that a stale copy elsewhere cannot
//     write the ended session back.
//
// Connections: the writer's thread has one (writes, deletions, Check); a
// request taking a session over borrows one from a small pool, with the
// request's bound as its timeout; a thread of the store's own holds the
// subscription to the notices (from Watch on). After a failure the store
// is tried again after RedisRetryFirst, doubling to RedisRetryMost; until
// then calls fail at once, so a lost Redis never holds a request. When the
// writer's connection comes back, when the subscription does (notices may
// have been missed), or when the hash key has vanished (Redis restarted
// empty; it is written back as it was), the watcher is asked to write
// every session again.
//
// Threads: every call may come from any thread.
class TRedisSessionStore : public TSessionStore
{
public:
  // Tries Redis once (commandTimeout). Throws TSessionStoreError, naming the
  // store (never the password) and Redis's answer, when Redis refuses this
  // program (a wrong or missing password, a database it does not have); one
  // that cannot be reached is no reason not to start: the store is tried
  // again as after any failure.
  explicit TRedisSessionStore(TRedisStoreSettings aSettings);
  ~TRedisSessionStore() override;
  TRedisSessionStore(const TRedisSessionStore&) = delete;
  TRedisSessionStore& operator=(const TRedisSessionStore&) = delete;

  // "redis://HOST:PORT/DB": the store in messages.
  const std::string& Description() const { return mDescription; }

  std::optional<std::string> Get(std::string_view aKey, std::chrono::milliseconds aBound) override;
  // Unconditional: the record, owned by this instance under claim 0.
  void Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt) override;
  void Delete(std::string_view aKey) override;
  // Redis expires keys itself.
  void DeleteExpired(std::int64_t aNow) override;
  // The session keys holding a record (an ended session's marker is none).
  std::size_t Count() override;

  bool Shared() const override { return true; }
  std::string KeyOf(std::string_view aIdentifier) override;
  std::optional<TStoredSession> Read(std::string_view aKey, std::chrono::milliseconds aBound) override;
  TTakeOver TakeOver(std::string_view aKey, std::string_view aOwner, std::uint64_t aGeneration, std::uint64_t aClaim,
                     std::chrono::milliseconds aBound) override;
  bool PutIfOwner(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt, std::string_view aOwner,
                  std::uint64_t aClaim) override;
  void DeleteIfOwner(std::string_view aKey, std::string_view aOwner, std::uint64_t aClaim,
                     std::int64_t aMarkerUntil) override;
  void Check() override;
  void Watch(TOwnershipWatcher* aWatcher) override;

  // HMAC-SHA256 of aIdentifier under aHashKey, as 64 lowercase hexadecimal
  // characters.
  static std::string KeyedHash(std::string_view aHashKey, std::string_view aIdentifier);

  class TConnection; // one hiredis connection

private:
  std::unique_ptr<TConnection> Connect(std::chrono::milliseconds aTimeout);
  // The hash key from Redis, created when missing; true when it was missing
  // (or another than the one held). mWriteMutex held.
  bool FetchHashKey(TConnection& aConnection);
  // A command on a pooled connection (or a new one), within aBound; one
  // retry on a new connection when a pooled one turns out dead (Redis
  // restarted) and time is left.
  template <class TCall>
  auto WithReader(std::chrono::milliseconds aBound, TCall&& aCall);
  // The writer's connection, connecting when there is none and the pause
  // after a failure is over; mWriteMutex held.
  TConnection& Writer();
  template <class TCall>
  auto WithWriter(TCall&& aCall);
  void Failed();     // starts or lengthens the pause
  void Succeeded();  // ends it
  void ThrowIfPaused() const;
  void Subscribe();  // the notice thread

  const TRedisStoreSettings mSettings;
  const std::string mDescription;
  const std::string mHashKeyName;
  const std::string mChannel;
  const std::string mSessionPrefix;

  std::mutex mHashKeyLock;
  std::string mHashKey; // guarded by mHashKeyLock; empty until Redis was reached

  std::mutex mWriteMutex;
  std::unique_ptr<TConnection> mWriter; // guarded by mWriteMutex
  bool mReconnected = false;            // guarded by mWriteMutex: a new writer connection since the last Check

  std::mutex mReadersMutex;
  std::vector<std::unique_ptr<TConnection>> mIdleReaders; // guarded by mReadersMutex

  // Steady-clock milliseconds before which Redis is not tried again, and
  // the current pause.
  std::atomic<std::int64_t> mRetryAt{0};
  std::atomic<std::int64_t> mPause{0};

  std::mutex mWatchMutex;
  std::condition_variable mWatchWake;
  TOwnershipWatcher* mWatcher = nullptr; // guarded by mWatchMutex
  bool mStopWatching = false;            // guarded by mWatchMutex
  std::thread mSubscriber;
};
