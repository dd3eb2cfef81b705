#pragma once

#include "core/Clock.h"
#include "server/ConnectionSet.h"
#include "server/Socket.h"
#include "server/Worker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TDispatcher;
class TTlsContext;

// What the housekeeping tick looks at to decide whether memory is worth
// giving back to the system: open connections and the heap requests hold
// (TConnectionSet::RequestBytes), at their peak since the last trim or now.
struct TMemoryWatch
{
  std::size_t connections = 0;
  std::size_t requestBytes = 0;
};
// Whether the fall from aPeak to aNow is large enough for a trim (see
// THttpServer::TrimAfterClosed and TrimAfterReleasedBytes).
bool WorthTrimming(const TMemoryWatch& aPeak, const TMemoryWatch& aNow);

// The listeners (HTTP, and HTTPS when asked for) and the pool of worker
// threads. Binds on the address it is given (all IPv4 interfaces unless
// told; "::" takes IPv6 and IPv4 clients on one socket), or takes over a
// listening socket handed in by the service manager (IPv4 or IPv6). An IPv4
// client mapped into IPv6 counts as its IPv4 address, an IPv6 client by its
// /64 at the per-address limits (TIpAddress::Group). Each worker thread runs an I/O
// context of its own, and every connection lives on one of them, chosen in
// turn: a connection's handlers never overlap and no thread is woken for
// another's work. Requests are dispatched on the worker thread that read
// them, so a handler that blocks stalls every connection of its worker.
//
// Accepting has a thread of its own that runs no request: a worker busy in a
// long handler never keeps new clients waiting in the backlog. New
// connections go to the workers in turn, passing over a worker that has left
// the last one it was given unstarted for BehindAfter (stuck in a handler),
// so that few newcomers wait for a stuck worker. The same thread keeps house every
// HousekeepingInterval: waiters for a place at a connection limit
// (TConnectionSet::Expire), and memory handed back to the system after many
// connections have gone, or many large requests (WorthTrimming).
class THttpServer
{
public:
  static constexpr const char* AddressInUseMessage = "Could not bind socket. Address and port are already in use.";

  // aErrors: where I/O failures are reported; none: nowhere. aCounters:
  // where the workers count (one thread block each, at least aThreads of
  // them; each worker thread owns its block); none: counters of its own.
  THttpServer(const TDispatcher& aDispatcher, unsigned aThreads, TConnectionLimits aLimits,
              TErrorLog* aErrors = nullptr, TCounters* aCounters = nullptr);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and listens for plain HTTP on aAddress (0.0.0.0: every IPv4
  // interface; "::": every interface, IPv6 and IPv4; another address: that
  // one only); aPort 0 lets the system choose. Returns the bound port.
  // Throws std::runtime_error with the socket layer's message (an address
  // this machine does not have: "Cannot assign requested address").
  int Listen(int aPort, const TIpAddress& aAddress = {});
  // The same for HTTPS; new connections take aTls's current context.
  int ListenTls(int aPort, const TTlsContext& aTls, const TIpAddress& aAddress = {});
  // Takes over aSocket, a listening socket opened by someone else (the
  // service manager's: TakeListenSockets), instead of binding. The server
  // closes its descriptor at Stop; the socket, and the connections waiting
  // in its backlog, live on as long as another process holds it. Returns
  // its port. Throws std::runtime_error naming aName when aSocket is not a
  // listening TCP stream socket (IPv4 or IPv6); it is then left open.
  int Adopt(int aSocket, const std::string& aName);
  // The same for HTTPS, as ListenTls.
  int AdoptTls(int aSocket, const std::string& aName, const TTlsContext& aTls);
  // Every answer is written to aLog from Start on, each worker buffering
  // its own lines (TAccessLogBuffer); a worker hands over what it holds
  // when it ends. Before Start; null: no access log.
  void SetAccessLog(const std::shared_ptr<TAccessLog>& aLog);
  // The access log; null without one.
  const TAccessLog* AccessLog() const { return mAccessLog.get(); }
  // Starts accepting and the worker threads.
  void Start();
  // Stops accepting (the listeners close first), lets requests under way
  // finish (for ShutdownGrace), closes idle connections and joins the
  // workers. A worker still running a handler StopWait after that is
  // reported on the error log and left running (detached, its context kept)
  // rather than waited for: the process can exit. Idempotent.
  void Stop();

  // Connections refused at a limit since the last call.
  std::size_t TakeRefusedConnections() { return mConnections.TakeRefused(); }
  // TLS handshakes that failed since the last call.
  std::size_t TakeFailedHandshakes() { return mConnections.TakeFailedHandshakes(); }
  std::size_t ConnectionCount() const { return mConnections.Count(); }
  // Connections refused since the start, by reason (TConnectionRefusal).
  TConnectionSet::TRefusals RefusalTotals() const { return mConnections.RefusalTotals(); }
  const TCounters& Counters() const { return *mCounters; }

  // Runs aContext until it is stopped or out of work. An exception that
  // escapes a handler is reported on aErrors (when given) as aWho's, and the
  // context runs on: no exception ends a server thread, and none goes unseen.
  static void RunReportingFaults(boost::asio::io_context& aContext, TErrorLog* aErrors, const std::string& aWho);

  static constexpr std::chrono::milliseconds HousekeepingInterval{TConnectionSet::AskAgainAfter};
  // Memory is given back to the system (malloc_trim) when the open
  // connections fell by this many from their peak since the last time: a TLS
  // connection frees about 80 KiB, which the allocator would otherwise keep.
  static constexpr std::size_t TrimAfterClosed = 256;
  // Or when what requests hold fell by this much (some 70 forms of 60 KB
  // read at once): a crowd of large forms leaves as much behind, whether
  // their connections stay or are too few to count.
  static constexpr std::size_t TrimAfterReleasedBytes = 4 * 1024 * 1024;
  // How long Stop waits for the workers once the grace period is over.
  static constexpr std::chrono::seconds StopWait{1};

private:
  struct TListener
  {
    explicit TListener(boost::asio::io_context& aContext) : acceptor(aContext), backoff(aContext) {}
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoff;
    const TTlsContext* tls = nullptr; // null: plain HTTP
  };

  int Bind(TListener& aListener, int aPort, const TIpAddress& aAddress);
  int Assign(TListener& aListener, int aSocket, const std::string& aName);
  void DoAccept(TListener& aListener);
  void OnAccept(TListener& aListener, boost::system::error_code aError);
  // Takes, without waiting, the connections already in the backlog. False:
  // out of descriptors or memory, time to back off.
  bool AcceptWaiting(TListener& aListener);
  // Per worker: connections handed to it that it has not started yet.
  struct TUnstarted
  {
    std::atomic<std::size_t> count{0};
    TMillis since = 0; // when count last rose from 0; accepting thread only
  };
  // aUnstarted: aWorker's.
  void StartConnection(TListener& aListener, TWorker& aWorker, TSocket aSocket, TUnstarted& aUnstarted);
  // The worker (its index) a new connection goes to.
  std::size_t NextWorker();
  void KeepHouse();
  // Joins the workers that end within aDeadline; reports the others and
  // leaves them running.
  void JoinWorkers(std::chrono::steady_clock::time_point aDeadline);

  // Which worker threads have ended; shared with the threads, which may
  // outlive the server when one never returns from a handler.
  struct TWorkerExits
  {
    std::mutex lock;
    std::condition_variable ended;
    std::vector<bool> done;
  };

  static constexpr std::size_t MaxAcceptsPerWake = 256;
  // A worker that has left a new connection unstarted this long is taken to
  // be stuck in a handler; a working one starts it within a millisecond.
  static constexpr TMillis BehindAfter = 20;

  const TDispatcher& mDispatcher;
  unsigned mThreadCount;
  using TWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Declared first so that they outlive the connections the contexts may still hold.
  std::unique_ptr<TCounters> mOwnCounters; // when none were given
  TCounters* mCounters;
  TConnectionSet mConnections;
  std::vector<std::unique_ptr<TWorker>> mWorkers;
  std::vector<TWorkGuard> mWork;  // keeps idle workers waiting until Stop
  std::shared_ptr<TWorkerExits> mExits;
  // The accepting thread's context: the listeners and the housekeeping timer.
  boost::asio::io_context mAcceptContext;
  boost::asio::steady_timer mHousekeeping;
  std::size_t mNextWorker = 0;    // touched only on the accepting thread
  TMemoryWatch mPeakSinceTrim;    // likewise
  std::future<void> mTrim;        // the last malloc_trim, on a thread of its own; likewise
  std::unique_ptr<TUnstarted[]> mUnstarted;
  std::shared_ptr<TAccessLog> mAccessLog;
  std::vector<std::unique_ptr<TListener>> mListeners;
  std::vector<std::thread> mThreads;
  std::thread mAcceptThread;
  bool mStopped = false;
};
