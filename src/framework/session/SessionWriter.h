#pragma once

#include "core/Clock.h"
#include "core/Limits.h"
#include "http/IpAddress.h"
#include "session/SessionId.h"
#include "session/SessionRecord.h"
#include "session/SessionStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TErrorLog;
class TIWApplication;
class TSessionTable;

// Writes sessions behind, off the request path, into a session store, and
// deletes the records of sessions that end.
//
// A request that changes its session marks it (TIWApplication::MarkChanged);
// the first mark after a write queues the session's key here. Once per
// interval the writer's thread takes the queue, and for each session it
// can lock at once (try_lock: a session in use waits for the next round)
// takes a snapshot under the lock, lets go of it, and encodes and writes
// the record outside it. Changes made within one interval are written
// together, so a session is written at most about once per interval. A
// fresh session (one request only) is never queued and never written.
//
// Records: key SessionStoreKey(identifier), expiry the wall clock now plus
// what is left of the session's idle time, generation one more than the
// last write's.
//
// Deletions: a session ended by its application is deleted at once, before
// the reply that ends it goes out (DeleteNow); one ended by expiry or to make
// room is deleted by the writer's thread (Ended). A session destroyed at
// shutdown keeps its record.
//
// Failures of the store never reach a request: they are reported on the
// error log once per outage (and once when it works again); a write that
// failed is tried again at the next round.
//
// A store shared by several instances (TSessionStore::Shared). The writer
// draws a claim when it is made, a random token that tells this process
// from any other, an earlier run under the same route included; the store
// checks route and claim before every write and deletion (PutIfOwner,
// DeleteIfOwner), and a takeover sets them. A write refused there means
// another instance owns the session: it is lost. So is one the store names in a takeover notice (Lost). A lost
// session is marked dead at once, so that no request serves it and no
// write of it starts again; a request with its cookie then takes it back
// from the store, with what the other instance changed. Its memory is freed
// at the next round. The writer keeps the store key of each session it
// wrote or took over, to find it from a notice, and writes them all again
// when the store asks (WriteAllAgain: after an outage, or a store that
// restarted empty); while the store cannot be reached, the sessions that
// changed wait as a set of keys, one per session, so that an outage costs
// memory in proportion to the sessions, never to the requests.
//
// Threads: Enqueue, DeleteNow and Ended may be called from any thread; the
// session's lock is held for the first two (never the other way round: the
// writer takes no session's lock while it holds its own locks). Lock order:
// a session's lock, then the writer's queue or store mutex, which are leaves
// but for the store's own mutexes. Lost and WriteAllAgain come from the
// store's thread and take no session's lock.
class TSessionWriter : public TOwnershipWatcher
{
public:
  // The session's state as data, called under the session's lock (the
  // program's SnapshotSession).
  using TSnapshot = std::function<TSessionRecord(const TIWApplication&)>;

  struct TSettings
  {
    TMillis interval = limits::SessionWriteInterval.count(); // between two rounds of writes
    TMillis expiredSweepInterval = 60'000; // between two DeleteExpired calls
    std::string owner;                   // the instance's route, written into every record
    std::function<std::int64_t()> wallNow = SystemNowMillis;
  };

  // The store and the table must outlive the writer; so must aErrors when
  // given. The thread runs from Start.
  TSessionWriter(TSessionStore& aStore, TSessionTable& aTable, TSnapshot aSnapshot, TSettings aSettings,
                 TErrorLog* aErrors = nullptr);
  ~TSessionWriter() override;
  TSessionWriter(const TSessionWriter&) = delete;
  TSessionWriter& operator=(const TSessionWriter&) = delete;

  // Starts the thread, and the store's notices of takeovers.
  void Start();
  // Ends the thread after its current round, and the store's notices. What
  // is queued stays queued.
  void Stop();

  // A session changed; called under its lock, once until the writer has
  // taken it. A short mutex and a push onto a list that grows to the number
  // of live sessions at most.
  void Enqueue(const TSessionKey& aKey);

  // One round on the calling thread: writes every queued session that
  // changed, waiting up to aLockWait for each one's lock (0: try once; one
  // not had is left for the next round), and deletes what Ended queued.
  // Returns the number of records written.
  std::size_t WriteRound(std::chrono::milliseconds aLockWait = std::chrono::milliseconds(0));
  // Shutdown, after the requests have stopped: rounds until nothing is
  // queued, or until aWithin has passed (a session held by a request that
  // never ends). Returns the records written.
  std::size_t Flush(std::chrono::milliseconds aWithin);

  // From now on (shutdown: the listeners are about to close), a request
  // that changed its session writes it before its reply goes out
  // (RequestEnded), so that another instance taking the session over as
  // soon as this one stops answering sees what that reply showed.
  void WriteAtOnce();
  // The request holding aSession's lock is done with it: after WriteAtOnce,
  // a change it made is written now, on the calling thread.
  void RequestEnded(const std::shared_ptr<TIWApplication>& aSession);

  // The session is ending by its application's will: marked dead under its
  // lock, which the caller holds; its record, if the store holds one, is
  // deleted before this returns. A failure is reported, and the deletion is
  // tried again by the writer's thread. Does not throw.
  void DeleteNow(TIWApplication& aSession) noexcept;
  // The session ended by expiry or to make room (under its lock, after
  // TSessionTable::Remove): its record is deleted at the next round.
  void Ended(const TIWApplication& aSession) noexcept;
  // The record under aStoreKey is deleted at the next round (a record that
  // cannot be taken up).
  void DeleteLater(std::string aStoreKey) noexcept;

  TSessionStore& Store() { return mStore; }
  const std::string& Owner() const { return mSettings.owner; }

  // A shared store: this instance has taken over the session of aKey,
  // stored under aStoreKey; a takeover notice naming aStoreKey drops it.
  void Owned(const std::string& aStoreKey, const TSessionKey& aKey);
  // The session, whose lock the caller holds, belongs to another instance
  // now: marked dead, so that no write of it starts after this returns. The
  // caller takes it out of the table and destroys it.
  void MarkLost(TIWApplication& aSession);
  // TOwnershipWatcher, from the store's thread.
  void Lost(std::string_view aStoreKey) override;
  void WriteAllAgain() override;
  // This process's claim (see the class comment).
  std::uint64_t Claim() const { return mClaim; }
  // A fresh claim: random, never 0.
  static std::uint64_t NewClaim();

  // Takeovers of one session go one at a time on this instance. The
  // requests of one browser that reach an instance not holding its session
  // come together (all its connections at once, after the balancer turned
  // away from a stopped instance); each asking the store on its own, they
  // would race each other's compare-and-set and take the session over from
  // themselves. So the first request leads (BeginTakeOver answers Lead: it
  // asks the store, takes the session over, puts it in the table, then
  // calls EndTakeOver with how that went), and the others wait for it, at
  // most aWait, and are told its outcome (Followed), or give up (TimedOut).
  // A leader must call EndTakeOver exactly once, also when it fails. Any
  // thread; BeginTakeOver blocks, so the caller holds no session's lock
  // (the leader may wait for one, so a follower holding one could stall it).
  enum class TTakeOverOutcome
  {
    Taken,   // the session is in the table, this instance owns it
    Nothing, // the store holds no such session
    Failed   // the store could not answer, or the session could not be made
  };
  struct TTakeOverTurn
  {
    enum
    {
      Lead,
      Followed,
      TimedOut
    } turn = Lead;
    TTakeOverOutcome outcome = TTakeOverOutcome::Failed; // Followed: the leader's
  };
  TTakeOverTurn BeginTakeOver(const TSessionKey& aKey, std::chrono::milliseconds aWait);
  void EndTakeOver(const TSessionKey& aKey, TTakeOverOutcome aOutcome) noexcept;
  // Takeovers done (a compare-and-set that succeeded), for the operator and tests.
  std::size_t TakeOvers() const { return mTakeOvers.load(std::memory_order_relaxed); }
  void CountTakeOver() { mTakeOvers.fetch_add(1, std::memory_order_relaxed); }

  // Whether a request from aAddress may ask the store for a session it does
  // not hold: false once StoreMissesPerAddress of its look-ups found nothing
  // within the current StoreMissWindow. LookedUpNothing counts one.
  bool MayLookUp(const TIpAddress& aAddress);
  void LookedUpNothing(const TIpAddress& aAddress);

  // A store call failed (the first failure of an outage is reported) or
  // worked (the end of an outage is reported). Any thread.
  void StoreFailed(std::string_view aWhere, std::string_view aReason);
  void StoreWorked();

  // For the operator and tests: writes done since start, and writes failed.
  std::size_t WritesDone() const { return mWritesDone.load(std::memory_order_relaxed); }
  std::size_t WritesFailed() const { return mWritesFailed.load(std::memory_order_relaxed); }
  // Rounds completed: a change made before a round began is written (or
  // failed) once this has grown by two.
  std::size_t Rounds() const { return mRounds.load(std::memory_order_relaxed); }
  // Outages of the store and their ends (each reported once), sessions
  // lost to another instance, and look-ups refused by the per-address limit.
  std::size_t Outages() const { return mOutages.load(std::memory_order_relaxed); }
  std::size_t Recoveries() const { return mRecoveries.load(std::memory_order_relaxed); }
  std::size_t SessionsLost() const { return mSessionsLost.load(std::memory_order_relaxed); }
  std::size_t LookupsRefused() const { return mLookupsRefused.load(std::memory_order_relaxed); }

private:
  // A deletion waiting for the next round: of a session of this instance's
  // (a shared store deletes it only while this instance owns it), or of
  // whatever record is there (one that cannot be taken up).
  struct TDeletion
  {
    std::string storeKey;
    bool owned = true;
  };
  enum class TStored
  {
    Written,
    Skipped, // ended or lost meanwhile
    Failed
  };
  void Run();
  // The record of a changed session, under its lock (the caller's); nothing
  // when the snapshot failed (reported).
  std::optional<TSessionRecord> TakeRecord(TIWApplication& aSession);
  // Encodes and writes it, outside or under the session's lock.
  TStored Store(const std::shared_ptr<TIWApplication>& aSession, const TSessionRecord& aRecord);
  void DeleteQueued();
  // Takes out of the table and frees the lost sessions whose lock is free.
  void FreeLost(std::chrono::milliseconds aLockWait);
  // Marks a session lost; mStoreLock held.
  void LoseLocked(const std::shared_ptr<TIWApplication>& aSession);

  TSessionStore& mStore;
  TSessionTable& mTable;
  const TSnapshot mSnapshot;
  const TSettings mSettings;
  TErrorLog* const mErrors;
  const std::uint64_t mClaim;

  std::mutex mQueueLock;
  std::vector<TSessionKey> mQueue;     // guarded by mQueueLock
  std::vector<TDeletion> mDeletions;   // guarded by mQueueLock
  std::vector<std::shared_ptr<TIWApplication>> mLost; // guarded by mQueueLock: dead, still in the table

  // The writing round's own (one round at a time: mRoundLock).
  std::mutex mRoundLock;
  std::vector<TSessionKey> mTaken;                     // the keys of the round under way
  std::vector<TSessionKey> mBusy;                      // not locked last round
  std::unordered_set<TSessionKey, TSessionKeyHash> mRetry; // write failed last round

  // Held around every store write, so that a deletion and a write of the
  // same session cannot pass each other: a write is skipped once its session
  // is dead.
  std::mutex mStoreLock;

  // A shared store's: the store key of every session written or taken
  // over, for the notices; a leaf lock.
  std::mutex mOwnedLock;
  std::unordered_map<std::string, TSessionKey> mOwned; // guarded by mOwnedLock
  std::atomic<bool> mWriteAll{false};
  std::atomic<bool> mAtOnce{false};

  // The takeovers under way, by session; a leaf lock.
  struct TFlight
  {
    bool done = false;
    TTakeOverOutcome outcome = TTakeOverOutcome::Failed;
  };
  std::mutex mFlightLock;
  std::condition_variable mFlightDone;
  std::unordered_map<TSessionKey, std::shared_ptr<TFlight>, TSessionKeyHash> mFlights; // guarded by mFlightLock
  std::atomic<std::size_t> mTakeOvers{0};

  // Look-ups that found nothing, per client address, in the current window.
  std::mutex mMissLock;
  std::unordered_map<TIpAddress, std::size_t, TIpAddressHash> mMisses; // by Group(); guarded by mMissLock
  std::size_t mOtherMisses = 0;                          // addresses past StoreMissAddresses
  TMillis mMissWindowStart = 0;

  std::atomic<bool> mFailing{false};
  std::atomic<std::size_t> mWritesDone{0};
  std::atomic<std::size_t> mWritesFailed{0};
  std::atomic<std::size_t> mRounds{0};
  std::atomic<std::size_t> mOutages{0};
  std::atomic<std::size_t> mRecoveries{0};
  std::atomic<std::size_t> mSessionsLost{0};
  std::atomic<std::size_t> mLookupsRefused{0};

  std::mutex mThreadLock;
  std::condition_variable mWake;
  bool mStopping = false; // guarded by mThreadLock
  std::thread mThread;
};
