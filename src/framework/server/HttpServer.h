#pragma once

#include "server/ConnectionSet.h"
#include "server/Socket.h"
#include "server/Worker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class TDispatcher;
class TTlsContext;

// The listeners (HTTP, and HTTPS when asked for) and the pool of worker
// threads. Listens on all IPv4 interfaces. Each worker thread runs an I/O
// context of its own, and every connection lives on one of them, chosen in
// turn: a connection's handlers never overlap and no thread is woken for
// another's work. Requests are dispatched on the worker thread that read
// them, so a handler that blocks stalls every connection of its worker.
class THttpServer
{
public:
  static constexpr const char* AddressInUseMessage = "Could not bind socket. Address and port are already in use.";

  // aErrors: where I/O failures are reported; none: nowhere.
  THttpServer(const TDispatcher& aDispatcher, unsigned aThreads, TConnectionLimits aLimits,
              TErrorLog* aErrors = nullptr);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and listens for plain HTTP; aPort 0 lets the system choose.
  // Returns the bound port. Throws std::runtime_error with the socket
  // layer's message.
  int Listen(int aPort);
  // The same for HTTPS; new connections take aTls's current context.
  int ListenTls(int aPort, const TTlsContext& aTls);
  // Starts accepting and the worker threads.
  void Start();
  // Stops accepting, lets requests under way finish (for a short grace
  // period), closes idle connections and joins the workers. Idempotent.
  void Stop();

  // Connections refused at a limit since the last call.
  std::size_t TakeRefusedConnections() { return mConnections.TakeRefused(); }
  // TLS handshakes that failed since the last call.
  std::size_t TakeFailedHandshakes() { return mConnections.TakeFailedHandshakes(); }
  std::size_t ConnectionCount() const { return mConnections.Count(); }

private:
  struct TListener
  {
    explicit TListener(boost::asio::io_context& aContext) : acceptor(aContext), backoff(aContext) {}
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoff;
    const TTlsContext* tls = nullptr; // null: plain HTTP
    std::optional<TSocket> pending;   // the next connection's socket, on the worker it will live on
    TWorker* pendingWorker = nullptr;
  };

  int Bind(TListener& aListener, int aPort);
  void DoAccept(TListener& aListener);
  void OnAccept(TListener& aListener, boost::system::error_code aError);
  // Takes, without waiting, the connections already in the backlog.
  void AcceptWaiting(TListener& aListener);
  void StartConnection(TListener& aListener, TWorker& aWorker, TSocket aSocket);
  TWorker& NextWorker();
  void RunWorker(TWorker& aWorker);

  static constexpr std::size_t MaxAcceptsPerWake = 256;

  const TDispatcher& mDispatcher;
  unsigned mThreadCount;
  using TWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Declared first so that it outlives the connections the contexts may still hold.
  TConnectionSet mConnections;
  std::vector<std::unique_ptr<TWorker>> mWorkers; // the first also accepts
  std::vector<TWorkGuard> mWork;  // keeps idle workers waiting until Stop
  std::size_t mNextWorker = 0;    // touched only by the accepting handlers, on the first worker
  std::vector<std::unique_ptr<TListener>> mListeners;
  std::vector<std::thread> mThreads;
  bool mStopped = false;
};
