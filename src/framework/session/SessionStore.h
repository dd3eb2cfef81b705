#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Wall-clock milliseconds since the Unix epoch, as store expiry times are.
std::int64_t SystemNowMillis();

// One process using a store: the name it owns sessions under (its route,
// or a name of its own without one) and its claim, a random token drawn at
// its start that tells it from any other process, an earlier run under the
// same route included. Never 0.
struct TStoreInstance
{
  std::string owner;
  std::uint64_t claim = 0;
};

// What a held copy of a session knows of its ownership: the fencing token
// of everything its owner writes. epoch is the generation at which this
// copy's ownership began (a takeover, a handover, its first write); 0 for
// a session this process made and has not written yet. A copy of epoch 0
// matches an entry of its own claim at any epoch: its first write was done
// but its answer never came (a timeout), and no other copy of that claim
// can exist.
struct TOwnership
{
  std::string owner;
  std::uint64_t claim = 0;
  std::uint64_t epoch = 0;

  bool operator==(const TOwnership&) const = default;
};

// A session as the store holds it.
struct TStoredSession
{
  std::string record;           // the encoded record; empty for an ended session
  bool ended = false;           // a marker: the session ended, and must never be written back
  std::string owner;            // "-" once ended
  std::uint64_t claim = 0;      // 0 once ended
  std::uint64_t epoch = 0;      // the generation at which its owner took it
  std::uint64_t generation = 0; // raised by every change of the entry
  std::int64_t expiresAt = 0;   // wall clock, ms since the epoch
};

// Whether the owning process is there: it checked in within BeatLifetime
// (Alive), it left in order within GoneLifetime (Gone: it wrote everything
// first), or neither (Absent: it died, or cannot reach the store). A Check
// after a Leave makes it Alive again.
enum class TOwnerState
{
  Alive,
  Absent,
  Gone
};

// What a store says of a session another process may hold.
struct TLookUp
{
  enum class TKind
  {
    Found,     // a live record: session holds it, ownerState its owner's state
    Ended,     // a marker: session holds it (no record)
    Missing,   // nothing, or only what has expired
    Recovering // nothing (or only what has expired), but the store lost
               // its contents less than RecoveryWindow ago: the owners are
               // writing their sessions into it again
  };
  TKind kind = TKind::Missing;
  TStoredSession session;
  TOwnerState ownerState = TOwnerState::Absent;
};

// What a store tells a process of what the others did; see TSessionStore::Watch.
// Calls come from a thread of the store's and must not block for long (no
// store call): they hand the work on.
//
// Every notice about a session carries aEpoch, the epoch of its entry when
// the notice was made (0: there was no entry), so that a notice that comes
// late can be told from a newer state: a notice about epoch 7 says nothing
// about a copy held under epoch 8. Notices reach each watcher in the order
// the store made them; WriteAllAgain is not ordered with the others.
class TStoreWatcher
{
public:
  virtual ~TStoreWatcher() = default;
  // aTaker (its owner name and claim) wants the session stored under aKey.
  // aOwnerClaim is the claim the store names as its owner, or 0: whoever
  // holds it. The holder hands it over (HandOver), or says it does not
  // hold it (Absent). aEpoch: the entry's when it was asked.
  virtual void Asked(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aOwnerClaim,
                     std::string_view aTakerOwner, std::uint64_t aTakerClaim) = 0;
  // The session is aToClaim's since generation aEpoch (a handover or a
  // takeover). A copy held under an older epoch is stale.
  virtual void Moved(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aToClaim) = 0;
  // aFromClaim, asked by aToClaim, does not hold the session. aEpoch: the
  // entry's when it declined.
  virtual void Absent(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aFromClaim,
                      std::uint64_t aToClaim) = 0;
  // The session ended at generation aEpoch (its marker's): every copy of it
  // is stale, whatever its epoch.
  virtual void Ended(std::string_view aKey, std::uint64_t aEpoch) = 0;
  // Notices may have been missed (the store's notice channel was down), or
  // the store lost its contents: every session held is to be written again.
  // aWhy is empty for the former (routine), else a line for the error log
  // ("it restarted empty", "its file was deleted; made anew").
  virtual void WriteAllAgain(std::string_view aWhy) = 0;
};

// Where sessions are kept beyond the process, shared by every process that
// opens it, under one protocol whatever keeps the bytes (TMemorySessionStore,
// TFileSessionStore, TRedisSessionStore; tests/unit/framework's conformance
// table runs the same cases against all three).
//
// An entry per session, under its key: the encoded record (opaque here),
// its owner (name and claim), an epoch and a generation, and an expiry. Only
// the owner writes a session, and only the copy it holds under the current
// epoch: every write is a compare-and-set of claim and epoch on the store's
// side (the fencing token), so a copy that lost its session, however late it
// hears of it, never writes over the new owner's. Ownership moves in one
// step too: a takeover compares the generation the taker read, so it never
// takes an older record than the one there; a handover is the owner's own
// last write, naming the taker. Every change raises the generation; a
// change of owner makes the new generation the epoch. An ended session
// leaves a marker until the end of its idle time, so that no stale copy can
// write it back. Each change that others must hear of is told to every
// process as a notice carrying the epoch it is about (Watch).
//
// Processes check in (Check) about four times a second; the store tells a
// taker whether the owner did so lately (TOwnerState), so that it takes
// over only from an owner that is gone or silent for long, and otherwise
// asks it to hand the session over with its latest state.
//
// Threads: every call may come from any thread, and may block (disk,
// network) for at most its bound (or the store's own command timeout): no
// call is ever made on a request's worker thread.
class TSessionStore
{
public:
  // How long a process counts as alive after its last Check.
  static constexpr std::chrono::milliseconds BeatLifetime{1500};
  // How long after a store lost its contents (Redis restarted empty, the
  // file deleted) a missing record reads as Recovering rather than Missing.
  static constexpr std::chrono::milliseconds RecoveryWindow{5000};
  // How long a process that left (Leave) reads as Gone; then Absent. Well
  // past BeatLifetime: after that a taker treats both alike.
  static constexpr std::chrono::milliseconds GoneLifetime{60'000};

  virtual ~TSessionStore() = default;

  // "file:PATH", "redis://HOST:PORT/DB": the store in messages.
  virtual std::string Description() const = 0;
  // What the operator should know of the store's set-up (a Redis that may
  // evict session keys), one line each, for the window and the log at start.
  virtual std::vector<std::string> Warnings() const { return {}; }
  // Where the store's data lives as of now, for a store that can move (the
  // Redis master, which sentinels may replace), and how many times it has
  // moved since start; empty and 0 for a store that cannot.
  virtual std::string Master() const { return {}; }
  virtual std::uint64_t MasterChanges() const { return 0; }

  // The key a session is stored under. A store may key its hash with a
  // secret of its own. Throws TSessionStoreError while it cannot tell yet
  // (a shared store never reached).
  virtual std::string KeyOf(std::string_view aIdentifier) = 0;
  // The site's secrets for identifier tags, the one new identifiers are
  // made with first. Never empty: a store that cannot be reached yet makes
  // one of its own and shares it with the others once it can.
  virtual std::vector<std::string> Secrets() = 0;

  // ---- A taker's calls (the session directory's threads), within aBound.
  virtual TLookUp Read(std::string_view aKey, std::chrono::milliseconds aBound) = 0;
  struct TTaken
  {
    enum class TResult
    {
      Taken,   // the caller owns it now, under epoch
      Changed, // written or moved since aGeneration: read it again
      Missing, // no record
      Ended    // a marker
    };
    TResult result = TResult::Missing;
    std::uint64_t epoch = 0;
  };
  // Makes aTaker the owner if the entry's generation is still aGeneration
  // (and it holds a record); tells everyone (Moved). Taken: epoch is the new
  // generation, the taker's epoch.
  virtual TTaken TakeOver(std::string_view aKey, std::uint64_t aGeneration, const TStoreInstance& aTaker,
                          std::chrono::milliseconds aBound) = 0;
  // Asks the process aOwnerClaim (0: any) to hand the session over to aTaker
  // (Asked, at every process, with the entry's epoch).
  virtual void Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
                   std::chrono::milliseconds aBound) = 0;

  // ---- An owner's calls (the session writer's thread).
  struct TWritten
  {
    enum class TResult
    {
      Written, // done; epoch is the copy's epoch from now on
      Lost,    // another process owns the session (or the copy's epoch is
               // not the entry's): nothing was written
      Ended    // it ended: nothing was written
    };
    TResult result = TResult::Lost;
    std::uint64_t epoch = 0;
  };
  // Writes the record while aOwnership is the entry's (claim and epoch); the
  // generation goes up by one. With no entry at all (a new session, one
  // that expired, or a store that lost it) the entry is made, owned by
  // aOwnership's process, under aOwnership's epoch, and its generation is
  // that epoch (for epoch 0, both are 1); so a later change of owner still
  // gets an epoch newer than any copy's. Expires at aExpiresAt.
  virtual TWritten Write(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                         const TOwnership& aOwnership) = 0;
  // The owner's last write: as Write, but the taker is its owner afterwards
  // under a new epoch (the generation of this write), which Written's epoch
  // is; tells everyone (Moved).
  virtual TWritten HandOver(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                            const TOwnership& aOwnership, const TStoreInstance& aTaker) = 0;
  // Ends the session: the record goes, a marker stays until aMarkerUntil,
  // and everyone is told (Ended). Only while aOwnership is the entry's,
  // unless aWhoever (a logout: the user's word ends the session wherever it
  // is). With no entry (never written, expired, lost with the store's
  // contents) it leaves a marker all the same, whoever asks: nothing else
  // would stop a stale copy from writing the session back. The marker's
  // owner is "-", its claim 0, and its epoch and generation are those of the
  // end (one past the entry's generation; without an entry, one past
  // aOwnership's epoch), which Written's epoch is. An ended session answers
  // Ended.
  virtual TWritten End(std::string_view aKey, const TOwnership& aOwnership, std::int64_t aMarkerUntil,
                       bool aWhoever) = 0;
  // Tells aTaker that this process does not hold the session (Absent, with
  // the entry's epoch).
  virtual void Decline(std::string_view aKey, const TStoreInstance& aTaker) = 0;

  // ---- Upkeep (the writer's thread).
  // Checks this process in, and checks the store: reconnects after an
  // outage (with backoff), finds out whether it lost its contents (then the
  // watcher is told WriteAllAgain), learns the other processes' secrets.
  // Throws TSessionStoreError while the store cannot be reached.
  virtual void Check() = 0;
  // This process leaves in order, having written everything: takers need
  // not wait for it (TOwnerState::Gone).
  virtual void Leave() = 0;
  // Removes entries whose expiry has passed (a store that does not expire
  // them itself), and old notices.
  virtual void DeleteExpired(std::int64_t aNow) = 0;
  // For tests and the operator: how many live records it holds (markers
  // and expired records are none).
  virtual std::size_t Count() = 0;

  // aWatcher (null: none) is told of the other processes' changes, and of
  // this one's, from a thread of the store's; once Watch(nullptr) returns,
  // it is told nothing more. Notices made before Watch are not told; a
  // store whose notice channel comes up only after Watch has returned (a
  // connection) tells WriteAllAgain("") once it is up.
  virtual void Watch(TStoreWatcher* aWatcher) = 0;
};
