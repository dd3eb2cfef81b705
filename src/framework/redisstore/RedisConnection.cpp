/*
 * Wraps one blocking hiredis context. The constructor connects over TCP or a Unix socket, sets the
 * per-command timeout, then runs AUTH, SELECT or PING. Call appends one command and reads its
 * reply through Next, which turns error replies into exceptions and marks the connection demoted
 * on READONLY. Script runs a Lua script by its SHA-1 digest and sends the whole text only when
 * Redis lacks it. Fail turns the context's error into a TSessionStoreError, so every failed I/O
 * ends by throwing.
 */
#include "redisstore/RedisConnection.h"

#include "session/StoreRules.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

using namespace std::chrono;

namespace
{
timeval TimeValue(milliseconds aTime)
{
  // Never below 1 ms: 0 or -5 ms both become 1 ms, and 2500 ms becomes {2 s, 500000 µs}.
  const auto ms = std::max<std::int64_t>(1, aTime.count());
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

std::string ScriptSha(std::string_view aScript)
{
  // EVALSHA names a script by the SHA-1 of its exact text, so the same text always gives the same
  // digest.
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(aScript.data()), aScript.size(), digest.data());
  return HexText(digest.data(), digest.size());
}
} // namespace

TRedisConnection::TRedisConnection(const TRedisEndpoint& aEndpoint, const TRedisLogin& aLogin,
                                   const std::string& aDescription, milliseconds aTimeout)
    : mDescription(aDescription)
{
  // An empty socket path means TCP to host:port; otherwise the Unix socket is used, and keep-alive
  // is then not enabled.
  mContext = aEndpoint.socket.empty()
                 ? redisConnectWithTimeout(aEndpoint.host.c_str(), aEndpoint.port, TimeValue(aTimeout))
                 : redisConnectUnixWithTimeout(aEndpoint.socket.c_str(), TimeValue(aTimeout));
  // A null context leaves nothing to free, so this throws before the try block that calls
  // redisFree.
  if (!mContext)
    throw TSessionStoreError(mDescription + ": out of memory");
  // Every failure past this point frees the context before rethrowing, because the destructor does
  // not run when a constructor throws.
  try
  {
    if (mContext->err)
      Fail();
    if (aEndpoint.socket.empty())
      redisEnableKeepAlive(mContext);
    SetTimeout(aTimeout);
    try
    {
      // A user with a password uses the two-argument AUTH form and a password alone uses the
      // one-argument form; a user without a password sends no AUTH.
      if (!aLogin.password.empty() && !aLogin.user.empty())
        Call({"AUTH", aLogin.user, aLogin.password});
      else if (!aLogin.password.empty())
        Call({"AUTH", aLogin.password});
      // PING runs only when neither SELECT nor AUTH did, so every set-up sends at least one
      // command that a server wanting a password can refuse.
      if (aLogin.database != 0)
        Call({"SELECT", std::to_string(aLogin.database)});
      else if (aLogin.password.empty())
        Call({"PING"});
    }
    catch (const TRedisRefused& e)
    {
      // Only refusals are retyped, so callers can tell wrong settings from an unreachable server,
      // which still throws a plain TSessionStoreError.
      throw TRedisSetUpRefused(e.what());
    }
  }
  catch (...)
  {
    redisFree(mContext);
    throw;
  }
}

TRedisConnection::~TRedisConnection()
{
  redisFree(mContext);
}

void TRedisConnection::SetTimeout(milliseconds aTimeout)
{
  redisSetTimeout(mContext, TimeValue(aTimeout));
}

TRedisConnection::TReply TRedisConnection::Call(const std::vector<std::string_view>& aArguments)
{
  Append(aArguments);
  return Next();
}

void TRedisConnection::Append(const std::vector<std::string_view>& aArguments)
{
  // Lengths are passed alongside the pointers, so arguments need no terminating null and may hold
  // any bytes.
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

TRedisConnection::TReply TRedisConnection::Next()
{
  void* raw = nullptr;
  // A transport failure and a null reply both end in Fail; otherwise TReply owns the reply and
  // frees it even when the error branches throw.
  if (redisGetReply(mContext, &raw) != REDIS_OK || !raw)
    Fail();
  TReply reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR)
  {
    const std::string_view text = TextOf(*reply);
    // A master that became a replica (a failover, or an operator's
    // REPLICAOF) refuses writes; whatever it accepts now, it gives up at its
    // next sync with the new master. Nothing more goes to it here.
    if (text.starts_with("READONLY"))
    {
      mDemoted = true;
      throw TSessionStoreError(mDescription + ": no longer the master (" + std::string(text) + ")");
    }
    // Other error replies leave err unset, so the connection is not Broken and can still be used.
    throw TRedisRefused(mDescription + ": " + std::string(text));
  }
  return reply;
}

bool TRedisConnection::IsMaster()
{
  const TReply reply = Call({"ROLE"});
  // ROLE answers an array whose first element names the role; any other shape counts as not a
  // master.
  return reply->type == REDIS_REPLY_ARRAY && StringAt(*reply, 0) == "master";
}

TRedisConnection::TReply TRedisConnection::Script(std::string_view aScript, const std::vector<std::string_view>& aKeys,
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
    // Only a NOSCRIPT refusal falls through to EVAL; any other refusal or failure propagates
    // unchanged.
    if (std::string_view(e.what()).find("NOSCRIPT") == std::string_view::npos)
      throw;
  }
  // The keys and arguments stay in place; only the command and the digest slot change, so call[1]
  // now views aScript itself.
  call[0] = "EVAL";
  call[1] = aScript;
  return Call(call);
}

void TRedisConnection::Fail()
{
  std::string reason = mContext->errstr[0] ? mContext->errstr : "connection failed";
  // This error text is how a read that ran past the timeout shows, and it is reported as a
  // timeout.
  if (mContext->err == REDIS_ERR_IO && reason.find("temporarily unavailable") != std::string::npos)
    reason = "no answer in time";
  throw TSessionStoreError(mDescription + ": " + reason);
}

std::string TRedisEndpoint::Text() const
{
  return socket.empty() ? host + ":" + std::to_string(port) : socket;
}

std::string_view TextOf(const redisReply& aReply)
{
  return {aReply.str, aReply.len};
}

std::string StringAt(const redisReply& aReply, std::size_t aIndex)
{
  // An index past the end or an element of another type gives an empty string, e.g. index 5 of a
  // 2-element array.
  const redisReply* element = aIndex < aReply.elements ? aReply.element[aIndex] : nullptr;
  return element && element->type == REDIS_REPLY_STRING ? std::string(TextOf(*element)) : std::string();
}

std::int64_t IntegerAt(const redisReply& aReply, std::size_t aIndex)
{
  const redisReply* element = aIndex < aReply.elements ? aReply.element[aIndex] : nullptr;
  return element && element->type == REDIS_REPLY_INTEGER ? element->integer : 0;
}
