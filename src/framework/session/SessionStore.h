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

// The key a session is stored under. A session identifier is a bearer
// secret, so it never reaches the store: the key is the SHA-256 of the
// identifier's text as 64 lowercase hexadecimal characters. Anyone who can
// read the store learns no identifier that would let them into a session.
std::string SessionStoreKey(std::string_view aIdentifier);

// A record of a store shared by several instances, with what the store
// keeps beside it.
struct TStoredSession
{
  std::string record;           // the encoded record
  std::string owner;            // the instance (route) that owns the session
  std::uint64_t generation = 0; // raised by every write and every takeover
};

// Told by a shared store what other instances did; see TSessionStore::Watch.
class TOwnershipWatcher
{
public:
  virtual ~TOwnershipWatcher() = default;
  // Another instance has taken over the session stored under aStoreKey:
  // this one must not serve it again without taking it back.
  virtual void Lost(std::string_view aStoreKey) = 0;
  // The store may have missed telling of takeovers (its notice connection
  // was down) or lost its records (it restarted empty): every session held
  // is to be written again, which also finds those another instance took.
  virtual void WriteAllAgain() = 0;
};

// Where sessions are kept beyond the process: records (encoded session
// state, opaque here) under keys, each with its expiry. Implementations are
// thread-safe; calls may block (disk, network) and are never made on a
// request's critical path except Get, Read and TakeOver, with their bound.
// Expiry times are wall clock (system_clock) milliseconds since the Unix
// epoch, so that they keep their meaning across processes and restarts.
//
// Ownership. A store one instance has to itself (the file store: one
// machine, one program, handed its sockets across restarts) needs none, and
// the defaults below say so: every write goes in, Read is Get. A store
// several instances share (Shared()) names in each record the instance that
// owns it and a claim, a random token the owning process drew (so that a
// later run under the same route is another owner); only that owner with
// that claim writes or deletes the record. An
// instance serving a session it does not hold takes it over (TakeOver: a
// compare-and-set on the generation it read), and the store tells the old
// owner (Watch), which drops its copy.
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

  // Whether several instances share the store (see the class comment).
  virtual bool Shared() const { return false; }
  // The key a session is stored under (see SessionStoreKey). A shared store
  // may key its hash with a secret of its own. Throws TSessionStoreError
  // when it cannot tell yet (a shared store never reached).
  virtual std::string KeyOf(std::string_view aIdentifier) { return SessionStoreKey(aIdentifier); }
  // The record with its owner and generation, within aBound; nothing when
  // there is none (or it has ended). Throws TSessionStoreError.
  virtual std::optional<TStoredSession> Read(std::string_view aKey, std::chrono::milliseconds aBound);
  enum class TTakeOver
  {
    Taken,   // aOwner owns it now, under aClaim; its generation went up by one
    Changed, // written or taken since it was read at aGeneration: read it again
    Gone     // no record any more
  };
  // Makes aOwner the session's owner under aClaim if its generation is still
  // aGeneration, in one step on the store's side, and tells the old owner.
  // Within aBound; throws TSessionStoreError.
  virtual TTakeOver TakeOver(std::string_view aKey, std::string_view aOwner, std::uint64_t aGeneration,
                             std::uint64_t aClaim, std::chrono::milliseconds aBound);
  // Put, only while aOwner owns the session under aClaim (or the store holds
  // nothing under aKey, as after a store's restart). False: another
  // instance owns it, or it ended there; nothing was written.
  virtual bool PutIfOwner(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                          std::string_view aOwner, std::uint64_t aClaim);
  // Delete, only while aOwner owns the session under aClaim. A shared store
  // keeps a marker until aMarkerUntil, so that a stale copy elsewhere cannot
  // write the ended session back.
  virtual void DeleteIfOwner(std::string_view aKey, std::string_view aOwner, std::uint64_t aClaim,
                             std::int64_t aMarkerUntil);
  // Called by the writer before each round: a shared store reconnects after
  // an outage (with backoff) and finds out whether it lost its records.
  // Throws TSessionStoreError while it cannot be reached.
  virtual void Check() {}
  // aWatcher (null: none) is told of takeovers and of lost notices, from a
  // thread of the store's; once Watch(nullptr) returns, it is told nothing
  // more. A store one instance has to itself tells nothing.
  virtual void Watch(TOwnershipWatcher* aWatcher) { (void)aWatcher; }
};


// Wall-clock milliseconds since the Unix epoch, as store expiry times are.
std::int64_t SystemNowMillis();
