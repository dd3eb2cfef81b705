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
  // Server shutdown: a connection waiting for a request closes now; one whose
  // request is under way answers it (with "Connection: close") and closes.
  // Any thread.
  virtual void Shutdown() = 0;
  // Closes the connection if it is still waiting for its next request; a
  // connection that started a request meanwhile stays. Any thread.
  virtual void CloseIfIdle() = 0;

  // Since when the connection has been waiting for a request (steady clock,
  // ms); 0 while a request is under way. Read by any thread.
  std::int64_t IdleSince() const { return mIdleSince.load(std::memory_order_relaxed); }

protected:
  void SetIdleSince(std::int64_t aMillis) { mIdleSince.store(aMillis, std::memory_order_relaxed); }

private:
  std::atomic<std::int64_t> mIdleSince{0};
};
