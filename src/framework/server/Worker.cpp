#include "server/Worker.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

void TWorker::Watch(const std::shared_ptr<TConnection>& aConnection)
{
  mWatched.push_back(aConnection);
}

void TWorker::StartSweeping()
{
  mTimer.expires_after(std::chrono::milliseconds(SweepInterval));
  mTimer.async_wait([this](const boost::system::error_code& aError) {
    if (aError)
      return;
    Sweep();
    StartSweeping();
  });
}

void TWorker::StopSweeping()
{
  boost::asio::post(mContext, [this] { mTimer.cancel(); });
}

void TWorker::Sweep()
{
  const TMillis now = Now();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < mWatched.size(); ++i)
  {
    std::shared_ptr<TConnection> connection = mWatched[i].lock();
    if (!connection)
      continue;
    if (connection->DeadlinePassed(now))
      connection->OnDeadline();
    if (kept != i) // a weak pointer moved onto itself would be emptied
      mWatched[kept] = std::move(mWatched[i]);
    ++kept;
  }
  mWatched.resize(kept);
  mAccessLog.Tick();
}

void TWorker::Park(std::shared_ptr<TConnection> aConnection)
{
  mParked.push_back(std::move(aConnection));
}

void TWorker::Unpark(const TConnection* aConnection)
{
  const auto it = std::find_if(mParked.begin(), mParked.end(),
                               [&](const std::shared_ptr<TConnection>& aParked) { return aParked.get() == aConnection; });
  if (it == mParked.end())
    return;
  std::swap(*it, mParked.back());
  mParked.pop_back();
}
