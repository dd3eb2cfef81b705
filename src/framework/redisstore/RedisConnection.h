#pragma once

#include "redisstore/RedisSessionStore.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Redis answered, with an error: a wrong password, a database it does not
// have, a script it cannot run, no memory left for a write ("OOM ...").
// Unlike a connection that failed, asking again at once will not help, and
// the store is not paused for it.
class TRedisRefused : public TSessionStoreError
{
public:
  using TSessionStoreError::TSessionStoreError;
};

// Refused while the connection was being set up (AUTH, SELECT, the first
// PING): the settings are wrong, and starting would not make them right.
class TRedisSetUpRefused : public TRedisRefused
{
public:
  using TRedisRefused::TRedisRefused;
};

// One hiredis connection of TRedisSessionStore, blocking, with a timeout
// for each command. A failed one is dropped, never used again. One thread
// at a time.
class TRedisConnection
{
public:
  struct TFreeReply
  {
    void operator()(redisReply* aReply) const { freeReplyObject(aReply); }
  };
  using TReply = std::unique_ptr<redisReply, TFreeReply>;

  // Connects to aEndpoint within aTimeout, then AUTH (with a password),
  // SELECT (another database than 0) or PING (neither: a Redis that wants a
  // password says so here). Throws TRedisSetUpRefused when Redis refuses
  // one of them, TSessionStoreError when it cannot be reached; messages
  // begin with aDescription, which must outlive the connection, and never
  // hold the password.
  TRedisConnection(const TRedisEndpoint& aEndpoint, const TRedisLogin& aLogin, const std::string& aDescription,
                   std::chrono::milliseconds aTimeout);
  ~TRedisConnection();
  TRedisConnection(const TRedisConnection&) = delete;
  TRedisConnection& operator=(const TRedisConnection&) = delete;

  void SetTimeout(std::chrono::milliseconds aTimeout);
  int Descriptor() const { return mContext->fd; }
  redisContext* Context() { return mContext; }

  // One command. An error reply throws TRedisRefused with Redis's text
  // (which never repeats an argument, so never the password); a connection
  // that failed throws TSessionStoreError and is unusable afterwards
  // (Broken()). So does "READONLY": the server was a master and is a
  // replica now (Demoted()); no command goes to it again on this
  // connection.
  TReply Call(const std::vector<std::string_view>& aArguments);
  // Pipelining: commands sent together, their replies read in order.
  void Append(const std::vector<std::string_view>& aArguments);
  TReply Next();
  // A script by its digest, sent whole when Redis does not know it (after
  // its restart, or the first time).
  TReply Script(std::string_view aScript, const std::vector<std::string_view>& aKeys,
                const std::vector<std::string_view>& aArguments);

  // Whether the server is a master now (ROLE).
  bool IsMaster();

  bool Broken() const { return mContext->err != 0 || mDemoted; }
  bool Demoted() const { return mDemoted; }
  // The store's master term this connection was made in.
  std::uint64_t Term() const { return mTerm; }
  void SetTerm(std::uint64_t aTerm) { mTerm = aTerm; }

private:
  [[noreturn]] void Fail();

  const std::string& mDescription;
  redisContext* mContext = nullptr;
  bool mDemoted = false;
  std::uint64_t mTerm = 0;
};

// A reply's text; of an array's element aIndex (empty unless a string); an
// array's integer element (0 unless an integer).
std::string_view TextOf(const redisReply& aReply);
std::string StringAt(const redisReply& aReply, std::size_t aIndex);
std::int64_t IntegerAt(const redisReply& aReply, std::size_t aIndex);
