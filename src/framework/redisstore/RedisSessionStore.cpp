#include "redisstore/RedisSessionStore.h"

#include "redisstore/RedisConnection.h"
#include "redisstore/RedisScripts.h"
#include "session/StoreRules.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace scripts = redis_scripts;

namespace
{
using namespace std::chrono;

std::int64_t SteadyMillis()
{
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A script's {code, epoch}.
std::pair<std::int64_t, std::uint64_t> CodeAndEpoch(const redisReply& aReply, const std::string& aDescription)
{
  if (aReply.type != REDIS_REPLY_ARRAY || aReply.elements < 2 || aReply.elements > 3)
    throw TSessionStoreError(aDescription + ": unexpected answer to a script");
  return {IntegerAt(aReply, 0), static_cast<std::uint64_t>(IntegerAt(aReply, 1))};
}

TSessionStore::TWritten Written(const redisReply& aReply, const std::string& aDescription)
{
  using TResult = TSessionStore::TWritten::TResult;
  const auto [code, epoch] = CodeAndEpoch(aReply, aDescription);
  return {code == 1 ? TResult::Written : code == 3 ? TResult::Ended : TResult::Lost, code == 1 ? epoch : 0};
}

} // namespace

std::string TRedisSessionStore::DescriptionOf(const TRedisStoreSettings& aSettings)
{
  const std::string database = std::to_string(aSettings.database);
  if (!aSettings.sentinels.empty())
  {
    std::string text = "redis-sentinel://";
    for (std::size_t i = 0; i < aSettings.sentinels.size(); ++i)
      text += (i > 0 ? "," : "") + aSettings.sentinels[i].Text();
    return text + "/" + aSettings.masterName + "/" + database;
  }
  if (!aSettings.socket.empty())
    return "unix://" + aSettings.socket + "?db=" + database;
  return "redis://" + aSettings.host + ":" + std::to_string(aSettings.port) + "/" + database;
}

namespace
{
// How long one sentinel may take to answer before the next is asked.
constexpr milliseconds SentinelBound{500};

// How long a change waits for a replica to acknowledge it: one on the same
// network does in well under a millisecond. One that takes longer is asked
// no more; the sentinels are, instead (WaitForReplica).
constexpr milliseconds ReplicaBound{100};

// The replicas a master's INFO replication lists as online: taking the
// stream of changes. One still loading the snapshot ("wait_bgsave",
// "send_bulk"; Redis may wait seconds before it sends one) acknowledges
// nothing until it is done.
int OnlineReplicas(const redisReply& aInfo)
{
  const std::string_view text = TextOf(aInfo);
  int online = 0;
  for (std::size_t at = text.find("state=online"); at != std::string_view::npos;
       at = text.find("state=online", at + 1))
    ++online;
  return online;
}

// What a sentinel's answer to SENTINEL master (a flat list of field and
// value) names: the master's address, the configuration epoch it was named
// under (-1 when not given) and its flags ("master", "failover_in_progress"
// while the sentinel is replacing it, ...); nothing without a usable
// address.
struct TNamedMaster
{
  TRedisEndpoint endpoint;
  std::int64_t epoch = -1;
  std::string flags;
};

std::optional<TNamedMaster> NamedMaster(const redisReply& aReply)
{
  TNamedMaster master;
  master.endpoint.port = 0;
  for (std::size_t i = 0; aReply.type == REDIS_REPLY_ARRAY && i + 1 < aReply.elements; i += 2)
  {
    const std::string field = StringAt(aReply, i);
    const std::string value = StringAt(aReply, i + 1);
    if (field == "ip")
      master.endpoint.host = value;
    else if (field == "port")
      master.endpoint.port = static_cast<int>(scripts::DecimalNumber(value));
    else if (field == "config-epoch")
      master.epoch = static_cast<std::int64_t>(scripts::DecimalNumber(value));
    else if (field == "flags")
      master.flags = value;
  }
  if (master.endpoint.host.empty() || master.endpoint.port < 1 || master.endpoint.port > 65535)
    return std::nullopt;
  return master;
}
} // namespace

TRedisSessionStore::TRedisSessionStore(TRedisStoreSettings aSettings, TStoreInstance aInstance)
    : mSettings(std::move(aSettings)), mInstance(std::move(aInstance)), mDescription(DescriptionOf(mSettings)),
      mHashKeyName(mSettings.prefix + "hashkey"), mLostName(mSettings.prefix + "lost"),
      mSecretsName(mSettings.prefix + "secrets"),
      mLiveName(mSettings.prefix + "live:" + std::to_string(mInstance.claim)),
      mSyncName(mSettings.prefix + "sync:" + std::to_string(mInstance.claim)),
      mLivePrefix(mSettings.prefix + "live:"), mChannel(mSettings.prefix + "owners"),
      mChangeChannel(mSettings.sentinels.empty() ? mChannel : std::string()),
      mSessionPrefix(mSettings.prefix + "session:"), mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mLogin{mSettings.user, mSettings.password, mSettings.database}, mSentinelLogin{"", mSettings.sentinelPassword, 0}
{
  if (mWakeFd < 0)
    throw TSessionStoreError(mDescription + ": eventfd failed: " + std::strerror(errno));
  for (const TRedisEndpoint& sentinel : mSettings.sentinels)
    mSentinelNames.push_back(mDescription + ": sentinel " + sentinel.Text());
  if (mSettings.sentinels.empty())
  {
    mMaster = TRedisEndpoint{mSettings.host, mSettings.port, mSettings.socket};
    mMasterKnown = true;
  }
  else
    mSentinelWatcher = std::thread([this] { WatchSentinels(); });
  std::lock_guard lock(mWriteMutex);
  try
  {
    mWriter = ConnectWriter();
    mReconnected = true;
  }
  catch (const TRedisSetUpRefused& e)
  {
    mStopSentinels = true;
    if (mSentinelWatcher.joinable())
      mSentinelWatcher.join();
    ::close(mWakeFd);
    std::string reason = e.what();
    reason.erase(0, std::min(reason.size(), mDescription.size() + 2));
    throw TSessionStoreError("Session store " + mDescription + " cannot be opened: " + reason);
  }
  catch (const TSessionStoreError&)
  {
    // Not there yet (or failing): tried again like after any failure, and
    // identifiers are made with a secret of this store's own meanwhile.
    {
      std::lock_guard learnt(mLearntMutex);
      mOwnSecret = NewStoreSecret();
    }
    Failed();
  }
}

TRedisSessionStore::~TRedisSessionStore()
{
  Watch(nullptr);
  mStopSentinels = true;
  if (mSentinelWatcher.joinable())
    mSentinelWatcher.join();
  ::close(mWakeFd);
}

std::string TRedisSessionStore::Master() const
{
  std::lock_guard lock(mMasterMutex);
  return mMasterKnown ? mMaster.Text() : std::string();
}

bool TRedisSessionStore::Current(const TRedisConnection& aConnection) const
{
  return !aConnection.Broken() && aConnection.Term() == mTerm.load();
}

std::unique_ptr<TRedisConnection> TRedisSessionStore::Connect(milliseconds aTimeout)
{
  const auto end = steady_clock::now() + aTimeout;
  TRedisEndpoint master;
  std::uint64_t term = 0;
  {
    std::lock_guard lock(mMasterMutex);
    if (mMasterKnown)
    {
      master = mMaster;
      term = mTerm.load();
    }
  }
  if (mSettings.sentinels.empty())
  {
    auto connection = std::make_unique<TRedisConnection>(master, mLogin, mDescription, aTimeout);
    connection->SetTerm(term);
    return connection;
  }
  if (term != 0)
  {
    // The master last found, if it still is one: a master that came back
    // from a freeze or a restart may have been made a replica meanwhile.
    try
    {
      auto connection = std::make_unique<TRedisConnection>(master, mLogin, mDescription, aTimeout);
      if (connection->IsMaster())
      {
        connection->SetTerm(term);
        return connection;
      }
    }
    catch (const TRedisSetUpRefused&)
    {
      throw;
    }
    catch (const TSessionStoreError&)
    {
    }
    ForgetMaster(term);
  }
  return FindMaster(end);
}

std::unique_ptr<TRedisConnection> TRedisSessionStore::FindMaster(steady_clock::time_point aEnd)
{
  // Every sentinel that answers in time is asked; the master named under
  // the newest configuration epoch wins. After a failover the old master
  // answers as one for several seconds more (until a sentinel demotes it),
  // and a sentinel that has not heard of the failover yet still names it:
  // the epoch tells the two apart. One that cannot be reached or knows no
  // master of that name is passed over, and so is a named server that does
  // not answer as a master (a sentinel that lies, or is behind).
  struct TNamed
  {
    TRedisEndpoint master;
    std::int64_t epoch = -1;
    std::size_t sentinel = 0;
  };
  std::vector<TNamed> named;
  std::string reason = "no sentinel answered";
  const std::size_t count = mSettings.sentinels.size();
  for (std::size_t index = 0; index < count; ++index)
  {
    const auto left = duration_cast<milliseconds>(aEnd - steady_clock::now());
    if (left.count() <= 0)
      break;
    try
    {
      TRedisConnection sentinel(mSettings.sentinels[index], mSentinelLogin, mSentinelNames[index],
                                std::min(left, SentinelBound));
      const TRedisConnection::TReply reply = sentinel.Call({"SENTINEL", "master", mSettings.masterName});
      const auto master = NamedMaster(*reply);
      if (!master)
      {
        reason = "sentinel " + mSettings.sentinels[index].Text() + " knows no master " + mSettings.masterName;
        continue;
      }
      named.push_back({master->endpoint, master->epoch, index});
    }
    catch (const TSessionStoreError& e)
    {
      // An error reply (no such master) is a TRedisRefused: passed over too.
      reason = e.what();
    }
  }
  std::stable_sort(named.begin(), named.end(), [](const TNamed& a, const TNamed& b) { return a.epoch > b.epoch; });
  for (const TNamed& candidate : named)
  {
    const auto left = duration_cast<milliseconds>(aEnd - steady_clock::now());
    if (left.count() <= 0)
      break;
    try
    {
      auto connection = std::make_unique<TRedisConnection>(candidate.master, mLogin, mDescription, left);
      if (!connection->IsMaster())
      {
        reason = "sentinel " + mSettings.sentinels[candidate.sentinel].Text() + " names " + candidate.master.Text() +
                 ", which is not a master";
        continue;
      }
      // Asked before a switch and answered after it (a frozen master that
      // took its time): the newer master another answer named wins.
      if (!TakeMaster(candidate.master, candidate.epoch))
      {
        reason = "a newer master was named meanwhile";
        continue;
      }
      connection->SetTerm(mTerm.load());
      return connection;
    }
    catch (const TRedisSetUpRefused&)
    {
      throw;
    }
    catch (const TSessionStoreError& e)
    {
      reason = e.what();
    }
  }
  throw TSessionStoreError(mDescription + ": no master found (" + reason + ")");
}

bool TRedisSessionStore::TakeMaster(const TRedisEndpoint& aMaster, std::int64_t aEpoch)
{
  std::lock_guard lock(mMasterMutex);
  if (aEpoch < mConfigEpoch)
    return false;
  mConfigEpoch = aEpoch;
  mMasterKnown = true;
  if (mMaster == aMaster)
    return true;
  // A master found in place of another: whatever the old one took in its
  // last moments may not have reached this one, and no connection to the
  // old one is used again (they carry the term before).
  if (!mMaster.host.empty())
  {
    mMasterChanges.fetch_add(1);
    mSwitches.fetch_add(1);
  }
  mMaster = aMaster;
  mTerm.fetch_add(1);
  return true;
}

void TRedisSessionStore::WaitForReplica(TRedisConnection& aConnection)
{
  if (mSettings.sentinels.empty())
    return;
  const TRedisConnection::TReply info = aConnection.Call({"INFO", "replication"});
  if (OnlineReplicas(*info) > 0)
  {
    static const std::string bound = std::to_string(ReplicaBound.count());
    const TRedisConnection::TReply acknowledged = aConnection.Call({"WAIT", "1", bound});
    if (acknowledged->type == REDIS_REPLY_INTEGER && acknowledged->integer >= 1)
      return;
  }
  // No replica has it: after the master died, the replica promoted in its
  // place has none until the old one is back and loaded, and a replica may
  // be slow or frozen; changes go on. But an old master has none either
  // once its replica was promoted (by hand, or while it was frozen), and
  // still answers as a master until a sentinel demotes it: what it takes
  // then is lost. The sentinels tell the two apart.
  if (!SentinelsNameAsSettled(aConnection))
    throw TSessionStoreError(mDescription + ": the change reached no replica while a failover may be under way");
}

bool TRedisSessionStore::SentinelsNameAsSettled(const TRedisConnection& aConnection)
{
  TRedisEndpoint master;
  std::int64_t epoch = -1;
  {
    std::lock_guard lock(mMasterMutex);
    if (!mMasterKnown || aConnection.Term() != mTerm.load())
      return false;
    master = mMaster;
    epoch = mConfigEpoch;
  }
  bool named = false;
  for (std::size_t index = 0; index < mSettings.sentinels.size(); ++index)
  {
    try
    {
      TRedisConnection sentinel(mSettings.sentinels[index], mSentinelLogin, mSentinelNames[index], SentinelBound);
      const TRedisConnection::TReply reply = sentinel.Call({"SENTINEL", "master", mSettings.masterName});
      const auto answer = NamedMaster(*reply);
      if (!answer)
        continue;
      if (answer->flags.find("failover_in_progress") != std::string::npos)
        return false;
      // Another master under a newer epoch: this one was replaced. Under an
      // older one: that sentinel has not heard of the switch to this one yet.
      if (answer->endpoint != master)
      {
        if (answer->epoch >= epoch)
          return false;
        continue;
      }
      named = true;
    }
    catch (const TSessionStoreError&)
    {
      // A sentinel down says nothing either way; the others decide.
    }
  }
  return named;
}

void TRedisSessionStore::Count(TRedisConnection& aConnection, const redisReply& aChanged)
{
  if (mSettings.sentinels.empty())
    return; // the script published its notice itself
  WaitForReplica(aConnection);
  // Told only now: an instance that heard of a change the failover then
  // undid would drop a copy that nobody else holds.
  if (aChanged.elements == 3)
    aConnection.Call({"PUBLISH", mChannel, TextOf(*aChanged.element[2])});
}

void TRedisSessionStore::ForgetMaster(std::uint64_t aTerm)
{
  if (mSettings.sentinels.empty())
    return;
  std::lock_guard lock(mMasterMutex);
  if (mTerm.load() == aTerm)
    mMasterKnown = false;
}

std::unique_ptr<TRedisConnection> TRedisSessionStore::ConnectWriter()
{
  auto connection = Connect(mSettings.commandTimeout);
  ReadWarnings(*connection);
  RunCheck(*connection);
  return connection;
}

void TRedisSessionStore::ReadWarnings(TRedisConnection& aConnection)
{
  std::string policy;
  try
  {
    const TRedisConnection::TReply reply = aConnection.Call({"CONFIG", "GET", "maxmemory-policy"});
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2)
      policy = StringAt(*reply, 1);
  }
  catch (const TRedisRefused&)
  {
    // CONFIG renamed or disabled: nothing to say.
  }
  std::vector<std::string> warnings;
  if (policy.starts_with("allkeys-") || policy.starts_with("volatile-"))
    warnings.push_back("session store " + mDescription + " has maxmemory-policy " + policy +
                       ": when its memory is full, Redis may evict session keys (each has a TTL); their instances "
                       "write them again, but a session whose instance is lost meanwhile is lost with it. Set "
                       "maxmemory-policy noeviction");
  std::lock_guard lock(mLearntMutex);
  mWarnings = std::move(warnings);
}

std::vector<std::string> TRedisSessionStore::Warnings() const
{
  std::lock_guard lock(mLearntMutex);
  return mWarnings;
}

std::string TRedisSessionStore::KeyedHash(std::string_view aHashKey, std::string_view aIdentifier)
{
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), aHashKey.data(), static_cast<int>(aHashKey.size()),
            reinterpret_cast<const unsigned char*>(aIdentifier.data()), aIdentifier.size(), digest.data(), &length) ||
      length != 32)
    throw TSessionStoreError("session store key: HMAC-SHA256 failed");
  return HexText(digest.data(), length);
}

std::string TRedisSessionStore::KeyOf(std::string_view aIdentifier)
{
  std::string hashKey;
  {
    std::lock_guard lock(mLearntMutex);
    hashKey = mHashKey;
  }
  if (hashKey.empty())
    throw TSessionStoreError(mDescription + ": not reached yet");
  return mSessionPrefix + KeyedHash(hashKey, aIdentifier);
}

std::vector<std::string> TRedisSessionStore::Secrets()
{
  std::lock_guard lock(mLearntMutex);
  std::vector<std::string> secrets;
  const auto add = [&](const std::string& aSecret) {
    if (!aSecret.empty() && std::find(secrets.begin(), secrets.end(), aSecret) == secrets.end())
      secrets.push_back(aSecret);
  };
  add(mHashKey);
  add(mOwnSecret);
  for (const std::string& secret : mRetired)
    add(secret);
  for (const std::string& secret : mSharedOthers)
    add(secret);
  return secrets;
}

void TRedisSessionStore::RunCheck(TRedisConnection& aConnection)
{
  std::string held;
  std::string candidate; // the hash key to write where there is none
  std::vector<std::string> shared;
  {
    std::lock_guard lock(mLearntMutex);
    held = mHashKey;
    // A Redis never reached before gets, as its hash key, the secret this
    // store has made identifiers with, if it has.
    candidate = !held.empty() ? held : !mOwnSecret.empty() ? mOwnSecret : NewStoreSecret();
    if (!mOwnSecret.empty())
      shared.push_back(mOwnSecret);
    shared.insert(shared.end(), mRetired.begin(), mRetired.end());
  }
  const std::string lifetime = std::to_string(mSettings.hashKeyLifetime.count());
  const std::string beat = std::to_string(mSettings.beatLifetime.count());
  // A new master may lack the last writes of the old one: marked as a loss,
  // so that every instance writes its sessions again and a session missing
  // meanwhile reads Recovering, not ended.
  const std::uint64_t switches = mSwitches.load();
  const bool switched = switches != mSwitchesMarked.load();
  const std::string window = std::to_string(mSettings.recoveryWindow.count());
  std::vector<std::string_view> arguments = {candidate, held.empty() ? "0" : "1", lifetime, beat,
                                             switched ? "1" : "0", window};
  arguments.insert(arguments.end(), shared.begin(), shared.end());
  const TRedisConnection::TReply reply =
      aConnection.Script(scripts::CheckScript, {mHashKeyName, mLostName, mSecretsName, mLiveName}, arguments);
  if (switched)
  {
    mSwitchesMarked = switches;
    mSwitchFound = true;
  }
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 || StringAt(*reply, 0).size() != 64 ||
      reply->element[2]->type != REDIS_REPLY_ARRAY)
    throw TSessionStoreError(mDescription + ": unexpected answer to the check script");
  const std::string hashKey = StringAt(*reply, 0);
  const std::string lost = StringAt(*reply, 1);
  std::vector<std::string> others;
  for (std::size_t i = 0; i < reply->element[2]->elements; ++i)
    others.push_back(StringAt(*reply->element[2], i));
  {
    std::lock_guard lock(mLearntMutex);
    // Another instance wrote a hash key of its own (it never knew this
    // one): identifiers made with this one stay good.
    if (!mHashKey.empty() && hashKey != mHashKey)
      mRetired.push_back(mHashKey);
    mHashKey = hashKey;
    mSharedOthers = std::move(others);
  }
  if (mLostSeen && *mLostSeen != lost)
    mLossFound = true;
  mLostSeen = lost;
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

TRedisConnection& TRedisSessionStore::Writer()
{
  if (mWriter && !Current(*mWriter))
    mWriter.reset();
  if (!mWriter)
  {
    ThrowIfPaused();
    try
    {
      mWriter = ConnectWriter();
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
  TRedisConnection& connection = Writer();
  try
  {
    return aCall(connection);
  }
  catch (...)
  {
    if (connection.Broken())
    {
      ForgetMaster(connection.Term());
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
    std::unique_ptr<TRedisConnection> connection;
    bool pooled = false;
    {
      std::lock_guard lock(mReadersMutex);
      while (!connection && !mIdleReaders.empty())
      {
        connection = std::move(mIdleReaders.back());
        mIdleReaders.pop_back();
        // One to a master before the present one goes.
        if (!Current(*connection))
          connection.reset();
      }
      pooled = connection != nullptr;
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
      if (connection && connection->Broken())
        ForgetMaster(connection->Term());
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

TLookUp TRedisSessionStore::Read(std::string_view aKey, milliseconds aBound)
{
  // A new master found and not yet marked as having lost writes: what it
  // holds may be older than what another instance holds, and nothing here
  // may take a session over on its word until the mark (at the next Check,
  // within a round) makes every instance write its sessions again.
  if (mSwitches.load() != mSwitchesMarked.load())
  {
    TLookUp recovering;
    recovering.kind = TLookUp::TKind::Recovering;
    return recovering;
  }
  const std::string window = std::to_string(mSettings.recoveryWindow.count());
  return WithReader(aBound, [&](TRedisConnection& aConnection) {
    const TRedisConnection::TReply reply =
        aConnection.Script(scripts::ReadScript, {aKey, mHashKeyName, mLostName}, {mLivePrefix, window});
    if (!mSettings.sentinels.empty())
    {
      // What the read saw counts only once the replica has it as well: an
      // old master whose replica was just promoted still shows changes the
      // new one never got, and a copy dropped on their word is lost. Redis
      // replicates in order, so a write of this process's own that the
      // replica acknowledged comes after all of them.
      aConnection.Call({"SET", mSyncName, "1", "PX", "60000"});
      WaitForReplica(aConnection);
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1)
      throw TSessionStoreError(mDescription + ": unexpected answer to the read script");
    const std::string kind = StringAt(*reply, 0);
    TLookUp lookUp;
    if (kind == "recovering")
      lookUp.kind = TLookUp::TKind::Recovering;
    if ((kind != "found" && kind != "ended") || reply->elements != 8)
      return lookUp;
    lookUp.kind = kind == "found" ? TLookUp::TKind::Found : TLookUp::TKind::Ended;
    TStoredSession& session = lookUp.session;
    session.ended = kind == "ended";
    session.record = StringAt(*reply, 1);
    session.owner = StringAt(*reply, 2);
    session.claim = scripts::DecimalNumber(StringAt(*reply, 3));
    session.epoch = scripts::DecimalNumber(StringAt(*reply, 4));
    session.generation = scripts::DecimalNumber(StringAt(*reply, 5));
    session.expiresAt = static_cast<std::int64_t>(scripts::DecimalNumber(StringAt(*reply, 6)));
    const std::string state = StringAt(*reply, 7);
    lookUp.ownerState = state == "alive" ? TOwnerState::Alive
                        : state == "gone"  ? TOwnerState::Gone
                                           : TOwnerState::Absent;
    return lookUp;
  });
}

TSessionStore::TTaken TRedisSessionStore::TakeOver(std::string_view aKey, std::uint64_t aGeneration,
                                                   const TStoreInstance& aTaker, milliseconds aBound)
{
  const std::string generation = std::to_string(aGeneration);
  const std::string claim = std::to_string(aTaker.claim);
  return WithReader(aBound, [&](TRedisConnection& aConnection) {
    const TRedisConnection::TReply reply =
        aConnection.Script(scripts::TakeOverScript, {aKey}, {generation, aTaker.owner, claim, mChangeChannel});
    const auto [code, epoch] = CodeAndEpoch(*reply, mDescription);
    if (code == 1)
      Count(aConnection, *reply);
    using TResult = TTaken::TResult;
    return TTaken{code == 1   ? TResult::Taken
                  : code == 2 ? TResult::Changed
                  : code == 3 ? TResult::Ended
                              : TResult::Missing,
                  code == 1 ? epoch : 0};
  });
}

void TRedisSessionStore::Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
                             milliseconds aBound)
{
  const std::string from = std::to_string(aOwnerClaim);
  const std::string to = std::to_string(aTaker.claim);
  WithReader(aBound, [&](TRedisConnection& aConnection) {
    aConnection.Script(scripts::TellScript, {aKey},
                       {scripts::NoticeKindName(TStoreNotice::TKind::Asked), from, to, aTaker.owner, mChannel});
    return 0;
  });
}

TSessionStore::TWritten TRedisSessionStore::Write(std::string_view aKey, std::string_view aRecord,
                                                  std::int64_t aExpiresAt, const TOwnership& aOwnership)
{
  const std::string claim = std::to_string(aOwnership.claim);
  const std::string epoch = std::to_string(aOwnership.epoch);
  const std::string expiry = std::to_string(aExpiresAt);
  return WithWriter([&](TRedisConnection& aConnection) {
    const TRedisConnection::TReply reply =
        aConnection.Script(scripts::WriteScript, {aKey}, {aOwnership.owner, claim, epoch, aRecord, expiry, mChangeChannel});
    const TWritten written = Written(*reply, mDescription);
    if (written.result == TWritten::TResult::Written)
      Count(aConnection, *reply);
    return written;
  });
}

TSessionStore::TWritten TRedisSessionStore::HandOver(std::string_view aKey, std::string_view aRecord,
                                                     std::int64_t aExpiresAt, const TOwnership& aOwnership,
                                                     const TStoreInstance& aTaker)
{
  const std::string claim = std::to_string(aOwnership.claim);
  const std::string epoch = std::to_string(aOwnership.epoch);
  const std::string expiry = std::to_string(aExpiresAt);
  const std::string takerClaim = std::to_string(aTaker.claim);
  return WithWriter([&](TRedisConnection& aConnection) {
    const TRedisConnection::TReply reply =
        aConnection.Script(scripts::HandOverScript, {aKey},
                           {aOwnership.owner, claim, epoch, aRecord, expiry, aTaker.owner, takerClaim, mChangeChannel});
    const TWritten written = Written(*reply, mDescription);
    if (written.result == TWritten::TResult::Written)
      Count(aConnection, *reply);
    return written;
  });
}

TSessionStore::TWritten TRedisSessionStore::End(std::string_view aKey, const TOwnership& aOwnership,
                                                std::int64_t aMarkerUntil, bool aWhoever)
{
  const std::string claim = std::to_string(aOwnership.claim);
  const std::string epoch = std::to_string(aOwnership.epoch);
  const std::string until = std::to_string(aMarkerUntil);
  return WithWriter([&](TRedisConnection& aConnection) {
    const TRedisConnection::TReply reply =
        aConnection.Script(scripts::EndScript, {aKey}, {claim, epoch, until, aWhoever ? "1" : "0", mChangeChannel});
    const TWritten written = Written(*reply, mDescription);
    if (written.result == TWritten::TResult::Written)
      Count(aConnection, *reply);
    return written;
  });
}

void TRedisSessionStore::Decline(std::string_view aKey, const TStoreInstance& aTaker)
{
  const std::string from = std::to_string(mInstance.claim);
  const std::string to = std::to_string(aTaker.claim);
  WithWriter([&](TRedisConnection& aConnection) {
    aConnection.Script(scripts::TellScript, {aKey},
                       {scripts::NoticeKindName(TStoreNotice::TKind::Absent), from, to, "", mChannel});
    return 0;
  });
}

void TRedisSessionStore::Check()
{
  std::optional<std::string> why;
  {
    std::lock_guard lock(mWriteMutex);
    TRedisConnection& connection = Writer();
    try
    {
      // A master that sentinels replaced while this connection stayed up
      // (it was frozen, or cut off) is a replica now or soon: asked every
      // round, so that nothing more goes to it.
      if (!mSettings.sentinels.empty() && !connection.IsMaster())
      {
        ForgetMaster(connection.Term());
        mWriter.reset();
        Failed();
        throw TSessionStoreError(mDescription + ": its master is no longer one");
      }
      // Also the check that Redis is there: run every round.
      RunCheck(connection);
    }
    catch (...)
    {
      if (mWriter && connection.Broken())
      {
        ForgetMaster(connection.Term());
        mWriter.reset();
        Failed();
      }
      throw;
    }
    Succeeded();
    if (mSwitchFound)
      why = "a new master, " + Master() + ", may lack the last writes of the one before";
    else if (mLossFound)
      why = "it lost its contents";
    else if (mReconnected)
      why = "";
    mLossFound = false;
    mSwitchFound = false;
    mReconnected = false;
  }
  if (why)
    TellWriteAllAgain(*why);
}

void TRedisSessionStore::Leave()
{
  const std::string lifetime = std::to_string(mSettings.goneLifetime.count());
  WithWriter([&](TRedisConnection& aConnection) {
    aConnection.Call({"SET", mLiveName, "gone", "PX", lifetime});
    return 0;
  });
}

void TRedisSessionStore::DeleteExpired(std::int64_t)
{
}

std::size_t TRedisSessionStore::Count()
{
  const std::string pattern = mSessionPrefix + "*";
  return WithWriter([&](TRedisConnection& aConnection) {
    std::size_t count = 0;
    std::string cursor = "0";
    do
    {
      const TRedisConnection::TReply reply = aConnection.Call({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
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
        const TRedisConnection::TReply exists = aConnection.Next();
        count += exists->type == REDIS_REPLY_INTEGER && exists->integer == 1;
      }
    } while (cursor != "0");
    return count;
  });
}

void TRedisSessionStore::TellWriteAllAgain(const std::string& aWhy)
{
  {
    std::lock_guard lock(mWatchMutex);
    if (!mWatcher)
      return;
    // A routine request does not hide a loss not yet told.
    if (!mWriteAllAgain || mWriteAllAgain->empty())
      mWriteAllAgain = aWhy;
  }
  mWatchWake.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(mWakeFd, &one, sizeof(one));
}

void TRedisSessionStore::Watch(TStoreWatcher* aWatcher)
{
  {
    std::lock_guard lock(mWatchMutex);
    mStopWatching = true;
  }
  mWatchWake.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(mWakeFd, &one, sizeof(one));
  if (mSubscriber.joinable())
    mSubscriber.join();
  std::lock_guard lock(mWatchMutex);
  mWatcher = aWatcher;
  mStopWatching = false;
  mWriteAllAgain.reset();
  if (aWatcher)
    mSubscriber = std::thread([this] { Subscribe(); });
}

void TRedisSessionStore::Subscribe()
{
  TStoreWatcher* watcher = nullptr;
  {
    std::lock_guard lock(mWatchMutex);
    watcher = mWatcher;
  }
  // Tells a WriteAllAgain that Check asked for; false once Watch stops
  // this thread. Waits up to aWait for either.
  const auto tellAsked = [&](milliseconds aWait) {
    std::optional<std::string> why;
    {
      std::unique_lock lock(mWatchMutex);
      if (mWatchWake.wait_for(lock, aWait, [this] { return mStopWatching || mWriteAllAgain; }) && mStopWatching)
        return false;
      why = std::exchange(mWriteAllAgain, std::nullopt);
    }
    if (why)
      watcher->WriteAllAgain(*why);
    return true;
  };
  std::unique_ptr<TRedisConnection> connection;
  milliseconds pause{0};
  // Every whole reply hiredis has read: false when the connection failed.
  const auto handleReplies = [&] {
    for (;;)
    {
      void* raw = nullptr;
      if (redisGetReplyFromReader(connection->Context(), &raw) != REDIS_OK)
        return false;
      if (!raw)
        return true;
      const TRedisConnection::TReply reply(static_cast<redisReply*>(raw));
      // ["message", channel, text]
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 || reply->element[2]->type != REDIS_REPLY_STRING)
        continue;
      if (const std::optional<TStoreNotice> notice = scripts::ParseNoticeMessage(TextOf(*reply->element[2])))
        notice->DeliverTo(*watcher);
    }
  };
  for (;;)
  {
    if (!tellAsked(connection ? milliseconds(0) : pause))
      return;
    // The master changed: the notices are on the new one now.
    if (connection && !Current(*connection))
      connection.reset();
    if (!connection)
    {
      try
      {
        connection = Connect(mSettings.commandTimeout);
        const TRedisConnection::TReply reply = connection->Call({"SUBSCRIBE", mChannel});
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
      // One WriteAllAgain, before the messages read with the subscription's
      // answer, says so and what Check asked for meanwhile, if anything.
      std::optional<std::string> why;
      {
        std::lock_guard lock(mWatchMutex);
        why = std::exchange(mWriteAllAgain, std::nullopt);
      }
      watcher->WriteAllAgain(why ? *why : "");
      if (!handleReplies())
      {
        connection.reset();
        pause = limits::RedisRetryFirst;
      }
      continue;
    }
    // Waits a little at a time: the wake descriptor cuts it short for Watch
    // and for Check's WriteAllAgain.
    pollfd ready[2] = {{connection->Descriptor(), POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    if (::poll(ready, 2, 100) <= 0)
      continue;
    if (ready[1].revents & POLLIN)
    {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(mWakeFd, &count, sizeof(count));
    }
    // A WriteAllAgain asked for before a message came is told first.
    if (!tellAsked(milliseconds(0)))
      return;
    if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
        (redisBufferRead(connection->Context()) != REDIS_OK || !handleReplies()))
    {
      connection.reset();
      pause = limits::RedisRetryFirst;
    }
  }
}

void TRedisSessionStore::WatchSentinels()
{
  // One sentinel at a time, each in turn while the present one fails: its
  // "+switch-master" notices name a new master the moment it is chosen, so
  // that no write waits for a failure to find out. A notice is trusted no
  // more than a sentinel's answer: the new master is checked with ROLE at
  // the first connection to it.
  const std::size_t count = mSettings.sentinels.size();
  std::size_t index = 0;
  while (!mStopSentinels.load())
  {
    std::unique_ptr<TRedisConnection> sentinel;
    try
    {
      sentinel = std::make_unique<TRedisConnection>(mSettings.sentinels[index], mSentinelLogin,
                                                    mSentinelNames[index], SentinelBound);
      sentinel->Call({"SUBSCRIBE", "+switch-master"});
    }
    catch (const TSessionStoreError&)
    {
      index = (index + 1) % count;
      for (int i = 0; i < 5 && !mStopSentinels.load(); ++i)
        std::this_thread::sleep_for(limits::RedisRetryFirst / 5);
      continue;
    }
    while (!mStopSentinels.load())
    {
      pollfd ready{sentinel->Descriptor(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0)
        continue;
      if (redisBufferRead(sentinel->Context()) != REDIS_OK)
        break;
      bool failed = false;
      for (;;)
      {
        void* raw = nullptr;
        if (redisGetReplyFromReader(sentinel->Context(), &raw) != REDIS_OK)
        {
          failed = true;
          break;
        }
        if (!raw)
          break;
        const TRedisConnection::TReply reply(static_cast<redisReply*>(raw));
        // ["message", "+switch-master", "NAME OLDIP OLDPORT NEWIP NEWPORT"]
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3)
          continue;
        const std::string text = StringAt(*reply, 2);
        std::vector<std::string> words;
        for (std::size_t at = 0; at <= text.size();)
        {
          const std::size_t space = std::min(text.find(' ', at), text.size());
          words.emplace_back(text.substr(at, space - at));
          at = space + 1;
        }
        if (words.size() != 5 || words[0] != mSettings.masterName)
          continue;
        const int port = static_cast<int>(scripts::DecimalNumber(words[4]));
        if (port < 1 || port > 65535)
          continue;
        // The notice carries no configuration epoch: the sentinel that sent
        // it is asked for it, so that a notice never undoes a newer switch.
        try
        {
          TRedisConnection asked(mSettings.sentinels[index], mSentinelLogin, mSentinelNames[index], SentinelBound);
          const TRedisConnection::TReply reply = asked.Call({"SENTINEL", "master", mSettings.masterName});
          const auto master = NamedMaster(*reply);
          if (master && master->endpoint == TRedisEndpoint{words[3], port, {}})
            TakeMaster(master->endpoint, master->epoch);
        }
        catch (const TSessionStoreError&)
        {
          // Found at the next failure instead.
        }
      }
      if (failed)
        break;
    }
    index = (index + 1) % count;
  }
}
