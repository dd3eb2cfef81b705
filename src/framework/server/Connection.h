#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// One accepted TCP connection, whatever it speaks. The server reaches its
// open connections through this interface to shut them down or to make room.
class TConnection : public std::enable_shared_from_this<TConnection>
{
public:
  virtual ~TConnection() = default;

  virtual void Start() = 0;
  // Server shutdown: a connection waiting for its next request closes now;
  // one whose request is under way answers it (with "Connection: close")
  // and closes. One that has not sent its first request yet is given
  // limits::FirstRequestAtShutdown for it. Any thread.
  virtual void Shutdown() = 0;
  // Closes the connection if it is still waiting for its next request; a
  // connection that started a request meanwhile stays. Any thread.
  virtual void CloseIfIdle() = 0;

  // Since when the connection has been idle, on its worker's clock (ms):
  // waiting for a request since its accept or its last reply, or, once it
  // answered its last request, lingering since that answer (it closes soon
  // and may go first to make room). 0 while a request is under way or once
  // closed; -1 once CloseIfIdle asked it to close. Read by any thread.
  std::int64_t IdleSince() const { return mIdleSince.load(std::memory_order_relaxed); }

  // Whether the current step's deadline has passed; its worker asks, on the
  // connection's thread, and then calls OnDeadline.
  bool DeadlinePassed(std::int64_t aNow) const { return mDeadline != 0 && aNow >= mDeadline; }
  virtual void OnDeadline() = 0;

protected:
  void SetIdleSince(std::int64_t aMillis) { mIdleSince.store(aMillis, std::memory_order_relaxed); }
  // The current step must end by aDeadline (steady clock, ms); 0: no deadline.
  void SetDeadline(std::int64_t aDeadline) { mDeadline = aDeadline; }

private:
  std::atomic<std::int64_t> mIdleSince{0};
  std::int64_t mDeadline = 0; // touched on the connection's thread only
};
