#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// What the serving threads count for the metrics page (server/Metrics.h
// writes it), and where they count it.
//
// Every counter is a 64-bit integer in one flat array per thread
// (TCounterBlock), laid out by TCounterIndex. Each worker thread owns a
// block of its own and adds to it without a lock and without a
// read-modify-write instruction: a relaxed load and a relaxed store, which
// compile to a plain add on x86-64, on cache lines no other thread writes.
// A scrape reads every block (relaxed loads: a value may be a few events
// old, never torn) and sums them. Threads that own no block (the expiry
// thread, the main thread at shutdown) count on a shared block with an
// atomic add; what they count is rare.

// Why a session ended.
enum class TSessionEnd : std::uint8_t
{
  Logout,        // the application ended it at the user's wish (the default of Terminate)
  NotFound,      // the application ended it on its not-found page
  Expiry,        // idle past its timeout
  Eviction,      // a fresh session ended to make room for a newcomer
  Shutdown,      // the server stopped
  RestoreFailed, // taken up from the session store, then refused (another program's record)
  Moved,         // another instance took it over, or was handed it
};
constexpr std::size_t SessionEndCount = 7;

// Why a request got 503.
enum class TBusyCause : std::uint8_t
{
  SessionLimit, // no room for a new session
  SessionBusy,  // another request of the session held it for too long
  FileSystem,   // the system was short of descriptors or memory for a static file
  SessionStore, // the session store could not say where a session is, or its owner did not hand it over in time
};
constexpr std::size_t BusyCauseCount = 4;

// The upper bounds of the request-duration histogram's buckets, in
// nanoseconds (the page writes them in seconds). Fixed: a scrape sums
// buckets across threads and across time, which needs the same bounds
// everywhere. Fine at the low end, where this server's answers are.
inline constexpr std::array<std::int64_t, 14> DurationBoundsNanos = {
    100'000,     250'000,     500'000,       1'000'000,     2'500'000,     5'000'000,     10'000'000,
    25'000'000,  50'000'000,  100'000'000,   250'000'000,   500'000'000,   1'000'000'000, 5'000'000'000};

// Positions of the counters in a block.
struct TCounterIndex
{
  static constexpr std::size_t Listeners = 2;     // 0: HTTP, 1: HTTPS
  static constexpr std::size_t StatusClasses = 5; // 1xx .. 5xx
  static constexpr std::size_t DurationBuckets = DurationBoundsNanos.size() + 1; // the last: above every bound

  // Answers written, by listener and status class: Answers + listener * StatusClasses + class.
  static constexpr std::size_t Answers = 0;
  // Answers by the bucket of their duration (not cumulative).
  static constexpr std::size_t Durations = Answers + Listeners * StatusClasses;
  static constexpr std::size_t DurationNanos = Durations + DurationBuckets; // their sum
  static constexpr std::size_t BytesSent = DurationNanos + 1; // + listener
  static constexpr std::size_t HandshakesCompleted = BytesSent + Listeners;
  static constexpr std::size_t HandshakesFailed = HandshakesCompleted + 1;
  static constexpr std::size_t SessionsStarted = HandshakesFailed + 1;  // new
  static constexpr std::size_t SessionsRestored = SessionsStarted + 1;  // taken up from the store
  static constexpr std::size_t SessionsEnded = SessionsRestored + 1;    // + TSessionEnd
  static constexpr std::size_t Busy = SessionsEnded + SessionEndCount;  // + TBusyCause
  static constexpr std::size_t Count = Busy + BusyCauseCount;

  static constexpr std::size_t Answer(bool aSecure, int aStatus)
  {
    const int statusClass = aStatus < 100 ? 1 : aStatus >= 600 ? 5 : aStatus / 100;
    return Answers + (aSecure ? StatusClasses : 0) + static_cast<std::size_t>(statusClass - 1);
  }
  static constexpr std::size_t Ended(TSessionEnd aWhy) { return SessionsEnded + static_cast<std::size_t>(aWhy); }
  static constexpr std::size_t BusyBy(TBusyCause aCause) { return Busy + static_cast<std::size_t>(aCause); }
  // The bucket of a duration: the first whose bound it does not exceed.
  static constexpr std::size_t DurationBucket(std::int64_t aNanos)
  {
    std::size_t bucket = 0;
    while (bucket < DurationBoundsNanos.size() && aNanos > DurationBoundsNanos[bucket])
      ++bucket;
    return Durations + bucket;
  }
};

using TCounterValues = std::array<std::uint64_t, TCounterIndex::Count>;

// One thread's counters, on cache lines of their own.
class alignas(64) TCounterBlock
{
public:
  // By the block's owning thread only: not a read-modify-write, so two
  // threads adding to one block would lose counts.
  void Add(std::size_t aIndex, std::uint64_t aBy = 1)
  {
    std::atomic<std::uint64_t>& value = mValues[aIndex];
    value.store(value.load(std::memory_order_relaxed) + aBy, std::memory_order_relaxed);
  }
  // By any thread.
  void AddShared(std::size_t aIndex, std::uint64_t aBy = 1)
  {
    mValues[aIndex].fetch_add(aBy, std::memory_order_relaxed);
  }
  // By any thread.
  std::uint64_t Get(std::size_t aIndex) const { return mValues[aIndex].load(std::memory_order_relaxed); }

  // One answer written: its listener, status, bytes and how long it took
  // from its request's first byte. On the owning thread.
  void CountAnswer(bool aSecure, int aStatus, std::size_t aBytes, std::chrono::nanoseconds aTook)
  {
    const std::int64_t nanos = std::max<std::int64_t>(0, aTook.count());
    Add(TCounterIndex::Answer(aSecure, aStatus));
    Add(TCounterIndex::DurationBucket(nanos));
    Add(TCounterIndex::DurationNanos, static_cast<std::uint64_t>(nanos));
    Add(TCounterIndex::BytesSent + (aSecure ? 1 : 0), aBytes);
  }

private:
  std::array<std::atomic<std::uint64_t>, TCounterIndex::Count> mValues{};
};

// The blocks of one server: one per worker thread, and the shared one.
// Built before the threads that count, destroyed after them.
class TCounters
{
public:
  explicit TCounters(std::size_t aThreadBlocks);
  TCounters(const TCounters&) = delete;
  TCounters& operator=(const TCounters&) = delete;

  std::size_t ThreadBlockCount() const { return mBlocks.size(); }
  TCounterBlock& ThreadBlock(std::size_t aIndex) { return *mBlocks.at(aIndex); }

  // While it lives, the calling thread owns thread block aIndex: what it
  // counts through Add goes there. A thread owns one block at most, and a
  // block has one owner at a time.
  class TBinding
  {
  public:
    TBinding(TCounters& aCounters, std::size_t aIndex);
    ~TBinding();
    TBinding(const TBinding&) = delete;
    TBinding& operator=(const TBinding&) = delete;
  };

  // Counts on the calling thread's own block when it owns one of this set's,
  // else on the shared block. Any thread.
  void Add(std::size_t aIndex, std::uint64_t aBy = 1);

  // Every block summed. Any thread; events counted meanwhile may or may not
  // be in it.
  TCounterValues Sum() const;

private:
  std::vector<std::unique_ptr<TCounterBlock>> mBlocks;
  TCounterBlock mShared;
};

// aCounters->Add(aIndex) when there are counters; nothing otherwise (parts
// of the server built alone, in tests).
inline void CountEvent(TCounters* aCounters, std::size_t aIndex)
{
  if (aCounters)
    aCounters->Add(aIndex);
}
