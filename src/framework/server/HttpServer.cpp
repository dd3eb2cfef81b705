#include "server/HttpServer.h"

#include "core/ErrorLog.h"
#include "core/Limits.h"
#include "server/HttpConnection.h"
#include "server/TlsContext.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
std::vector<std::unique_ptr<TWorker>> MakeWorkers(unsigned aCount, TCounters& aCounters)
{
  std::vector<std::unique_ptr<TWorker>> workers;
  for (unsigned i = 0; i < aCount; ++i)
    workers.push_back(std::make_unique<TWorker>(SteadyNowMillis, &aCounters.ThreadBlock(i)));
  return workers;
}

TIpAddress AddressOf(const TSocket& aSocket)
{
  boost::system::error_code error;
  const tcp::endpoint peer = aSocket.remote_endpoint(error);
  if (error)
    return {};
  const net::ip::address address = peer.address();
  if (address.is_v4())
    return address.to_v4().to_uint();
  // A dual-stack socket shows IPv4 clients as ::ffff:a.b.c.d, which
  // TIpAddress holds as the IPv4 address itself.
  const net::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  unsigned char raw[16];
  std::copy(bytes.begin(), bytes.end(), raw);
  return TIpAddress::FromBytes(raw);
}
} // namespace

THttpServer::THttpServer(const TDispatcher& aDispatcher, unsigned aThreads, TConnectionLimits aLimits,
                         TErrorLog* aErrors, TCounters* aCounters)
    : mDispatcher(aDispatcher), mThreadCount(aThreads == 0 ? 1 : aThreads),
      mOwnCounters(aCounters ? nullptr : std::make_unique<TCounters>(mThreadCount)),
      mCounters(aCounters ? aCounters : mOwnCounters.get()), mConnections(aLimits, aErrors),
      mWorkers(MakeWorkers(mThreadCount, *mCounters)), mExits(std::make_shared<TWorkerExits>()), mAcceptContext(1),
      mHousekeeping(mAcceptContext), mUnstarted(std::make_unique<TUnstarted[]>(mThreadCount))
{
}

THttpServer::~THttpServer()
{
  Stop();
}

int THttpServer::Bind(TListener& aListener, int aPort, const TIpAddress& aAddress)
{
  net::ip::address address;
  if (aAddress.IsV4())
    address = net::ip::address_v4(aAddress.V4());
  else
  {
    unsigned char raw[16];
    aAddress.ToBytes(raw);
    net::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(raw), std::end(raw), bytes.begin());
    address = net::ip::address_v6(bytes);
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(aPort));
  tcp::acceptor& acceptor = aListener.acceptor;
  boost::beast::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error)
    acceptor.set_option(net::socket_base::reuse_address(true), error);
  // "::" serves IPv4 clients too, whatever the system's default
  // (net.ipv6.bindv6only) says; they arrive as IPv4-mapped addresses.
  if (!error && !aAddress.IsV4())
    acceptor.set_option(net::ip::v6_only(!aAddress.IsUnspecified()), error);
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

int THttpServer::Assign(TListener& aListener, int aSocket, const std::string& aName)
{
  // Looked at before the acceptor owns it: a wrong descriptor stays as it was.
  auto option = [aSocket](int aOption) {
    int value = 0;
    socklen_t size = sizeof value;
    return getsockopt(aSocket, SOL_SOCKET, aOption, &value, &size) == 0 ? value : -1;
  };
  const int domain = option(SO_DOMAIN);
  std::string why;
  if (domain < 0)
    why = "it is not a socket";
  else if ((domain != AF_INET && domain != AF_INET6) || option(SO_TYPE) != SOCK_STREAM ||
           option(SO_PROTOCOL) != IPPROTO_TCP)
    why = "it is a socket of another kind";
  else if (option(SO_ACCEPTCONN) != 1)
    why = "it does not listen";
  const std::string what = "The handed-in socket \"" + aName + "\" (descriptor " + std::to_string(aSocket) + ")";
  if (!why.empty())
    throw std::runtime_error(what + " is not a listening TCP stream socket: " + why + ".");
  tcp::acceptor& acceptor = aListener.acceptor;
  boost::beast::error_code error;
  acceptor.assign(domain == AF_INET ? tcp::v4() : tcp::v6(), aSocket, error);
  if (!error)
    acceptor.non_blocking(true, error);
  tcp::endpoint endpoint;
  if (!error)
    endpoint = acceptor.local_endpoint(error);
  if (error)
  {
    boost::beast::error_code ignored;
    (void)acceptor.release(ignored);
    throw std::runtime_error(what + " cannot be used: " + error.message());
  }
  return endpoint.port();
}

int THttpServer::Listen(int aPort, const TIpAddress& aAddress)
{
  auto listener = std::make_unique<TListener>(mAcceptContext);
  const int port = Bind(*listener, aPort, aAddress);
  mListeners.push_back(std::move(listener));
  return port;
}

int THttpServer::ListenTls(int aPort, const TTlsContext& aTls, const TIpAddress& aAddress)
{
  auto listener = std::make_unique<TListener>(mAcceptContext);
  listener->tls = &aTls;
  const int port = Bind(*listener, aPort, aAddress);
  mListeners.push_back(std::move(listener));
  return port;
}

int THttpServer::Adopt(int aSocket, const std::string& aName)
{
  auto listener = std::make_unique<TListener>(mAcceptContext);
  const int port = Assign(*listener, aSocket, aName);
  mListeners.push_back(std::move(listener));
  return port;
}

int THttpServer::AdoptTls(int aSocket, const std::string& aName, const TTlsContext& aTls)
{
  auto listener = std::make_unique<TListener>(mAcceptContext);
  listener->tls = &aTls;
  const int port = Assign(*listener, aSocket, aName);
  mListeners.push_back(std::move(listener));
  return port;
}

void THttpServer::SetAccessLog(const std::shared_ptr<TAccessLog>& aLog)
{
  mAccessLog = aLog;
  for (const auto& worker : mWorkers)
    worker->AccessLog().SetLog(aLog);
}

void THttpServer::Start()
{
  mThreads.reserve(mThreadCount);
  mExits->done.assign(mWorkers.size(), false);
  for (std::size_t i = 0; i < mWorkers.size(); ++i)
  {
    TWorker& worker = *mWorkers[i];
    mWork.push_back(net::make_work_guard(worker.Context()));
    worker.StartSweeping();
    // The thread holds what it touches itself: it may outlive the server
    // when a handler never returns (see Stop).
    mThreads.emplace_back([&worker, i, exits = mExits, errors = mConnections.Errors(), counters = mCounters] {
      {
        // What the dispatcher and the sessions count on this thread goes to
        // the worker's own block, as its connections' counts do.
        const TCounters::TBinding owned(*counters, i);
        RunReportingFaults(worker.Context(), errors, "worker " + std::to_string(i + 1));
      }
      worker.AccessLog().Flush();
      std::lock_guard lock(exits->lock);
      exits->done[i] = true;
      exits->ended.notify_all();
    });
  }
  for (const auto& listener : mListeners)
    DoAccept(*listener);
  KeepHouse();
  mAcceptThread = std::thread([this] { RunReportingFaults(mAcceptContext, mConnections.Errors(), "accepting thread"); });
}

void THttpServer::RunReportingFaults(net::io_context& aContext, TErrorLog* aErrors, const std::string& aWho)
{
  // Handlers catch their own faults; this is the last line.
  for (;;)
  {
    try
    {
      aContext.run();
      return;
    }
    catch (const std::exception& e)
    {
      if (aErrors)
        aErrors->Report("thread went on after an exception", aWho, e.what());
    }
    catch (...)
    {
      if (aErrors)
        aErrors->Report("thread went on after an exception", aWho, "not a std::exception");
    }
  }
}

void THttpServer::KeepHouse()
{
  mHousekeeping.expires_after(HousekeepingInterval);
  mHousekeeping.async_wait([this](boost::beast::error_code aError) {
    if (aError)
      return;
    mConnections.Expire();
    // glibc keeps what connections freed (in every worker's arena) for
    // reuse; after a crowd has gone it would keep it for good. Trimming
    // walks every arena's free chunks and gives their pages back: tens of
    // milliseconds after 3,000 TLS connections, so it runs on a thread of its
    // own (accepting goes on) and only after a large fall.
    const TMemoryWatch now{mConnections.Count(), mConnections.RequestBytes()};
    mPeakSinceTrim.connections = std::max({mPeakSinceTrim.connections, mConnections.TakePeak(), now.connections});
    mPeakSinceTrim.requestBytes =
        std::max({mPeakSinceTrim.requestBytes, mConnections.TakeRequestBytesPeak(), now.requestBytes});
    if (WorthTrimming(mPeakSinceTrim, now) &&
        (!mTrim.valid() || mTrim.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
    {
      mTrim = std::async(std::launch::async, [] { malloc_trim(0); });
      mPeakSinceTrim = now;
    }
    KeepHouse();
  });
}

bool WorthTrimming(const TMemoryWatch& aPeak, const TMemoryWatch& aNow)
{
  return aPeak.connections >= aNow.connections + THttpServer::TrimAfterClosed ||
         aPeak.requestBytes >= aNow.requestBytes + THttpServer::TrimAfterReleasedBytes;
}

std::size_t THttpServer::NextWorker()
{
  // In turn, passing over a worker that has had a connection waiting to be
  // started for BehindAfter: it is stuck in a handler, and a newcomer would
  // wait for it while another worker is free. A worker only briefly behind
  // keeps its turn, so that connections stay evenly spread. When all are
  // behind, the turn decides.
  const std::size_t count = mWorkers.size();
  const TMillis now = SteadyNowMillis();
  std::size_t chosen = mNextWorker;
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::size_t candidate = (mNextWorker + i) % count;
    const TUnstarted& unstarted = mUnstarted[candidate];
    if (unstarted.count.load(std::memory_order_relaxed) == 0 || now - unstarted.since < BehindAfter)
    {
      chosen = candidate;
      break;
    }
  }
  mNextWorker = (chosen + 1) % count;
  return chosen;
}

void THttpServer::DoAccept(TListener& aListener)
{
  // Waiting for readiness rather than for one accept lets each connection's
  // worker be chosen when it comes, not ahead of time.
  aListener.acceptor.async_wait(tcp::acceptor::wait_read,
                                [this, &aListener](boost::beast::error_code aError) { OnAccept(aListener, aError); });
}

void THttpServer::OnAccept(TListener& aListener, boost::system::error_code aError)
{
  if (aError == net::error::operation_aborted || !aListener.acceptor.is_open())
    return;
  if (aError || !AcceptWaiting(aListener))
  {
    // Out of descriptors or memory: wait a moment instead of spinning, then
    // carry on accepting.
    aListener.backoff.expires_after(limits::AcceptBackoff);
    aListener.backoff.async_wait([this, &aListener](boost::beast::error_code aWaitError) {
      if (!aWaitError && aListener.acceptor.is_open())
        DoAccept(aListener);
    });
    return;
  }
  DoAccept(aListener);
}

bool THttpServer::AcceptWaiting(TListener& aListener)
{
  // Under a burst of new clients, one accept per wake-up of this thread would
  // leave the last of them waiting in the backlog for a second or more.
  for (std::size_t taken = 0; taken < MaxAcceptsPerWake; ++taken)
  {
    const std::size_t chosen = NextWorker();
    TSocket socket(mWorkers[chosen]->Context().get_executor());
    boost::beast::error_code error;
    aListener.acceptor.accept(socket, error);
    if (error == net::error::would_block || error == net::error::try_again)
    {
      mNextWorker = chosen; // its turn is not used up
      return true;
    }
    if (error == net::error::no_descriptors || error == net::error::no_buffer_space ||
        error == net::error::no_memory || error.value() == ENFILE)
    {
      mNextWorker = chosen;
      return false;
    }
    // Any other failure concerns that one connection (reset before it was
    // taken, say).
    if (!error)
      StartConnection(aListener, *mWorkers[chosen], std::move(socket), mUnstarted[chosen]);
  }
  return true;
}

void THttpServer::StartConnection(TListener& aListener, TWorker& aWorker, TSocket aSocket, TUnstarted& aUnstarted)
{
  boost::beast::error_code ignored;
  aSocket.set_option(tcp::no_delay(true), ignored);
  const TIpAddress address = AddressOf(aSocket);
  try
  {
    std::shared_ptr<TConnection> connection;
    if (aListener.tls)
      connection = std::make_shared<TTlsConnection>(std::move(aSocket), address, aWorker, aListener.tls->Current(),
                                                 mDispatcher, mConnections);
    else
      connection = std::make_shared<TPlainConnection>(std::move(aSocket), address, aWorker, mDispatcher, mConnections);
    // A waiting connection is started by the set once it has a place; a
    // refused one closes as its last owner lets go of it, here.
    if (mConnections.Admit(connection, address) == TAdmission::Admitted)
    {
      // Counted until the worker gets to it: see NextWorker.
      if (aUnstarted.count.fetch_add(1, std::memory_order_relaxed) == 0)
        aUnstarted.since = SteadyNowMillis();
      net::post(aWorker.Context(), [connection, &count = aUnstarted.count] {
        count.fetch_sub(1, std::memory_order_relaxed);
        connection->Start();
      });
    }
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
    // The listeners close first, on the accepting thread: once they are,
    // no connection can join the set after it has been told to shut down.
    auto closed = std::make_shared<std::promise<void>>();
    net::post(mAcceptContext, [this, closed] {
      for (const auto& listener : mListeners)
      {
        boost::beast::error_code ignored;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
      }
      mHousekeeping.cancel();
      closed->set_value();
    });
    closed->get_future().wait();
    // A housekeeping tick that had already come due when its timer was
    // cancelled still runs and would arm the timer again, keeping the
    // accepting thread's context busy for ever: stop the context instead of
    // waiting for it to run out of work.
    mAcceptContext.stop();
    mAcceptThread.join();
    if (mTrim.valid())
      mTrim.wait();
    mConnections.ShutdownAll();
    const auto deadline = std::chrono::steady_clock::now() + limits::ShutdownGrace;
    while (mConnections.Count() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& worker : mWorkers)
      worker->StopSweeping();
    mWork.clear();
    for (const auto& worker : mWorkers)
      worker->Context().stop();
    JoinWorkers(std::chrono::steady_clock::now() + StopWait);
  }
  for (const auto& listener : mListeners)
  {
    boost::beast::error_code ignored;
    listener->acceptor.close(ignored);
  }
}

void THttpServer::JoinWorkers(std::chrono::steady_clock::time_point aDeadline)
{
  std::vector<bool> done;
  {
    std::unique_lock lock(mExits->lock);
    mExits->ended.wait_until(lock, aDeadline, [this] {
      return std::find(mExits->done.begin(), mExits->done.end(), false) == mExits->done.end();
    });
    done = mExits->done;
  }
  std::string stuck;
  for (std::size_t i = 0; i < mThreads.size(); ++i)
  {
    if (done[i])
    {
      mThreads[i].join();
      continue;
    }
    // Still in a handler that does not return. Joining would hang the
    // process for ever; it is left running with its context (and worker)
    // kept alive, so that whatever it does next touches no freed memory of
    // its own.
    stuck += (stuck.empty() ? "" : ", ") + std::to_string(i + 1);
    mThreads[i].detach();
    (void)mWorkers[i].release();
  }
  mThreads.clear();
  if (!stuck.empty())
    if (TErrorLog* errors = mConnections.Errors())
      errors->Report("worker thread still running at shutdown, left behind", "worker " + stuck,
                     "a handler did not return within the grace period");
}
