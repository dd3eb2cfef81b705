#include "server/HttpServer.h"

#include "core/ErrorLog.h"
#include "design/Designs.h"
#include "dispatch/Dispatcher.h"
#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "pages/AppForm.h"
#include "server/ListenSockets.h"
#include "session/SessionServices.h"
#include "session/SessionDirectory.h"
#include "session/SessionTable.h"
#include "unit/framework/PlainPage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
TEST(HttpServer, MemoryIsGivenBackAfterALargeFallOfConnectionsOrOfWhatRequestsHold)
{
  constexpr std::size_t MiB = 1024 * 1024;
  struct TCase
  {
    const char* what;
    TMemoryWatch peak;
    TMemoryWatch now;
    bool trim;
  };
  const TCase cases[] = {
    {"nothing fell", {300, 10 * MiB}, {300, 10 * MiB}, false},
    {"a few connections went", {300, 0}, {45, 0}, false},
    {"256 connections went", {300, 0}, {44, 0}, true},
    {"large forms answered, their connections kept", {200, 20 * MiB}, {200, 16 * MiB + 1}, false},
    {"4 MiB of requests given back", {200, 20 * MiB}, {200, 16 * MiB}, true},
    {"200 large forms refused, their connections closed", {201, 12 * MiB}, {1, 0}, true},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WorthTrimming(c.peak, c.now), c.trim);
  }
  static_assert(THttpServer::TrimAfterClosed == 256 && THttpServer::TrimAfterReleasedBytes == 4 * MiB,
                "the cases sit at the edges of these");
}

TEST(HttpServer, AnExceptionOutOfAHandlerIsReportedAndTheThreadRunsOn)
{
  boost::asio::io_context context;
  bool ranAfter = false;
  boost::asio::post(context, [] { throw std::runtime_error("lost socket state"); });
  boost::asio::post(context, [] { throw 42; });
  boost::asio::post(context, [&] { ranAfter = true; });
  std::ostringstream out;
  TErrorLog errors(out);
  THttpServer::RunReportingFaults(context, &errors, "worker 2");
  EXPECT_TRUE(ranAfter) << "the context stopped at the first exception";
  const std::string log = out.str();
  EXPECT_NE(log.find("worker 2: lost socket state"), std::string::npos) << log;
  EXPECT_NE(log.find("worker 2: not a std::exception"), std::string::npos) << log;
}

// A handler that never returns (a blocking call that never ends).
class TStuckHandler : public TContentBase
{
public:
  TStuckHandler()
  {
    mFileMustExist = false;
    mCanStartSession = true;
    mRequiresSessionStart = false;
  }
  bool Execute(THttpRequest&, THttpReply&, const std::string&, TIWApplication&, const TStrings&) override
  {
    std::unique_lock lock(mLock);
    mEntered = true;
    mChanged.notify_all();
    mChanged.wait(lock, [] { return false; });
    return true;
  }
  void WaitUntilEntered()
  {
    std::unique_lock lock(mLock);
    mChanged.wait(lock, [this] { return mEntered; });
  }

private:
  std::mutex mLock;
  std::condition_variable mChanged;
  bool mEntered = false;
};

// Everything a server serves from.
struct TServed
{
  TServed()
      : services(designs), sessions(SteadyNowMillis, {60'000, 600'000}, services),
        webRoot(std::filesystem::temp_directory_path() / "no-web-root")
  {
    services.pages.mainForm = &TPlainPage::StaticClassInfo();
    handler = static_cast<TStuckHandler*>(handlers.Insert("/stuck", "", std::make_unique<TStuckHandler>()));
    TDispatcherSettings settings;
    settings.errorLog = &errorLog;
    dispatcher.emplace(std::move(settings), handlers, sessions, directory, webRoot);
  }
  std::ostringstream errors;
  TErrorLog errorLog{errors};
  TDesigns designs;
  TSessionServices services;
  THandlers handlers;
  TSessionTable sessions;
  TSessionDirectory directory{sessions, nullptr, {}, nullptr, nullptr, &errorLog};
  TWebRoot webRoot;
  std::optional<TDispatcher> dispatcher;
  TStuckHandler* handler = nullptr;
};

int ConnectTo(int aPort)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(aPort));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a new connection's GET /$/health is answered within aWaitMs. The
// connection stays open (in aOpen) either way.
bool Answered(int aPort, int aWaitMs, std::vector<int>& aOpen)
{
  const int fd = ConnectTo(aPort);
  if (fd < 0)
    return false;
  aOpen.push_back(fd);
  const std::string request = "GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, aWaitMs) != 1)
    return false;
  char head[12] = {};
  return recv(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::string(head, sizeof head) == "HTTP/1.1 200";
}

TEST(HttpServer, AWorkerStuckInAHandlerStopsNeitherAcceptingNorStop)
{
  // Never freed, and reachable to the end (the stuck worker uses them).
  static TServed& served = *new TServed;
  static THttpServer& server = *new THttpServer(*served.dispatcher, 2, {}, &served.errorLog);
  const int port = server.Listen(0);
  server.Start();

  const int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  served.handler->WaitUntilEntered();

  // New clients keep being served by the free worker. One may have been
  // handed to the stuck worker before it was seen to be behind (it then
  // waits for it); none after that.
  std::vector<int> clients;
  int answered = 0;
  for (int i = 0; i < 4; ++i)
    answered += Answered(port, 3'000, clients) ? 1 : 0;
  EXPECT_GE(answered, 3);

  // Returns although the handler still runs, and names the worker left behind.
  server.Stop();
  const std::string log = served.errors.str();
  EXPECT_NE(log.find("worker thread still running at shutdown"), std::string::npos) << log;
  // The handler stays stuck until the process exits, as such a handler would.
  close(fd);
  for (int client : clients)
    close(client);
}
// A listening socket as a socket unit makes one from "ListenStream=PORT":
// IPv6 on every address, IPv4 clients taken too (as mapped addresses); -1
// where the system has no IPv6.
int DualStackListener()
{
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const int no = 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectFrom(int aPort, const char* aSource)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, aSource, &source.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(aPort));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// GET /$/health on an open connection, kept alive: whether its whole answer
// comes within 3 s.
bool AskHealth(int aFd)
{
  const std::string request = "GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(aFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  std::string reply;
  const std::string end = "\r\n\r\nOK\n";
  while (reply.size() < end.size() || reply.compare(reply.size() - end.size(), end.size(), end) != 0)
  {
    pollfd readable{aFd, POLLIN, 0};
    char buffer[512];
    if (poll(&readable, 1, 3'000) != 1)
      return false;
    const ssize_t count = recv(aFd, buffer, sizeof buffer, 0);
    if (count <= 0)
      return false;
    reply.append(buffer, static_cast<std::size_t>(count));
  }
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(HttpServer, AnAdoptedDualStackSocketCountsEachIPv4ClientByItsAddress)
{
  const int listener = DualStackListener();
  if (listener < 0)
    GTEST_SKIP() << "no IPv6 here";
  TServed served;
  TConnectionLimits limits;
  limits.perAddress = 1;
  THttpServer server(*served.dispatcher, 2, limits, &served.errorLog);
  const int port = server.Adopt(listener, "http");
  EXPECT_EQ(port, LocalPort(listener));
  server.Start();

  // One connection per address. Counted as one address (the unspecified
  // one every mapped client would share), the second client would close the
  // first, idle, to make room.
  const int first = ConnectFrom(port, "127.0.0.1");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(AskHealth(first));
  const int second = ConnectFrom(port, "127.0.0.2");
  ASSERT_GE(second, 0);
  ASSERT_TRUE(AskHealth(second));
  EXPECT_TRUE(AskHealth(first)) << "the first client was closed to make room for the second";
  server.Stop();
  close(first);
  close(second);
}

TEST(HttpServer, ASocketThatDoesNotListenIsNotAdoptedAndStaysOpen)
{
  TServed served;
  THttpServer server(*served.dispatcher, 1, {}, &served.errorLog);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  try
  {
    server.Adopt(fd, "http");
    ADD_FAILURE() << "adopted";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), ("The handed-in socket \"http\" (descriptor " + std::to_string(fd) +
                            ") is not a listening TCP stream socket: it does not listen.").c_str());
  }
  server.Stop();
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  close(fd);
}
} // namespace
