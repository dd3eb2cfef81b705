#pragma once

#include "session/SessionStore.h"
#include "session/StoreRules.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The session store in this process's memory: the protocol of TSessionStore
// with nothing in the way, for tests of the code above the stores, and the
// reference of its rules (session/StoreRules, which the file store follows
// too; the Redis store's scripts keep the same rules, and the conformance
// table holds all three to them).
//
// Processes: several store objects, one per simulated process, each with its
// own TStoreInstance, share one TBackend (held by shared_ptr): the entries,
// the check-ins, the site's secret, the clock. A change tells every store
// object's watcher, on a thread of that object's own (from Watch on, in the
// order the backend made them), never on the caller's thread, as the real
// stores do.
//
// Time: the backend's wall clock (aNow, ms since the epoch), which tests
// move instead of waiting; expiry, check-ins and the recovery window are
// measured on it. Keys are SessionStoreKey's; the bounds of the taker's
// calls are not needed here.
//
// Test hooks, on the backend:
//   SetReachable(false): every call that would reach the store throws
//     TSessionStoreError, as a lost Redis; a store object that failed so
//     tells WriteAllAgain("") at its first Check once the backend is back.
//   LoseContents(): as a Redis restarted empty. Entries and check-ins go;
//     the secret is kept (the Redis store writes its hash key back); a
//     missing session reads Recovering for RecoveryWindow; each store
//     object's next Check tells WriteAllAgain("it lost its contents").
//   HoldNotices(true): notices are kept back (from every watcher) until
//     DeliverHeldNotices(); with HoldNotices(false) in between, later
//     notices pass first and the kept ones arrive late.
//   WaitUntilTold(): returns once every notice made so far (and every
//     WriteAllAgain) has been told, its watcher's call returned: a test
//     looks at what the notices did without waiting for a time.
//   WritesTried(): how many Write, HandOver and End calls reached it.
//
// Threads: every call may come from any thread.
class TMemorySessionStore : public TSessionStore
{
public:
  class TBackend;

  TMemorySessionStore(std::shared_ptr<TBackend> aBackend, TStoreInstance aInstance);
  ~TMemorySessionStore() override;
  TMemorySessionStore(const TMemorySessionStore&) = delete;
  TMemorySessionStore& operator=(const TMemorySessionStore&) = delete;

  std::string Description() const override { return "memory"; }
  std::string KeyOf(std::string_view aIdentifier) override;
  std::vector<std::string> Secrets() override;

  TLookUp Read(std::string_view aKey, std::chrono::milliseconds aBound) override;
  TTaken TakeOver(std::string_view aKey, std::uint64_t aGeneration, const TStoreInstance& aTaker,
                  std::chrono::milliseconds aBound) override;
  void Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
           std::chrono::milliseconds aBound) override;
  TWritten Write(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                 const TOwnership& aOwnership) override;
  TWritten HandOver(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                    const TOwnership& aOwnership, const TStoreInstance& aTaker) override;
  TWritten End(std::string_view aKey, const TOwnership& aOwnership, std::int64_t aMarkerUntil, bool aWhoever) override;
  void Decline(std::string_view aKey, const TStoreInstance& aTaker) override;
  void Check() override;
  void Leave() override;
  void DeleteExpired(std::int64_t aNow) override;
  std::size_t Count() override;
  void Watch(TStoreWatcher* aWatcher) override;

  const TStoreInstance& Instance() const { return mInstance; }

private:
  friend class TBackend;
  // A notice, or (without one) WriteAllAgain(why).
  struct TQueued
  {
    std::optional<TStoreNotice> notice;
    std::string why;
  };
  // Queues for the watcher, if there is one; the backend's mutex may be held.
  void Post(TQueued aQueued);
  // The delivering thread.
  void Deliver();
  // Returns once the queue is empty and nothing is being told.
  void WaitUntilIdle();
  // Throws while the backend cannot be reached, noting the outage.
  // REQUIRES: the backend's mutex is held.
  void ThrowIfUnreachable();

  // Constant after construction.
  const std::shared_ptr<TBackend> mBackend;
  const TStoreInstance mInstance;

  // Guarded by the backend's mutex.
  std::uint64_t mLossesSeen = 0;
  bool mFailed = false; // a call failed for an unreachable backend since the last Check

  std::mutex mQueueMutex;
  std::condition_variable mWake;
  std::condition_variable mIdle;
  std::deque<TQueued> mQueue;            // guarded by mQueueMutex
  TStoreWatcher* mWatcher = nullptr;     // guarded by mQueueMutex
  bool mStopping = false;                // guarded by mQueueMutex
  bool mTelling = false;                 // guarded by mQueueMutex: a watcher call under way
  std::thread mDeliverer;                // started and joined by Watch only
};

// What the store objects of one simulated site share; see TMemorySessionStore.
class TMemorySessionStore::TBackend
{
public:
  explicit TBackend(std::function<std::int64_t()> aNow = SystemNowMillis);
  TBackend(const TBackend&) = delete;
  TBackend& operator=(const TBackend&) = delete;

  void SetReachable(bool aReachable);
  void LoseContents();
  void HoldNotices(bool aHold);
  void DeliverHeldNotices();
  void WaitUntilTold();
  std::size_t WritesTried() const;

private:
  friend class TMemorySessionStore;
  struct TCheckIn
  {
    std::int64_t beat = 0;
    bool gone = false;
  };
  // The entry under aKey unless it has expired. REQUIRES: mMutex is held.
  std::optional<TStoredSession> LiveEntry(std::string_view aKey, std::int64_t aNow) const;
  // Tells every store object, or keeps it back. REQUIRES: mMutex is held.
  void Publish(const TStoreNotice& aNotice);

  // Constant after construction.
  const std::function<std::int64_t()> mNow;
  const std::string mSecret;

  // Lock order: mMutex, then a store object's queue mutex.
  mutable std::mutex mMutex;
  // State below is guarded by mMutex.
  std::map<std::string, TStoredSession, std::less<>> mEntries;
  std::map<std::uint64_t, TCheckIn> mCheckIns; // by claim
  std::optional<std::int64_t> mLostAt;
  std::uint64_t mLosses = 0;
  bool mReachable = true;
  bool mHolding = false;
  std::vector<TStoreNotice> mHeld;
  std::vector<TMemorySessionStore*> mStores;
  std::size_t mWritesTried = 0;
};
