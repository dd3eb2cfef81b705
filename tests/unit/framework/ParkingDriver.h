#pragma once

#include "dispatch/Dispatcher.h"
#include "session/Parking.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// A request run through a dispatcher as a connection runs it, parks
// included, but on the calling thread, which waits (as a worker never does)
// until the request is woken or its bound passes.
class TParkingDriver : public TWakeable
{
public:
  static std::shared_ptr<TParkingDriver> Make()
  {
    auto driver = std::make_shared<TParkingDriver>();
    driver->mParking.SetSelf(driver);
    return driver;
  }

  bool Wake(std::uint64_t aTicket) override
  {
    if (!mParking.Claim(aTicket))
      return false;
    {
      std::lock_guard lock(mMutex);
      mWoken = true;
    }
    mWake.notify_all();
    return true;
  }

  // Dispatches until the reply is the answer; returns how many times the
  // request parked.
  int Run(const TDispatcher& aDispatcher, THttpRequest& aRequest, THttpReply& aReply)
  {
    mParking.Reset();
    return Drive([&](TParking& aParking) { return aDispatcher.Dispatch(aRequest, aReply, aParking); });
  }

  // Runs aStep (false: it parked) until it is done, as a connection would;
  // returns how many times it parked. The parking place is not reset.
  int Drive(const std::function<bool(TParking&)>& aStep)
  {
    int parks = 0;
    while (!aStep(mParking))
    {
      ++parks;
      std::unique_lock lock(mMutex);
      const bool woken = mWake.wait_for(lock, mParking.Bound(), [this] { return mWoken; });
      // Its bound passed, unless a wake claimed it first (it then comes).
      if (!woken && mParking.Claim(mParking.Ticket()))
      {
        lock.unlock();
        mParking.Resume(true);
        continue;
      }
      mWake.wait(lock, [this] { return mWoken; });
      mWoken = false;
      lock.unlock();
      mParking.Resume(false);
    }
    return parks;
  }

  TParking& Parking() { return mParking; }

private:
  TParking mParking;
  std::mutex mMutex;
  std::condition_variable mWake;
  bool mWoken = false;
};
