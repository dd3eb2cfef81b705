#pragma once

#include "server/HttpConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>
#include <vector>

class TDispatcher;

// The HTTP listener and its pool of worker threads. Listens on all IPv4
// interfaces. Requests are dispatched on the worker thread that read them.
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
  void RunWorker();

  const TDispatcher& mDispatcher;
  unsigned mThreadCount;
  // Declared first so that it outlives the connections the context may still hold.
  TConnectionSet mConnections;
  boost::asio::io_context mIoc;
  boost::asio::ip::tcp::acceptor mAcceptor;
  boost::asio::steady_timer mBackoff;
  std::vector<std::thread> mThreads;
  bool mStopped = false;
};
