#include "server/HttpServer.h"

#include "server/Limits.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <stdexcept>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
std::vector<std::unique_ptr<net::io_context>> MakeContexts(unsigned aCount)
{
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (unsigned i = 0; i < aCount; ++i)
    contexts.push_back(std::make_unique<net::io_context>(1));
  return contexts;
}
} // namespace

THttpServer::THttpServer(const TDispatcher& aDispatcher, unsigned aThreads)
    : mDispatcher(aDispatcher), mThreadCount(aThreads == 0 ? 1 : aThreads), mContexts(MakeContexts(mThreadCount)),
      mAcceptor(*mContexts.front()), mBackoff(*mContexts.front())
{
}

THttpServer::~THttpServer()
{
  Stop();
}

int THttpServer::Listen(int aPort)
{
  const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(aPort));
  boost::beast::error_code error;
  mAcceptor.open(endpoint.protocol(), error);
  if (!error)
    mAcceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error)
    mAcceptor.bind(endpoint, error);
  if (!error)
    mAcceptor.listen(net::socket_base::max_listen_connections, error);
  // Lets AcceptWaiting take connections without ever blocking the thread.
  if (!error)
    mAcceptor.non_blocking(true, error);
  if (error)
  {
    boost::beast::error_code ignored;
    mAcceptor.close(ignored);
    if (error == net::error::address_in_use)
      throw std::runtime_error(AddressInUseMessage);
    throw std::runtime_error("Could not bind socket. " + error.message());
  }
  return mAcceptor.local_endpoint().port();
}

void THttpServer::Start()
{
  DoAccept();
  mThreads.reserve(mThreadCount);
  for (const auto& context : mContexts)
  {
    mWork.push_back(net::make_work_guard(*context));
    mThreads.emplace_back([this, &context = *context] { RunWorker(context); });
  }
}

void THttpServer::RunWorker(net::io_context& aContext)
{
  // Handlers catch their own faults; this is the last line, so that no
  // exception ever ends a worker thread.
  for (;;)
  {
    try
    {
      aContext.run();
      return;
    }
    catch (...)
    {
    }
  }
}

void THttpServer::DoAccept()
{
  net::io_context& target = *mContexts[mNextContext];
  mNextContext = (mNextContext + 1) % mContexts.size();
  mAcceptor.async_accept(target, boost::beast::bind_front_handler(&THttpServer::OnAccept, this));
}

void THttpServer::OnAccept(boost::beast::error_code aError, tcp::socket aSocket)
{
  if (aError == net::error::operation_aborted || !mAcceptor.is_open())
    return;
  if (aError)
  {
    // Out of descriptors or memory: wait a moment instead of spinning, then
    // carry on accepting. Any other failure concerns one connection only.
    if (aError == net::error::no_descriptors || aError == net::error::no_buffer_space ||
        aError == net::error::no_memory || aError.value() == ENFILE)
    {
      mBackoff.expires_after(limits::AcceptBackoff);
      mBackoff.async_wait([this](boost::beast::error_code aWaitError) {
        if (!aWaitError && mAcceptor.is_open())
          DoAccept();
      });
      return;
    }
    return DoAccept();
  }
  StartConnection(std::move(aSocket));
  AcceptWaiting();
  DoAccept();
}

void THttpServer::AcceptWaiting()
{
  // Under a burst of new clients, one accept per wake-up of this thread would
  // leave the last of them waiting in the backlog for a second or more. An
  // error (nothing waiting, or out of descriptors) ends the round; the next
  // asynchronous accept meets it again and handles it.
  for (std::size_t taken = 0; taken < MaxAcceptsPerWake; ++taken)
  {
    tcp::socket socket(*mContexts[mNextContext]);
    boost::beast::error_code error;
    mAcceptor.accept(socket, error);
    if (error)
      return;
    mNextContext = (mNextContext + 1) % mContexts.size();
    StartConnection(std::move(socket));
  }
}

void THttpServer::StartConnection(tcp::socket aSocket)
{
  boost::beast::error_code ignored;
  aSocket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<THttpConnection>(std::move(aSocket), mDispatcher, mConnections)->Start();
}

void THttpServer::Stop()
{
  if (mStopped)
    return;
  mStopped = true;
  if (!mThreads.empty())
  {
    net::post(*mContexts.front(), [this] {
      boost::beast::error_code ignored;
      mAcceptor.close(ignored);
      mBackoff.cancel();
    });
    mConnections.ShutdownAll();
    const auto deadline = std::chrono::steady_clock::now() + limits::ShutdownGrace;
    while (mConnections.Count() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mWork.clear();
    for (const auto& context : mContexts)
      context->stop();
    for (std::thread& thread : mThreads)
      thread.join();
    mThreads.clear();
  }
  boost::beast::error_code ignored;
  mAcceptor.close(ignored);
}
