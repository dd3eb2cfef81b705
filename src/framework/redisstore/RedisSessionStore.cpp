#include "redisstore/RedisSessionStore.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <poll.h>

namespace
{
using namespace std::chrono;

std::int64_t SteadyMillis()
{
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

timeval TimeValue(milliseconds aTime)
{
  const auto ms = std::max<std::int64_t>(1, aTime.count());
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

std::string Hex(const unsigned char* aBytes, std::size_t aCount)
{
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text(2 * aCount, '0');
  for (std::size_t i = 0; i < aCount; ++i)
  {
    text[2 * i] = Digits[aBytes[i] >> 4];
    text[2 * i + 1] = Digits[aBytes[i] & 0x0F];
  }
  return text;
}

std::uint64_t ToNumber(std::string_view aText)
{
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  return error == std::errc() && end == aText.data() + aText.size() ? value : 0;
}

// The scripts. Each runs on Redis's side as one step: no other command comes
// between its check and its change. KEYS[1] is the session's key.

// ARGV: taker, generation read, claim, channel. 1+: taken (the new
// generation); -1: no record; -2: changed since it was read.
constexpr std::string_view TakeOverScript = R"(
local s = redis.call('HMGET', KEYS[1], 'o', 'g', 'r')
if not s[3] then return -1 end
if s[2] ~= ARGV[2] then return -2 end
local g = (tonumber(s[2]) or 0) + 1
redis.call('HSET', KEYS[1], 'o', ARGV[1], 'c', ARGV[3], 'g', g)
if s[1] ~= ARGV[1] then redis.call('PUBLISH', ARGV[4], KEYS[1] .. ' ' .. ARGV[1]) end
return g
)";

// ARGV: writer, claim, record, expiry (ms since the epoch), 1 to write
// whoever owns it. 1: written; 0: another owns it, or it ended.
constexpr std::string_view WriteScript = R"(
local s = redis.call('HMGET', KEYS[1], 'o', 'c', 'g')
if ARGV[5] ~= '1' and s[1] and (s[1] ~= ARGV[1] or s[2] ~= ARGV[2]) then return 0 end
redis.call('HSET', KEYS[1], 'o', ARGV[1], 'c', ARGV[2], 'g', (tonumber(s[3]) or 0) + 1, 'r', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], ARGV[4])
return 1
)";

// ARGV: owner, claim, end of the marker (ms since the epoch). 1: ended;
// 0: another owns it, or it ended already.
constexpr std::string_view EndScript = R"(
local s = redis.call('HMGET', KEYS[1], 'o', 'c', 'g')
if s[1] and (s[1] ~= ARGV[1] or s[2] ~= ARGV[2]) then return 0 end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'o', '-', 'g', (tonumber(s[3]) or 0) + 1)
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
return 1
)";

// KEYS[1] the hash key's name; ARGV: the key to store when there is none,
// its lifetime (ms) from now. {1, key}: it was missing and is now ARGV[1];
// {0, key}: the one stored.
constexpr std::string_view HashKeyScript = R"(
local v = redis.call('GET', KEYS[1])
if v then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return {0, v}
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return {1, ARGV[1]}
)";

std::string ScriptSha(std::string_view aScript)
{
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(aScript.data()), aScript.size(), digest.data());
  return Hex(digest.data(), digest.size());
}

struct TReplyFree
{
  void operator()(redisReply* aReply) const { freeReplyObject(aReply); }
};
using TReply = std::unique_ptr<redisReply, TReplyFree>;

// Redis answered, with an error: a wrong password, a database it does not
// have, a script it cannot run. Unlike a connection that failed, asking
// again will not help.
class TRedisRefused : public TSessionStoreError
{
public:
  using TSessionStoreError::TSessionStoreError;
};

std::string_view TextOf(const redisReply& aReply)
{
  return {aReply.str, aReply.len};
}
} // namespace

// One hiredis connection; a failed one is dropped, never used again.
class TRedisSessionStore::TConnection
{
public:
  TConnection(const TRedisStoreSettings& aSettings, const std::string& aDescription, milliseconds aTimeout)
      : mDescription(aDescription)
  {
    mContext = redisConnectWithTimeout(aSettings.host.c_str(), aSettings.port, TimeValue(aTimeout));
    if (!mContext)
      throw TSessionStoreError(mDescription + ": out of memory");
    try
    {
      if (mContext->err)
        Fail();
      redisEnableKeepAlive(mContext);
      SetTimeout(aTimeout);
      if (!aSettings.password.empty())
        Call({"AUTH", aSettings.password});
      if (aSettings.database != 0)
        Call({"SELECT", std::to_string(aSettings.database)});
    }
    catch (...)
    {
      redisFree(mContext);
      throw;
    }
  }
  ~TConnection() { redisFree(mContext); }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  void SetTimeout(milliseconds aTimeout) { redisSetTimeout(mContext, TimeValue(aTimeout)); }
  int Descriptor() const { return mContext->fd; }
  redisContext* Context() { return mContext; }

  // One command. An error reply throws TSessionStoreError with Redis's
  // text (which never repeats an argument, so never the password); so does a
  // connection that failed, which is unusable afterwards (Broken()).
  TReply Call(const std::vector<std::string_view>& aArguments)
  {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view argument : aArguments)
    {
      argv.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    TReply reply(static_cast<redisReply*>(
        redisCommandArgv(mContext, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply)
      Fail();
    if (reply->type == REDIS_REPLY_ERROR)
      throw TRedisRefused(mDescription + ": " + std::string(TextOf(*reply)));
    return reply;
  }

  // Pipelining: commands sent together, their replies read in order.
  void Append(const std::vector<std::string_view>& aArguments)
  {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view argument : aArguments)
    {
      argv.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    if (redisAppendCommandArgv(mContext, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK)
      Fail();
  }
  TReply Next()
  {
    void* raw = nullptr;
    if (redisGetReply(mContext, &raw) != REDIS_OK || !raw)
      Fail();
    TReply reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR)
      throw TRedisRefused(mDescription + ": " + std::string(TextOf(*reply)));
    return reply;
  }

  // A script by its digest, sent whole when Redis does not know it (after
  // its restart, or the first time).
  TReply Script(std::string_view aScript, const std::vector<std::string_view>& aKeys,
                const std::vector<std::string_view>& aArguments)
  {
    const std::string digest = ScriptSha(aScript);
    const std::string keyCount = std::to_string(aKeys.size());
    std::vector<std::string_view> call = {"EVALSHA", digest, keyCount};
    call.insert(call.end(), aKeys.begin(), aKeys.end());
    call.insert(call.end(), aArguments.begin(), aArguments.end());
    try
    {
      return Call(call);
    }
    catch (const TRedisRefused& e)
    {
      if (std::string_view(e.what()).find("NOSCRIPT") == std::string_view::npos)
        throw;
    }
    call[0] = "EVAL";
    call[1] = aScript;
    return Call(call);
  }

  bool Broken() const { return mContext->err != 0; }

private:
  [[noreturn]] void Fail()
  {
    std::string reason = mContext->errstr[0] ? mContext->errstr : "connection failed";
    if (mContext->err == REDIS_ERR_IO && reason.find("temporarily unavailable") != std::string::npos)
      reason = "no answer in time";
    throw TSessionStoreError(mDescription + ": " + reason);
  }

  const std::string& mDescription;
  redisContext* mContext = nullptr;
};

TRedisSessionStore::TRedisSessionStore(TRedisStoreSettings aSettings)
    : mSettings(std::move(aSettings)),
      mDescription("redis://" + mSettings.host + ":" + std::to_string(mSettings.port) + "/" +
                   std::to_string(mSettings.database)),
      mHashKeyName(mSettings.prefix + "hashkey"), mChannel(mSettings.prefix + "owners"),
      mSessionPrefix(mSettings.prefix + "session:")
{
  std::lock_guard lock(mWriteMutex);
  try
  {
    auto connection = Connect(mSettings.commandTimeout);
    FetchHashKey(*connection);
    mWriter = std::move(connection);
    mReconnected = true;
  }
  catch (const TRedisRefused& e)
  {
    // The setting is wrong (the password, the database), and starting
    // would not make it right.
    std::string reason = e.what();
    reason.erase(0, std::min(reason.size(), mDescription.size() + 2));
    throw TSessionStoreError("Session store " + mDescription + " cannot be opened: " + reason);
  }
  catch (const TSessionStoreError&)
  {
    // Not there yet: tried again like after any failure.
    Failed();
  }
}

TRedisSessionStore::~TRedisSessionStore()
{
  Watch(nullptr);
}

std::unique_ptr<TRedisSessionStore::TConnection> TRedisSessionStore::Connect(milliseconds aTimeout)
{
  return std::make_unique<TConnection>(mSettings, mDescription, aTimeout);
}

std::string TRedisSessionStore::KeyedHash(std::string_view aHashKey, std::string_view aIdentifier)
{
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), aHashKey.data(), static_cast<int>(aHashKey.size()),
            reinterpret_cast<const unsigned char*>(aIdentifier.data()), aIdentifier.size(), digest.data(), &length) ||
      length != 32)
    throw TSessionStoreError("session store key: HMAC-SHA256 failed");
  return Hex(digest.data(), length);
}

std::string TRedisSessionStore::KeyOf(std::string_view aIdentifier)
{
  std::string hashKey;
  {
    std::lock_guard lock(mHashKeyLock);
    hashKey = mHashKey;
  }
  if (hashKey.empty())
    throw TSessionStoreError(mDescription + ": not reached yet");
  return mSessionPrefix + KeyedHash(hashKey, aIdentifier);
}

bool TRedisSessionStore::FetchHashKey(TConnection& aConnection)
{
  std::string held;
  {
    std::lock_guard lock(mHashKeyLock);
    held = mHashKey;
  }
  if (held.empty())
  {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      throw TSessionStoreError(mDescription + ": no random bytes for the hash key");
    held = Hex(bytes.data(), bytes.size());
  }
  const std::string lifetime = std::to_string(mSettings.hashKeyLifetime.count());
  const TReply reply = aConnection.Script(HashKeyScript, {mHashKeyName}, {held, lifetime});
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[1]->type != REDIS_REPLY_STRING ||
      reply->element[1]->len != 64)
    throw TSessionStoreError(mDescription + ": unexpected answer to the hash key script");
  const bool created = reply->element[0]->type == REDIS_REPLY_INTEGER && reply->element[0]->integer == 1;
  const std::string stored(TextOf(*reply->element[1]));
  std::lock_guard lock(mHashKeyLock);
  const bool changed = !mHashKey.empty() && (created || stored != mHashKey);
  mHashKey = stored;
  return changed;
}

void TRedisSessionStore::Failed()
{
  const std::int64_t pause =
      std::clamp<std::int64_t>(2 * mPause.load(), limits::RedisRetryFirst.count(), limits::RedisRetryMost.count());
  mPause.store(pause);
  mRetryAt.store(SteadyMillis() + pause);
}

void TRedisSessionStore::Succeeded()
{
  mPause.store(0);
  mRetryAt.store(0);
}

void TRedisSessionStore::ThrowIfPaused() const
{
  if (SteadyMillis() < mRetryAt.load())
    throw TSessionStoreError(mDescription + ": cannot be reached; trying again shortly");
}

TRedisSessionStore::TConnection& TRedisSessionStore::Writer()
{
  if (mWriter && mWriter->Broken())
    mWriter.reset();
  if (!mWriter)
  {
    ThrowIfPaused();
    try
    {
      auto connection = Connect(mSettings.commandTimeout);
      FetchHashKey(*connection);
      mWriter = std::move(connection);
    }
    catch (...)
    {
      Failed();
      throw;
    }
    mReconnected = true;
  }
  return *mWriter;
}

template <class TCall>
auto TRedisSessionStore::WithWriter(TCall&& aCall)
{
  std::lock_guard lock(mWriteMutex);
  TConnection& connection = Writer();
  try
  {
    return aCall(connection);
  }
  catch (...)
  {
    if (connection.Broken())
    {
      mWriter.reset();
      Failed();
    }
    throw;
  }
}

template <class TCall>
auto TRedisSessionStore::WithReader(milliseconds aBound, TCall&& aCall)
{
  const auto end = steady_clock::now() + aBound;
  for (int attempt = 0;; ++attempt)
  {
    ThrowIfPaused();
    std::unique_ptr<TConnection> connection;
    bool pooled = false;
    {
      std::lock_guard lock(mReadersMutex);
      if (!mIdleReaders.empty())
      {
        connection = std::move(mIdleReaders.back());
        mIdleReaders.pop_back();
        pooled = true;
      }
    }
    const auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0)
      throw TSessionStoreError(mDescription + ": no answer in time");
    try
    {
      if (!connection)
        connection = Connect(left);
      else
        connection->SetTimeout(left);
      auto result = aCall(*connection);
      std::lock_guard lock(mReadersMutex);
      // A few idle connections are kept: takeovers come in bursts (a
      // rolling deploy), and a connection costs Redis little.
      constexpr std::size_t KeptReaders = 4;
      if (mIdleReaders.size() < KeptReaders)
        mIdleReaders.push_back(std::move(connection));
      return result;
    }
    catch (const TRedisRefused&)
    {
      throw; // asking again will not help
    }
    catch (const TSessionStoreError&)
    {
      // A pooled connection may have died with a Redis that restarted since;
      // one new connection is tried while time is left.
      if (pooled && attempt == 0)
        continue;
      // Only a Redis that cannot be reached pauses the store; one slow
      // answer does not hold back the next request.
      if (!connection)
        Failed();
      throw;
    }
  }
}

std::optional<TStoredSession> TRedisSessionStore::Read(std::string_view aKey, milliseconds aBound)
{
  return WithReader(aBound, [&](TConnection& aConnection) -> std::optional<TStoredSession> {
    const TReply reply = aConnection.Call({"HMGET", aKey, "o", "g", "r"});
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3)
      throw TSessionStoreError(mDescription + ": unexpected answer to HMGET");
    if (reply->element[2]->type != REDIS_REPLY_STRING)
      return std::nullopt;
    TStoredSession stored;
    stored.record = TextOf(*reply->element[2]);
    if (reply->element[0]->type == REDIS_REPLY_STRING)
      stored.owner = TextOf(*reply->element[0]);
    if (reply->element[1]->type == REDIS_REPLY_STRING)
      stored.generation = ToNumber(TextOf(*reply->element[1]));
    return stored;
  });
}

std::optional<std::string> TRedisSessionStore::Get(std::string_view aKey, milliseconds aBound)
{
  std::optional<TStoredSession> stored = Read(aKey, aBound);
  if (!stored)
    return std::nullopt;
  return std::move(stored->record);
}

TSessionStore::TTakeOver TRedisSessionStore::TakeOver(std::string_view aKey, std::string_view aOwner,
                                                      std::uint64_t aGeneration, std::uint64_t aClaim,
                                                      milliseconds aBound)
{
  const std::string generation = std::to_string(aGeneration);
  const std::string claim = std::to_string(aClaim);
  return WithReader(aBound, [&](TConnection& aConnection) {
    const TReply reply = aConnection.Script(TakeOverScript, {aKey}, {aOwner, generation, claim, mChannel});
    if (reply->type != REDIS_REPLY_INTEGER)
      throw TSessionStoreError(mDescription + ": unexpected answer to the takeover script");
    return reply->integer > 0 ? TTakeOver::Taken : reply->integer == -2 ? TTakeOver::Changed : TTakeOver::Gone;
  });
}

bool TRedisSessionStore::PutIfOwner(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                                    std::string_view aOwner, std::uint64_t aClaim)
{
  const std::string claim = std::to_string(aClaim);
  const std::string expiry = std::to_string(aExpiresAt);
  return WithWriter([&](TConnection& aConnection) {
    const TReply reply = aConnection.Script(WriteScript, {aKey}, {aOwner, claim, aRecord, expiry, "0"});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
  });
}

void TRedisSessionStore::Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt)
{
  const std::string expiry = std::to_string(aExpiresAt);
  WithWriter([&](TConnection& aConnection) {
    aConnection.Script(WriteScript, {aKey}, {mSettings.owner, "0", aRecord, expiry, "1"});
    return 0;
  });
}

void TRedisSessionStore::DeleteIfOwner(std::string_view aKey, std::string_view aOwner, std::uint64_t aClaim,
                                       std::int64_t aMarkerUntil)
{
  const std::string claim = std::to_string(aClaim);
  const std::string until = std::to_string(aMarkerUntil);
  WithWriter([&](TConnection& aConnection) {
    aConnection.Script(EndScript, {aKey}, {aOwner, claim, until});
    return 0;
  });
}

void TRedisSessionStore::Delete(std::string_view aKey)
{
  WithWriter([&](TConnection& aConnection) {
    aConnection.Call({"DEL", aKey});
    return 0;
  });
}

void TRedisSessionStore::DeleteExpired(std::int64_t)
{
}

std::size_t TRedisSessionStore::Count()
{
  const std::string pattern = mSessionPrefix + "*";
  return WithWriter([&](TConnection& aConnection) {
    std::size_t count = 0;
    std::string cursor = "0";
    do
    {
      const TReply reply = aConnection.Call({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2)
        throw TSessionStoreError(mDescription + ": unexpected answer to SCAN");
      cursor = TextOf(*reply->element[0]);
      // One round trip for the batch: the questions are sent together, then
      // the answers read.
      const redisReply& keys = *reply->element[1];
      for (std::size_t i = 0; i < keys.elements; ++i)
        aConnection.Append({"HEXISTS", TextOf(*keys.element[i]), "r"});
      for (std::size_t i = 0; i < keys.elements; ++i)
      {
        const TReply exists = aConnection.Next();
        count += exists->type == REDIS_REPLY_INTEGER && exists->integer == 1;
      }
    } while (cursor != "0");
    return count;
  });
}

void TRedisSessionStore::Check()
{
  bool writeAll = false;
  {
    std::lock_guard lock(mWriteMutex);
    TConnection& connection = Writer();
    try
    {
      // Also the check that Redis is there: run every round.
      writeAll = FetchHashKey(connection);
    }
    catch (...)
    {
      if (connection.Broken())
      {
        mWriter.reset();
        Failed();
      }
      throw;
    }
    Succeeded();
    writeAll = writeAll || mReconnected;
    mReconnected = false;
  }
  if (writeAll)
  {
    std::lock_guard lock(mWatchMutex);
    if (mWatcher)
      mWatcher->WriteAllAgain();
  }
}

void TRedisSessionStore::Watch(TOwnershipWatcher* aWatcher)
{
  {
    std::lock_guard lock(mWatchMutex);
    mStopWatching = true;
  }
  mWatchWake.notify_all();
  if (mSubscriber.joinable())
    mSubscriber.join();
  std::lock_guard lock(mWatchMutex);
  mWatcher = aWatcher;
  mStopWatching = false;
  if (aWatcher)
    mSubscriber = std::thread([this] { Subscribe(); });
}

void TRedisSessionStore::Subscribe()
{
  TOwnershipWatcher* watcher = nullptr;
  {
    std::lock_guard lock(mWatchMutex);
    watcher = mWatcher;
  }
  std::unique_ptr<TConnection> connection;
  milliseconds pause{0};
  const std::string prefix = mSessionPrefix;
  // Every whole reply hiredis has read: false when the connection failed.
  const auto handleReplies = [&] {
    for (;;)
    {
      void* raw = nullptr;
      if (redisGetReplyFromReader(connection->Context(), &raw) != REDIS_OK)
        return false;
      if (!raw)
        return true;
      const TReply reply(static_cast<redisReply*>(raw));
      // ["message", channel, "KEY OWNER"]
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 || reply->element[2]->type != REDIS_REPLY_STRING)
        continue;
      const std::string_view message = TextOf(*reply->element[2]);
      const std::size_t space = message.rfind(' ');
      if (space == std::string_view::npos || message.substr(space + 1) == mSettings.owner ||
          message.substr(0, prefix.size()) != prefix)
        continue;
      watcher->Lost(message.substr(0, space));
    }
  };
  for (;;)
  {
    {
      std::unique_lock lock(mWatchMutex);
      if (mWatchWake.wait_for(lock, connection ? milliseconds(0) : pause, [this] { return mStopWatching; }))
        return;
    }
    if (!connection)
    {
      try
      {
        connection = Connect(mSettings.commandTimeout);
        const TReply reply = connection->Call({"SUBSCRIBE", mChannel});
        pause = milliseconds(0);
      }
      catch (const TSessionStoreError&)
      {
        connection.reset();
        pause = std::clamp(2 * pause, limits::RedisRetryFirst, limits::RedisRetryMost);
        continue;
      }
      // Notices sent while no subscription was there are lost: every
      // session is written again, which finds those another instance took.
      watcher->WriteAllAgain();
      if (!handleReplies())
      {
        connection.reset();
        pause = limits::RedisRetryFirst;
        continue;
      }
    }
    // Waits a little at a time, so that Watch is not kept waiting.
    pollfd ready{connection->Descriptor(), POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0)
      continue;
    if (redisBufferRead(connection->Context()) != REDIS_OK || !handleReplies())
    {
      connection.reset();
      pause = limits::RedisRetryFirst;
    }
  }
}
