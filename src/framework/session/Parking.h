#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

// A request that waits without its thread. A worker serves hundreds of
// connections; a request that needs something another thread will bring (a
// session another request holds, an answer of the session store, a write
// that must be in the store before the reply goes out) must not hold the
// worker meanwhile. It is parked instead: whoever brings the thing wakes it,
// and its connection runs it again on its own worker.

// A parked request, as those who wake it see it: its connection.
class TWakeable
{
public:
  virtual ~TWakeable() = default;
  // Resumes the request parked under aTicket, on its connection's thread.
  // Any thread. False when it no longer waits under that ticket (woken
  // already, its time ran out, its connection closed): a waker that owes
  // someone a wake (a lock coming free) then wakes the next in line.
  virtual bool Wake(std::uint64_t aTicket) = 0;
};

// Who to wake, kept by whatever the request waits for.
struct TWaiter
{
  std::weak_ptr<TWakeable> request;
  std::uint64_t ticket = 0;

  bool Wake() const
  {
    const std::shared_ptr<TWakeable> waiting = request.lock();
    return waiting && waiting->Wake(ticket);
  }
};

// What the request waits for, kept across its parks: a lock's waiters, a
// takeover under way, a write on its way to the store.
class TParkedOn
{
public:
  virtual ~TParkedOn() = default;
};

// One request's parking place, kept by its connection from the request's
// first dispatch to its answer, and handed to the dispatcher each time the
// request runs. On the connection's thread only, but for Claim.
class TParking
{
public:
  // The connection wakes its request through aSelf.
  explicit TParking(std::weak_ptr<TWakeable> aSelf = {}) : mSelf(std::move(aSelf)) {}
  TParking(const TParking&) = delete;
  TParking& operator=(const TParking&) = delete;
  // Who the waiters wake (set once the connection is owned by a shared_ptr).
  void SetSelf(std::weak_ptr<TWakeable> aSelf) { mSelf = std::move(aSelf); }

  // A new request: nothing held, not parked.
  void Reset()
  {
    mArmed.store(0, std::memory_order_release);
    mOn.reset();
    mBound = std::chrono::milliseconds(0);
    mParked = false;
    mTimedOut = false;
    mWoken = false;
    mReplyReady = false;
    mRuns = 0;
  }

  // The request waits for aOn, at most aBound: the waiter to hand to whoever
  // will wake it. The dispatcher then returns, and the connection keeps the
  // request until it is woken or its bound passes.
  TWaiter Park(std::shared_ptr<TParkedOn> aOn, std::chrono::milliseconds aBound)
  {
    mOn = std::move(aOn);
    mBound = aBound;
    mParked = true;
    mArmed.store(++mTicket, std::memory_order_release);
    return {mSelf, mTicket};
  }
  // The request did not need to wait after all (what it waited for came
  // before it could be registered): the ticket is spent, nothing is held.
  void Unpark()
  {
    mOn.reset();
    mParked = false;
    mArmed.store(0, std::memory_order_release);
  }
  // Whoever resumes the request parked under aTicket claims it first, from
  // any thread: a wake and the bound passing race for it, and only one
  // wins. False when it is not parked under aTicket (any more).
  bool Claim(std::uint64_t aTicket)
  {
    std::uint64_t armed = aTicket;
    return aTicket != 0 && mArmed.compare_exchange_strong(armed, 0, std::memory_order_acq_rel);
  }
  bool Parked() const { return mParked; }
  std::chrono::milliseconds Bound() const { return mBound; }
  std::uint64_t Ticket() const { return mTicket; }

  // The connection runs the request again: woken (aTimedOut false), or its
  // bound passed (true). What it waited for stays in On().
  void Resume(bool aTimedOut)
  {
    mParked = false;
    mTimedOut = aTimedOut;
    mWoken = !aTimedOut;
    ++mRuns;
  }
  TParkedOn* On() const { return mOn.get(); }
  std::shared_ptr<TParkedOn> TakeOn() { return std::move(mOn); }
  // Whether this run follows a park that ended by a wake, or by the bound.
  bool Woken() const { return mWoken; }
  bool TimedOut() const { return mTimedOut; }
  // How many times the request has been resumed.
  int Runs() const { return mRuns; }
  // The reply was complete when the request parked (it waited for the store
  // to have what the request did): it goes out as it is when resumed.
  void SetReplyReady() { mReplyReady = true; }
  bool ReplyReady() const { return mReplyReady; }

private:
  std::weak_ptr<TWakeable> mSelf;
  std::shared_ptr<TParkedOn> mOn;
  std::chrono::milliseconds mBound{0};
  std::uint64_t mTicket = 0;
  std::atomic<std::uint64_t> mArmed{0}; // the ticket a wake may claim; 0: none
  bool mParked = false;
  bool mTimedOut = false;
  bool mWoken = false;
  bool mReplyReady = false;
  int mRuns = 0;
};
