#pragma once

#include "core/AdaptiveMutex.h"
#include "core/Clock.h"
#include "core/Counters.h"
#include "session/Application.h"
#include "session/SessionQuota.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

// The live sessions, sharded so that a request costs the same whether the
// table holds ten sessions or a million. A shard's mutex is held only for a
// map operation, never while waiting for a session's lock or destroying a
// session. Lock order, where both are held: a session's lock, then a shard's.
class TSessionTable
{
public:
  struct TTimeouts
  {
    TMillis firstRequest = 60'000;  // until the browser's second request
    TMillis idle = 600'000;         // afterwards (the controller's SessionTimeout)
  };

  TSessionTable(TClock aClock, TTimeouts aTimeouts, const TSessionServices& aServices,
                TSessionQuota::TLimits aLimits = {});
  ~TSessionTable();

  const TTimeouts& Timeouts() const { return mTimeouts; }
  TMillis Now() const { return mClock(); }

  // A new session for a browser at aAddress, with a fresh identifier and the
  // first-request timeout, counted against the limits. At a limit the oldest
  // fresh session (of that address, when the address is at its limit) that
  // is not in use is ended to make room; nullptr when none can be, and then
  // no session has been touched. It is not in the table until Insert: nobody
  // else can reach it meanwhile; Discard gives its place back if it is never
  // inserted.
  std::shared_ptr<TIWApplication> Create(const TIpAddress& aAddress = {});
  // The same for a session taken up from the session store, under the
  // identifier it had.
  std::shared_ptr<TIWApplication> CreateWithKey(const TSessionKey& aKey, const TIpAddress& aAddress);
  // Links a session from Create into the table and the quota's lists. Either
  // all of it is done, or it throws (std::bad_alloc) having linked nothing
  // and given back the place Create counted: the caller then only destroys
  // the session.
  void Insert(const std::shared_ptr<TIWApplication>& aSession);
  // Insert, unless the table already holds a session under the same key
  // (two requests taking up one stored session at once): then nothing is
  // linked, the place Create counted is given back, and the session the
  // table holds is returned; the caller destroys its own. nullptr when
  // aSession went in.
  std::shared_ptr<TIWApplication> InsertUnlessPresent(const std::shared_ptr<TIWApplication>& aSession);
  void Discard(const TIWApplication& aSession);
  // The session's browser sent its second request: it is no longer fresh.
  // The caller holds the session's lock.
  void Established(TIWApplication& aSession);

  // The live session the cookie value names; nullptr when there is none
  // (malformed, expired, ended or never issued). The caller must lock it and
  // then check Dead(): it may have been destroyed in between.
  std::shared_ptr<TIWApplication> Find(std::string_view aCookieValue) const;
  std::shared_ptr<TIWApplication> FindKey(const TSessionKey& aKey) const;

  // The writer that keeps sessions in a store; null without one. Set before
  // the table is shared; the sessions made afterwards report their changes
  // to it, and the sessions that end by expiry or to make room are deleted
  // from its store.
  void SetWriter(TSessionWriter* aWriter) { mWriter = aWriter; }
  TSessionWriter* Writer() const { return mWriter; }

  // Where sessions started and ended are counted (by reason); none: nowhere.
  // Set before the table is shared; the counters outlive the table.
  void SetCounters(TCounters* aCounters) { mCounters = aCounters; }

  // Marks the session dead and takes it out of the table and the quota's
  // lists, giving its place back, and counts its end as aWhy. The caller
  // holds the session's lock and destroys the session (DestroySession) after
  // releasing it. Does not throw.
  void Remove(TIWApplication& aSession, TSessionEnd aWhy);
  // The same for a session the application ended: for the reason it gave.
  void Remove(TIWApplication& aSession) { Remove(aSession, aSession.EndReason()); }
  // Counts the end of a session that never came into the table (a stored
  // record this program cannot use).
  void CountEnded(TSessionEnd aWhy) { CountEvent(mCounters, TCounterIndex::Ended(aWhy)); }

  // What one expiry check did.
  struct TCheck
  {
    std::size_t examined = 0;  // deadline entries that had come due
    std::size_t destroyed = 0;
  };
  // The expiry check: destroys the sessions whose deadline has passed and
  // that can be locked at this moment; a session in use is left for the
  // next check. It looks only at entries that have come due: a session
  // touched since its entry was filed is filed again at its real deadline.
  TCheck ExpireIdle();

  // Shutdown: destroys every remaining session, waiting for each one's lock.
  void DestroyAll();

  // Sessions in the table: a number kept as they come and go, so asking
  // costs the same whatever the table holds.
  std::size_t Count() const { return mLive.load(std::memory_order_relaxed); }
  // Sessions counted against the limits: those in the table, and those
  // between Create and Insert (or Discard).
  std::size_t CountedSessions() const { return mQuota.Count(); }
  const TSessionQuota::TLimits& Limits() const { return mQuota.Limits(); }

  // For tests: the steps of Insert that allocate. A hook set here runs just
  // before each of them, under the shard's mutex; what it throws stands for
  // that step running out of memory. Set it before the table is shared.
  enum class TInsertStep
  {
    DeadlineEntry,
    ShardSet
  };
  void SetInsertFault(std::function<void(TInsertStep)> aHook) { mInsertFault = std::move(aHook); }
  // Fresh sessions ended to make room, and newcomers refused at a limit,
  // since the last call.
  std::size_t TakeEvicted() { return mEvicted.exchange(0); }
  std::size_t TakeRefused() { return mRefused.exchange(0); }

private:
  static constexpr std::size_t ShardCount = 64;
  struct TDeadline
  {
    TMillis at;
    TSessionKey key;
    bool operator>(const TDeadline& aOther) const { return at > aOther.at; }
  };
  // The sessions are found by their own key, which each one holds: a set
  // with look-up by key keeps a single copy of the key.
  struct TByKeyHash
  {
    using is_transparent = void;
    std::size_t operator()(const TSessionKey& aKey) const noexcept { return TSessionKeyHash()(aKey); }
    std::size_t operator()(const std::shared_ptr<TIWApplication>& aSession) const noexcept
    {
      return TSessionKeyHash()(aSession->Key());
    }
  };
  struct TByKeyEqual
  {
    using is_transparent = void;
    static const TSessionKey& KeyOf(const TSessionKey& aKey) { return aKey; }
    static const TSessionKey& KeyOf(const std::shared_ptr<TIWApplication>& aSession) { return aSession->Key(); }
    template <class A, class B>
    bool operator()(const A& aLeft, const B& aRight) const noexcept
    {
      return KeyOf(aLeft) == KeyOf(aRight);
    }
  };
  struct TShard
  {
    mutable TAdaptiveMutex mutex;
    std::unordered_set<std::shared_ptr<TIWApplication>, TByKeyHash, TByKeyEqual> sessions;
    // A min-heap with one entry per session. A request moves a deadline only
    // forward, so an entry may be early, never late; the check re-files an
    // early one at the session's real deadline.
    std::vector<TDeadline> deadlines;
  };

  TShard& ShardOf(const TSessionKey& aKey) const;
  std::shared_ptr<TIWApplication> Make(const TSessionKey* aKey, const TIpAddress& aAddress);
  std::shared_ptr<TIWApplication> Link(const std::shared_ptr<TIWApplication>& aSession, bool aUnlessPresent);
  // Ends one fresh session not in use to make room for aAddress's newcomer.
  bool EndFreshSession(const TIpAddress& aAddress);
  std::vector<std::shared_ptr<TIWApplication>> TakeDue(TShard& aShard, TMillis aNow, std::size_t& aExamined);
  void Requeue(TShard& aShard, const TSessionKey& aKey, TMillis aAt);
  // One entry per live session of the shard, at its real deadline; the
  // shard's mutex held.
  void RefileDeadlines(TShard& aShard);
  static constexpr std::size_t MinDeadlinesKept = 64;

  TClock mClock;
  TTimeouts mTimeouts;
  const TSessionServices& mServices;
  TSessionQuota mQuota;
  std::atomic<std::size_t> mEvicted{0};
  std::atomic<std::size_t> mRefused{0};
  std::function<void(TInsertStep)> mInsertFault;
  TSessionWriter* mWriter = nullptr;
  TCounters* mCounters = nullptr;
  std::atomic<std::size_t> mLive{0};
  mutable std::array<TShard, ShardCount> mShards;
};

// Destroys a session that has been taken out of the table: it becomes the
// thread's current session while its objects are freed.
void DestroySession(TIWApplication& aSession);
