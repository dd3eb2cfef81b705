#pragma once

#include "core/Clock.h"
#include "core/Limits.h"
#include "session/Parking.h"
#include "session/SessionId.h"
#include "session/SessionRecord.h"
#include "session/SessionStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// The owner's side of the session store: every store call this process
// makes about the sessions it holds is made here, on the writer's one
// thread, so that none is ever made on a worker, under a lock a request
// takes, or out of order with another call about the same session.
//
// Writing behind. A request that changes its session marks it
// (TIWApplication::MarkChanged); the first mark after a write queues the
// session here. Every interval the writer takes the queue, and for each
// session it can lock at once (try_lock: one in use waits for the next
// round) takes a snapshot under the lock, lets go of it, and writes the
// record outside it, fenced by the copy's ownership (claim and epoch): a
// copy that lost its session writes nothing, and is dropped. Changes made
// within one interval are written together. A fresh session (one request
// only) is never queued.
//
// Ending. A logout's end goes out at once, and the request waits (parked)
// until it is in the store, so that once the logout's answer is sent no
// process can take the session up again; it ends the session whoever owns
// it now. A session ended by expiry or to make room ends in the store at
// the next round, only while this process still owns it.
//
// Handing over. Another process that wants a session this one holds asks
// for it (TSessionDirectory hears the notice and calls HandOver): the
// writer locks the session, marks it leaving (its requests here wait),
// takes its last snapshot, and writes it as the taker's (TSessionStore::
// HandOver); then the copy is dropped and the waiting requests go on (to
// the taker, through the store).
//
// Checking in. Every round starts with the store's Check: this process is
// alive, and the store is there. While it cannot be reached, nothing else
// is tried; the sessions that changed wait as a set of keys, one per
// session, so that an outage costs memory in proportion to the sessions,
// never to the requests. The outage is reported once, and once when it
// ends. When the store says notices were missed or its contents lost
// (WriteAllAgain), every session held is written again.
//
// Threads: Enqueue, End, Ended, HandOver, DropLost and WriteBeforeReply
// may be called from any thread; none makes a store call or waits for one.
// The writer takes a session's lock only by try_lock, holding no lock of
// its own.
class TSessionWriter
{
public:
  // The session's state as data, called under the session's lock (the
  // program's SnapshotSession).
  using TSnapshot = std::function<TSessionRecord(const TIWApplication&)>;

  struct TSettings
  {
    TMillis interval = limits::SessionWriteInterval.count(); // between two rounds of writes
    TMillis expiredSweepInterval = 60'000;                   // between two DeleteExpired calls
    TStoreInstance instance; // this process: its owner name and claim
    std::function<std::int64_t()> wallNow = SystemNowMillis;
  };

  // The store and the table must outlive the writer; so must aErrors when
  // given. The thread runs from Start.
  TSessionWriter(TSessionStore& aStore, TSessionTable& aTable, TSnapshot aSnapshot, TSettings aSettings,
                 TErrorLog* aErrors = nullptr);
  ~TSessionWriter();
  TSessionWriter(const TSessionWriter&) = delete;
  TSessionWriter& operator=(const TSessionWriter&) = delete;

  void Start();
  // Ends the thread after its current round. What is queued stays queued.
  void Stop();

  // A session changed; called under its lock, once until the writer has
  // taken it. A short mutex and a push onto a list that grows to the number
  // of live sessions at most.
  void Enqueue(const TSessionKey& aKey);

  // One round on the calling thread: checks in, writes every queued session
  // that changed (waiting up to aLockWait for each one's lock; 0: try
  // once), ends what was queued to end, hands over what was asked for.
  // Returns the number of records written.
  std::size_t WriteRound(std::chrono::milliseconds aLockWait = std::chrono::milliseconds(0));
  // Shutdown, after the requests have stopped: rounds until nothing is
  // queued, or until aWithin has passed. Returns the records written.
  std::size_t Flush(std::chrono::milliseconds aWithin);
  // The last call: this process leaves the store in order (Leave), so that
  // takers need not wait for it.
  void Leave();

  // From now on (shutdown: the listeners are about to close) a request that
  // changed its session has it written before its reply goes out
  // (WriteBeforeReply), so that another instance taking it over as soon as
  // this one stops answering sees what that reply showed.
  void WriteAtOnce() { mAtOnce.store(true); }
  bool AtOnce() const { return mAtOnce.load(std::memory_order_relaxed); }
  // After WriteAtOnce: the session, whose lock the caller holds and is about
  // to let go, changed: it is written at once, and aWaiter woken when it
  // is in the store (or the store failed). False when there was nothing to
  // write (do not wait).
  bool WriteBeforeReply(TIWApplication& aSession, const TWaiter& aWaiter);

  // The application ended the session (a logout): under its lock, which the
  // caller holds, as it is taken out of the table. Its record, if the store
  // holds one, is ended at once, whoever owns it now; aWaiter is woken when
  // that is done (or failed: it is then tried again at every round). False
  // when the store holds no record (do not wait). Does not throw but
  // std::bad_alloc.
  bool End(TIWApplication& aSession, const TWaiter& aWaiter);
  // The session ended by expiry or to make room (under its lock, after
  // TSessionTable::Remove): its record ends at the next round, if this
  // process still owns it.
  void Ended(const TIWApplication& aSession) noexcept;

  // Another process (aTaker) asked for the session of aKey, which this one
  // holds: it is handed over at once (see the class comment). When the
  // store fails the copy stays, and the taker asks again.
  void HandOver(const TSessionKey& aKey, const TStoreInstance& aTaker);
  // Whether the session of aKey ended here and its end is not yet in the
  // store: an entry naming this process is no session to take up then.
  bool Ending(const TSessionKey& aKey);

  // Another process asked for a session this one does not hold: it is told
  // so, from the writer's thread.
  void Decline(const std::string& aStoreKey, const TStoreInstance& aTaker);

  // The sessions held here by the key they are stored under, for the
  // notices, which name that key: each session written or taken over.
  std::optional<TSessionKey> Held(const std::string& aStoreKey);
  void Hold(const std::string& aStoreKey, const TSessionKey& aKey);
  // The session's browser has returned: from now on it may be asked for
  // (before its first write). Any thread; does not throw.
  void Established(const TIWApplication& aSession) noexcept;
  // The copy was found stale (another process owns the session since a
  // later epoch, or it ended elsewhere): it is marked dead at once, so that
  // no request serves it and no write of it starts, and freed at the next
  // round. Any thread, no lock needed.
  void DropLost(const std::shared_ptr<TIWApplication>& aSession) noexcept;
  // Every session held is written again at the next round.
  void WriteAllAgain(std::string_view aWhy);

  TSessionStore& Store() { return mStore; }
  const TSessionStore& Store() const { return mStore; }
  const TStoreInstance& Instance() const { return mSettings.instance; }

  // A store call failed (the first failure of an outage is reported) or
  // worked (the end of an outage is reported). Any thread. aReads: a call
  // that reads or checks (the store can be reached), else one that writes;
  // they fail apart (a Redis out of memory answers reads and refuses
  // writes), and an outage lasts until both work.
  void StoreFailed(std::string_view aWhere, std::string_view aReason, bool aReads = false);
  void StoreWorked(bool aReads = false);

  // For the operator and tests.
  std::size_t WritesDone() const { return mWritesDone.load(std::memory_order_relaxed); }
  std::size_t WritesFailed() const { return mWritesFailed.load(std::memory_order_relaxed); }
  // Rounds completed: a change made before a round began is written (or
  // failed) once this has grown by two.
  std::size_t Rounds() const { return mRounds.load(std::memory_order_relaxed); }
  std::size_t Outages() const { return mOutages.load(std::memory_order_relaxed); }
  // Whether an outage is under way (reported, and not yet over).
  bool Failing() const { return mFailing.load(std::memory_order_relaxed); }
  std::size_t Recoveries() const { return mRecoveries.load(std::memory_order_relaxed); }
  // Sessions this process lost to another (handed over, or found taken).
  std::size_t SessionsLost() const { return mSessionsLost.load(std::memory_order_relaxed); }
  std::size_t HandOvers() const { return mHandOvers.load(std::memory_order_relaxed); }

private:
  // Work for the writer's thread that does not wait for the round.
  struct TJob
  {
    enum class TKind
    {
      End,       // a logout: ended whoever owns it, the waiter woken
      Write,     // a write before a reply (shutdown), the waiter woken
      HandOver,  // asked for by another process
      Decline,   // asked for, and not held here
      EndIfOwned // expiry or eviction
    };
    TKind kind = TKind::End;
    TSessionKey key{};
    std::uint64_t epoch = 0;       // End, EndIfOwned: the copy's epoch
    TStoreInstance taker;          // HandOver, Decline
    std::string storeKey;          // Decline
    TWaiter waiter;                // End, Write
    std::shared_ptr<TIWApplication> session; // Write
    std::optional<TSessionRecord> record;    // Write: taken under the session's lock
    TMillis firstTry = 0;          // HandOver: when it was asked for
  };
  // A logout whose end the store took, kept for RecentEndsKept: a store
  // that lost writes (a Redis master that failed over before its replica
  // had them) may have lost the end too, and a logout must stay final. At
  // every WriteAllAgain they are ended again.
  struct TRecentEnd
  {
    TSessionKey key{};
    std::uint64_t epoch = 0;
    TMillis at = 0;
  };
  static constexpr TMillis RecentEndsKept = 60'000;
  enum class TStored
  {
    Written,
    Skipped, // ended or lost meanwhile
    Failed
  };
  void Run();
  void SettleUnsureHandOvers();
  // What became of a job.
  enum class TDone
  {
    Done,
    LockBusy,   // its session is in use: tried again in a moment
    StoreFailed // tried again at the next round
  };
  // The jobs waiting, done in order. Returns whether one waits for a lock.
  bool DoJobs(std::chrono::milliseconds aLockWait);
  TDone DoJob(TJob& aJob, std::chrono::milliseconds aLockWait);
  TDone DoHandOver(TJob& aJob, std::chrono::milliseconds aLockWait);
  // The record of a changed session, under its lock (the caller's); nothing
  // when the snapshot failed (reported).
  std::optional<TSessionRecord> TakeRecord(TIWApplication& aSession);
  // Writes it, outside or under the session's lock, fenced by its ownership.
  TStored Store(const std::shared_ptr<TIWApplication>& aSession, const TSessionRecord& aRecord);
  // Takes out of the table and frees the lost sessions whose lock is free.
  void FreeLost(std::chrono::milliseconds aLockWait);
  void Push(TJob aJob);
  bool EndingStoreKey(const std::string& aStoreKey);
  std::string KeyOf(const TSessionKey& aKey);

  TSessionStore& mStore;
  TSessionTable& mTable;
  const TSnapshot mSnapshot;
  const TSettings mSettings;
  TErrorLog* const mErrors;

  std::mutex mQueueLock;
  std::vector<TSessionKey> mQueue;                    // guarded by mQueueLock
  std::deque<TJob> mJobs;                             // guarded by mQueueLock
  std::vector<std::shared_ptr<TIWApplication>> mLost; // guarded by mQueueLock: dead, still in the table
  std::unordered_set<TSessionKey, TSessionKeyHash> mEnding; // guarded by mQueueLock: ended, end not yet stored
  std::unordered_set<std::string> mEndingStoreKeys;         // guarded by mQueueLock: the same, by store key
  std::deque<TRecentEnd> mRecentEnds;                       // guarded by mQueueLock: oldest first

  // The writing round's own (one round at a time: mRoundLock).
  std::mutex mRoundLock;
  std::vector<TSessionKey> mTaken;                         // the keys of the round under way
  std::vector<TSessionKey> mBusy;                          // not locked last round
  std::unordered_set<TSessionKey, TSessionKeyHash> mRetry; // write failed last round
  // Handovers the store failed to answer: whether they were done is read
  // at the next round the store works (SettleUnsureHandOvers).
  struct TUnsureHandOver
  {
    std::shared_ptr<TIWApplication> session;
    std::string storeKey;
  };
  std::vector<TUnsureHandOver> mUnsure;
  std::vector<TJob> mLater;                                // jobs that wait for a lock
  std::vector<TJob> mFailedJobs;                           // jobs that wait for the store

  std::mutex mHeldLock;
  std::unordered_map<std::string, TSessionKey> mHeld; // guarded by mHeldLock

  std::atomic<bool> mWriteAll{false};
  std::atomic<bool> mAtOnce{false};

  std::atomic<bool> mFailing{false}; // an outage is under way (reported)
  std::mutex mHealthLock;
  bool mReadsFailing = false;  // guarded by mHealthLock
  bool mWritesFailing = false; // guarded by mHealthLock
  std::atomic<std::size_t> mWritesDone{0};
  std::atomic<std::size_t> mWritesFailed{0};
  std::atomic<std::size_t> mRounds{0};
  std::atomic<std::size_t> mOutages{0};
  std::atomic<std::size_t> mRecoveries{0};
  std::atomic<std::size_t> mSessionsLost{0};
  std::atomic<std::size_t> mHandOvers{0};

  std::mutex mThreadLock;
  std::condition_variable mWake;
  bool mStopping = false; // guarded by mThreadLock
  bool mPoked = false;    // guarded by mThreadLock: a job came
  std::thread mThread;
};
