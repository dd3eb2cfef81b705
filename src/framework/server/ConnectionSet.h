#pragma once

#include "core/Clock.h"
#include "http/AddressRanges.h"
#include "server/Connection.h"
#include "core/Limits.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class TErrorLog;

// How many connections the server keeps open.
struct TConnectionLimits
{
  std::size_t total = 10'000;      // all clients together, below the descriptor limit
  std::size_t perAddress = 256;    // one client address (IPv6: one /64)
  TAddressRanges unlimitedAddresses; // trusted proxies, which carry many clients' connections
  // How long each step may take (core/Limits.h gives the reasons);
  // shorter only for tests.
  std::chrono::milliseconds headerTimeout = limits::HeaderTimeout;
  std::chrono::milliseconds requestTimeout = limits::RequestTimeout;
  std::chrono::milliseconds keepAliveTimeout = limits::KeepAliveTimeout;
  std::chrono::milliseconds writeTimeout = limits::WriteTimeout;
  std::chrono::milliseconds lingerTimeout = limits::LingerTimeout;
};

// Why a connection was refused.
enum class TConnectionRefusal
{
  TotalLimit,   // the server held as many connections as it may, none idle
  AddressLimit, // its address held as many as one address may, none idle
  WaitedTooLong // it waited MaxWait for a place that did not come
};

// What Admit did with a newcomer.
enum class TAdmission
{
  Admitted, // counted among the open connections; the caller starts it
  Waiting,  // held by the set until a place is free; the set starts it then, or drops it
  Refused,  // counted as refused; it closes as its last owner lets go of it
};

// The open connections: shutdown reaches them through it, and it keeps their
// number within the limits. A cap is exact: a connection is counted from its
// admission until it has left (Remove, from its destructor), and a newcomer
// takes a place only once one is free, never on the promise of a close.
//
// At a limit, the oldest idle connection (waiting for its next request; of
// the newcomer's address when that address is at its limit) is asked to
// close, and the newcomer waits, unstarted, for the place it frees: a
// browser's new connection at the limit gets in as soon as an idle one has
// gone. When nothing is idle the newcomer is refused at once. A connection
// asked to close may start a request instead and stay: its waiter then asks
// another idle connection every AskAgainAfter, and is dropped (counted as
// refused) once it has waited MaxWait.
//
// Threads: any. A mutex guards the maps, held only for map updates and, at a
// limit, for one pass over the connections. No connection's last owner is let
// go of, and no connection is started or asked to close, under it.
class TConnectionSet
{
public:
  // How long a newcomer may wait for a place before it is refused. A closing
  // idle connection frees its place within milliseconds; this bounds the
  // descriptors a burst of newcomers holds when none frees one.
  static constexpr TMillis MaxWait = 2'000;
  // A waiter whose place has not come by then asks another idle connection.
  static constexpr TMillis AskAgainAfter = 250;

  // aErrors: where connections report I/O failures; none: nowhere. aClock:
  // the time a newcomer starts waiting, and Expire's now.
  explicit TConnectionSet(TConnectionLimits aLimits, TErrorLog* aErrors = nullptr, TClock aClock = SteadyNowMillis);
  ~TConnectionSet();
  TConnectionSet(const TConnectionSet&) = delete;
  TConnectionSet& operator=(const TConnectionSet&) = delete;

  // Registers a new connection from aAddress (see the class comment). A
  // waiting newcomer is kept alive by the set; once admitted its Start() is
  // called from whichever thread freed the place (Remove, on another
  // connection's thread, or Expire), so Start must hand its work to the
  // connection's own thread.
  TAdmission Admit(const std::shared_ptr<TConnection>& aConnection, const TIpAddress& aAddress);
  // A connection has closed for good (its destructor): its place goes to the
  // first waiter it fits.
  void Remove(TConnection* aConnection);
  // Periodic (the server calls it every AskAgainAfter): waiters that fit are
  // admitted, waiters whose promised place is late ask another idle
  // connection, and those past MaxWait are dropped and counted as refused.
  void Expire();

  // Asks every open connection to shut down; waiters are dropped, and nobody
  // is admitted from waiting afterwards.
  void ShutdownAll();
  // Connections admitted and not yet removed: never above the limits.
  std::size_t Count() const;
  // Newcomers waiting for a place.
  std::size_t WaitingCount() const;
  // The most connections open at once since the last call (the memory of
  // those gone since may be worth giving back to the system).
  std::size_t TakePeak();
  // Connections refused at a limit since the last call.
  std::size_t TakeRefused();
  // Connections refused since the set was made, by TConnectionRefusal.
  using TRefusals = std::array<std::size_t, 3>;
  TRefusals RefusalTotals() const;
  // Heap memory that requests hold beyond their connections' read
  // buffers (a large form's body and fields, a long header), as the
  // connections report it: each adds what its request made grow and takes
  // it back when it gives that memory back. Any thread; a warm connection's
  // small requests change nothing, so only large ones call it.
  void AddRequestBytes(std::int64_t aBytes);
  std::size_t RequestBytes() const;
  // The most RequestBytes held at once since the last call.
  std::size_t TakeRequestBytesPeak();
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
    TIpAddress address;
    TMillis askedAt = 0; // when it was asked to close to make room; 0: never
  };
  struct TWaiter
  {
    std::shared_ptr<TConnection> connection;
    TIpAddress address;
    TMillis since;   // when it came
    TMillis askedAt; // when it last asked an idle connection to close
  };

  // Whether a connection from aAddress fits under both limits now.
  bool Fits(const TIpAddress& aAddress) const;
  // Marks the connection idle the longest as asked to close and returns it
  // (of aAddress, or of any address when the address is below its limit);
  // null when none is idle or all idle ones were asked within AskAgainAfter.
  // Caller holds mLock, and calls CloseIfIdle and releases the pointer only
  // after unlocking.
  std::shared_ptr<TConnection> AskOldestIdle(const TIpAddress& aAddress, TMillis aNow);
  void Insert(const std::shared_ptr<TConnection>& aConnection, const TIpAddress& aAddress);
  // Moves the waiters that fit into the set, in the order they came, into aStarted.
  void AdmitWaiting(std::vector<std::shared_ptr<TConnection>>& aStarted);

  const TConnectionLimits mLimits;
  TErrorLog* const mErrors;
  const TClock mClock;
  mutable std::mutex mLock;
  std::unordered_map<TConnection*, TEntry> mConnections;
  // By TIpAddress::Group: an IPv6 client counts by its /64.
  std::unordered_map<TIpAddress, std::size_t, TIpAddressHash> mPerAddress;
  std::deque<TWaiter> mWaiting;
  std::size_t mPeak = 0; // of mConnections.size() since TakePeak
  bool mShutDown = false;
  std::size_t mRefused = 0;
  TRefusals mRefusalTotals{};
  std::atomic<std::size_t> mFailedHandshakes{0};
  std::atomic<std::int64_t> mRequestBytes{0};
  std::atomic<std::int64_t> mRequestBytesPeak{0}; // since TakeRequestBytesPeak
};
