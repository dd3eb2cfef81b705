#include "server/HttpServer.h"

#include "core/ErrorLog.h"
#include "core/Limits.h"
#include "server/HttpConnection.h"
#include "server/TlsContext.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <future>
#include <stdexcept>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
std::vector<std::unique_ptr<TWorker>> MakeWorkers(unsigned aCount)
{
  std::vector<std::unique_ptr<TWorker>> workers;
  for (unsigned i = 0; i < aCount; ++i)
    workers.push_back(std::make_unique<TWorker>());
  return workers;
}

std::uint32_t AddressOf(const TSocket& aSocket)
{
  boost::system::error_code error;
  const tcp::endpoint peer = aSocket.remote_endpoint(error);
  if (error || !peer.address().is_v4())
    return 0;
  return peer.address().to_v4().to_uint();
}
} // namespace

THttpServer::THttpServer(const TDispatcher& aDispatcher, unsigned aThreads, TConnectionLimits aLimits,
                         TErrorLog* aErrors)
    : mDispatcher(aDispatcher), mThreadCount(aThreads == 0 ? 1 : aThreads), mConnections(aLimits, aErrors),
      mWorkers(MakeWorkers(mThreadCount))
{
}

THttpServer::~THttpServer()
{
  Stop();
}

int THttpServer::Bind(TListener& aListener, int aPort)
{
  const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(aPort));
  tcp::acceptor& acceptor = aListener.acceptor;
  boost::beast::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error)
    acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(net::socket_base::max_listen_connections, error);
  // Lets AcceptWaiting take connections without ever blocking the thread.
  if (!error)
    acceptor.non_blocking(true, error);
  if (error)
  {
    boost::beast::error_code ignored;
    acceptor.close(ignored);
    if (error == net::error::address_in_use)
      throw std::runtime_error(AddressInUseMessage);
    throw std::runtime_error("Could not bind socket. " + error.message());
  }
  return acceptor.local_endpoint().port();
}

int THttpServer::Listen(int aPort)
{
  auto listener = std::make_unique<TListener>(mWorkers.front()->Context());
  const int port = Bind(*listener, aPort);
  mListeners.push_back(std::move(listener));
  return port;
}

int THttpServer::ListenTls(int aPort, const TTlsContext& aTls)
{
  auto listener = std::make_unique<TListener>(mWorkers.front()->Context());
  listener->tls = &aTls;
  const int port = Bind(*listener, aPort);
  mListeners.push_back(std::move(listener));
  return port;
}

void THttpServer::Start()
{
  for (const auto& listener : mListeners)
    DoAccept(*listener);
  mThreads.reserve(mThreadCount);
  for (const auto& worker : mWorkers)
  {
    mWork.push_back(net::make_work_guard(worker->Context()));
    worker->StartSweeping();
    mThreads.emplace_back([this, &worker = *worker] { RunWorker(worker); });
  }
}

void THttpServer::RunWorker(TWorker& aWorker)
{
  // Handlers catch their own faults; this is the last line, so that no
  // exception ever ends a worker thread.
  for (;;)
  {
    try
    {
      aWorker.Context().run();
      return;
    }
    catch (...)
    {
    }
  }
}

TWorker& THttpServer::NextWorker()
{
  TWorker& worker = *mWorkers[mNextWorker];
  mNextWorker = (mNextWorker + 1) % mWorkers.size();
  return worker;
}

void THttpServer::DoAccept(TListener& aListener)
{
  aListener.pendingWorker = &NextWorker();
  aListener.pending.emplace(aListener.pendingWorker->Context().get_executor());
  aListener.acceptor.async_accept(*aListener.pending,
                                  [this, &aListener](boost::beast::error_code aError) { OnAccept(aListener, aError); });
}

void THttpServer::OnAccept(TListener& aListener, boost::system::error_code aError)
{
  if (aError == net::error::operation_aborted || !aListener.acceptor.is_open())
    return;
  if (aError)
  {
    // Out of descriptors or memory: wait a moment instead of spinning, then
    // carry on accepting. Any other failure concerns one connection only.
    if (aError == net::error::no_descriptors || aError == net::error::no_buffer_space ||
        aError == net::error::no_memory || aError.value() == ENFILE)
    {
      aListener.backoff.expires_after(limits::AcceptBackoff);
      aListener.backoff.async_wait([this, &aListener](boost::beast::error_code aWaitError) {
        if (!aWaitError && aListener.acceptor.is_open())
          DoAccept(aListener);
      });
      return;
    }
    return DoAccept(aListener);
  }
  StartConnection(aListener, *aListener.pendingWorker, std::move(*aListener.pending));
  AcceptWaiting(aListener);
  DoAccept(aListener);
}

void THttpServer::AcceptWaiting(TListener& aListener)
{
  // Under a burst of new clients, one accept per wake-up of this thread would
  // leave the last of them waiting in the backlog for a second or more. An
  // error (nothing waiting, or out of descriptors) ends the round; the next
  // asynchronous accept meets it again and handles it.
  for (std::size_t taken = 0; taken < MaxAcceptsPerWake; ++taken)
  {
    TWorker& worker = *mWorkers[mNextWorker];
    TSocket socket(worker.Context().get_executor());
    boost::beast::error_code error;
    aListener.acceptor.accept(socket, error);
    if (error)
      return;
    mNextWorker = (mNextWorker + 1) % mWorkers.size();
    StartConnection(aListener, worker, std::move(socket));
  }
}

void THttpServer::StartConnection(TListener& aListener, TWorker& aWorker, TSocket aSocket)
{
  boost::beast::error_code ignored;
  aSocket.set_option(tcp::no_delay(true), ignored);
  const std::uint32_t address = AddressOf(aSocket);
  try
  {
    std::shared_ptr<TConnection> connection;
    if (aListener.tls)
      connection = std::make_shared<TTlsConnection>(std::move(aSocket), address, aWorker, aListener.tls->Current(),
                                                 mDispatcher, mConnections);
    else
      connection = std::make_shared<TPlainConnection>(std::move(aSocket), address, aWorker, mDispatcher, mConnections);
    // A refused connection closes as its last owner lets go of it, here.
    if (mConnections.Admit(connection, address))
      connection->Start();
  }
  catch (const std::exception& e)
  {
    // Out of memory (or of TLS state) for this one connection: it closes,
    // and the listener goes on accepting.
    if (TErrorLog* errors = mConnections.Errors())
      errors->Report("connection not started", "accept", e.what());
  }
}

void THttpServer::Stop()
{
  if (mStopped)
    return;
  mStopped = true;
  if (!mThreads.empty())
  {
    // The listeners accept on the first worker: once they are closed there,
    // no connection can join the set after it has been told to shut down.
    auto closed = std::make_shared<std::promise<void>>();
    net::post(mWorkers.front()->Context(), [this, closed] {
      for (const auto& listener : mListeners)
      {
        boost::beast::error_code ignored;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
      }
      closed->set_value();
    });
    closed->get_future().wait_for(limits::ShutdownGrace);
    mConnections.ShutdownAll();
    const auto deadline = std::chrono::steady_clock::now() + limits::ShutdownGrace;
    while (mConnections.Count() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& worker : mWorkers)
      worker->StopSweeping();
    mWork.clear();
    for (const auto& worker : mWorkers)
      worker->Context().stop();
    for (std::thread& thread : mThreads)
      thread.join();
    mThreads.clear();
  }
  for (const auto& listener : mListeners)
  {
    boost::beast::error_code ignored;
    listener->acceptor.close(ignored);
  }
}
