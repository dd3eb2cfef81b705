#pragma once

#include "core/Clock.h"
#include "core/Counters.h"
#include "server/AccessLog.h"
#include "server/Connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <utility>
#include <vector>

// One worker thread's I/O context, and the deadlines of the connections
// that live on it. Rather than arming a timer for every read and write (a
// timer operation, and often a system call, per step), each connection keeps
// its deadline in a plain field, and the worker looks at all of its
// connections every SweepInterval and ends those whose deadline has passed.
//
// Its clock is injected, as the session table's is: tests move time forward
// and call Sweep instead of waiting.
//
// Threads: everything here except Context() runs on the worker's thread.
class TWorker
{
public:
  // How often deadlines are looked at: a deadline is met within this much.
  static constexpr TMillis SweepInterval = 250;

  // aCounters: the block its connections count on (a server's, outliving
  // the worker); none: one of its own.
  explicit TWorker(TClock aClock = SteadyNowMillis, TCounterBlock* aCounters = nullptr)
      : mClock(std::move(aClock)), mOwnCounters(aCounters ? nullptr : std::make_unique<TCounterBlock>()),
        mCounters(aCounters ? *aCounters : *mOwnCounters), mContext(1), mTimer(mContext)
  {
  }
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  boost::asio::io_context& Context() { return mContext; }
  // Now, on the worker's clock (ms): its connections' deadlines are on it.
  TMillis Now() const { return mClock(); }
  // The counters of the worker's thread: only that thread adds to them.
  TCounterBlock& Counters() { return mCounters; }

  // From now on the connection's deadline is watched. On the worker's thread.
  void Watch(const std::shared_ptr<TConnection>& aConnection);
  // Starts the periodic look; until Stop, it keeps the context busy.
  void StartSweeping();
  void StopSweeping();
  // Ends each watched connection whose deadline has passed (OnDeadline) and
  // forgets those that are gone; hands the access-log lines that have
  // waited about a second to the log. The periodic look calls it; tests
  // may too.
  void Sweep();

  // This worker's access-log lines (none are made until its SetLog).
  TAccessLogBuffer& AccessLog() { return mAccessLog; }

  // A connection whose request is parked (it has no operation pending that
  // would own it) is kept alive here until Unpark; those still parked when
  // the worker goes are freed before its I/O context.
  void Park(std::shared_ptr<TConnection> aConnection);
  void Unpark(const TConnection* aConnection);

private:
  const TClock mClock;
  std::unique_ptr<TCounterBlock> mOwnCounters;
  TCounterBlock& mCounters;
  boost::asio::io_context mContext;
  boost::asio::steady_timer mTimer;
  std::vector<std::weak_ptr<TConnection>> mWatched; // the gone are dropped at the next sweep
  TAccessLogBuffer mAccessLog;
  std::vector<std::shared_ptr<TConnection>> mParked; // after mContext: freed before it
};
