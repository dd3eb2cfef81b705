#pragma once

#include "http/AddressRanges.h"
#include "server/Connection.h"
#include "core/Limits.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class TErrorLog;

// How many connections the server keeps open.
struct TConnectionLimits
{
  std::size_t total = 10'000;      // all clients together, below the descriptor limit
  std::size_t perAddress = 256;    // one client address
  TAddressRanges unlimitedAddresses; // trusted proxies, which carry many clients' connections
  // How long each step may take (core/Limits.h gives the reasons);
  // shorter only for tests.
  std::chrono::milliseconds headerTimeout = limits::HeaderTimeout;
  std::chrono::milliseconds requestTimeout = limits::RequestTimeout;
  std::chrono::milliseconds keepAliveTimeout = limits::KeepAliveTimeout;
  std::chrono::milliseconds writeTimeout = limits::WriteTimeout;
  std::chrono::milliseconds lingerTimeout = limits::LingerTimeout;
};

// The open connections: shutdown reaches them through it, and it keeps their
// number within the limits. Called from the accepting thread (Admit) and from
// every worker (Remove); a mutex guards it, held only for map updates and,
// when a limit is reached, for one pass over the connections.
class TConnectionSet
{
public:
  // aErrors: where connections report I/O failures; none: nowhere.
  explicit TConnectionSet(TConnectionLimits aLimits, TErrorLog* aErrors = nullptr) : mLimits(aLimits), mErrors(aErrors) {}

  // Registers a new connection from aAddress. At a limit, the oldest idle
  // connection (waiting for its next request; of that address when the
  // address is at its limit) is asked to close and the newcomer is admitted;
  // when no connection is idle the newcomer is refused (false) and counted.
  bool Admit(const std::shared_ptr<TConnection>& aConnection, std::uint32_t aAddress);
  void Remove(TConnection* aConnection);

  // Asks every open connection to shut down.
  void ShutdownAll();
  std::size_t Count() const;
  // Connections refused at a limit since the last call.
  std::size_t TakeRefused();
  // A TLS handshake failed (bad TLS, or a client that gave up or stalled).
  // Any thread.
  void CountFailedHandshake();
  // Failed TLS handshakes since the last call.
  std::size_t TakeFailedHandshakes();

  const TConnectionLimits& Limits() const { return mLimits; }
  TErrorLog* Errors() const { return mErrors; }

private:
  struct TEntry
  {
    std::weak_ptr<TConnection> connection;
    std::uint32_t address;
  };
  // The connection idle the longest (of aAddress, or of all when
  // aAnyAddress); null when none is. Caller holds mLock, and releases the
  // pointer only after unlocking.
  std::shared_ptr<TConnection> OldestIdle(bool aAnyAddress, std::uint32_t aAddress) const;

  const TConnectionLimits mLimits;
  TErrorLog* const mErrors;
  mutable std::mutex mLock;
  std::unordered_map<TConnection*, TEntry> mConnections;
  std::unordered_map<std::uint32_t, std::size_t> mPerAddress;
  std::size_t mRefused = 0;
  std::atomic<std::size_t> mFailedHandshakes{0};
};
