#pragma once

#include "server/HttpConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class TDispatcher;

// The HTTP listener and its pool of worker threads. Listens on all IPv4
// interfaces. Each worker thread runs an I/O context of its own, and every
// connection lives on one of them, chosen in turn: a connection's handlers
// never overlap and no thread is woken for another's work. Requests are
// dispatched on the worker thread that read them.
class THttpServer
{
public:
  static constexpr const char* AddressInUseMessage = "Could not bind socket. Address and port are already in use.";

  THttpServer(const TDispatcher& aDispatcher, unsigned aThreads);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and listens; aPort 0 lets the system choose. Returns the bound
  // port. Throws std::runtime_error with the socket layer's message.
  int Listen(int aPort);
  // Starts accepting and the worker threads.
  void Start();
  // Stops accepting, lets requests in flight finish (for a short grace
  // period), closes idle connections and joins the workers. Idempotent.
  void Stop();

private:
  void DoAccept();
  void OnAccept(boost::beast::error_code aError, boost::asio::ip::tcp::socket aSocket);
  // Takes, without waiting, the connections already in the backlog.
  void AcceptWaiting();
  void StartConnection(boost::asio::ip::tcp::socket aSocket);
  void RunWorker(boost::asio::io_context& aContext);

  static constexpr std::size_t MaxAcceptsPerWake = 256;

  const TDispatcher& mDispatcher;
  unsigned mThreadCount;
  using TWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Declared first so that it outlives the connections the contexts may still hold.
  TConnectionSet mConnections;
  std::vector<std::unique_ptr<boost::asio::io_context>> mContexts; // one per worker; the first also accepts
  std::vector<TWorkGuard> mWork;  // keeps idle workers waiting until Stop
  std::size_t mNextContext = 0;   // touched only by the accepting handler
  boost::asio::ip::tcp::acceptor mAcceptor;
  boost::asio::steady_timer mBackoff;
  std::vector<std::thread> mThreads;
  bool mStopped = false;
};
