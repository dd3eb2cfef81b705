#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Why a session store could not do what it was asked: it cannot be opened,
// it is busy past the time allowed, its file is damaged, the disk is full.
// The message names the store and the reason.
class TSessionStoreError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// Where sessions are kept beyond the process: records (encoded session
// state, opaque here) under keys, each with its expiry. Implementations are
// thread-safe; calls may block (disk, network) and are never made on a
// request's critical path except Get, with its bound. Expiry times are wall
// clock (system_clock) milliseconds since the Unix epoch, so that they keep
// their meaning across processes and restarts.
class TSessionStore
{
public:
  virtual ~TSessionStore() = default;
  // The record under aKey, if there is one and it has not expired; waits at most aBound.
  // Throws TSessionStoreError when the store cannot answer.
  virtual std::optional<std::string> Get(std::string_view aKey, std::chrono::milliseconds aBound) = 0;
  // Writes (replaces) the record; it expires at aExpiresAt (wall clock, ms since the epoch).
  virtual void Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt) = 0;
  // It is not an error if aKey has no record.
  virtual void Delete(std::string_view aKey) = 0;
  // Removes records whose expiry has passed; called now and then by the writer.
  virtual void DeleteExpired(std::int64_t aNow) = 0;
  // For tests and the operator: how many records it holds.
  virtual std::size_t Count() = 0;
};

// The key a session is stored under. A session identifier is a bearer
// secret, so it never reaches the store: the key is the SHA-256 of the
// identifier's text as 64 lowercase hexadecimal characters. Anyone who can
// read the store learns no identifier that would let them into a session.
std::string SessionStoreKey(std::string_view aIdentifier);

// Wall-clock milliseconds since the Unix epoch, as store expiry times are.
std::int64_t SystemNowMillis();
