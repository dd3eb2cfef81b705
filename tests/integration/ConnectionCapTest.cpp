#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

using namespace std::chrono_literals;

namespace
{
// Whether the server has closed (or reset) the connection; it sends nothing else here.
bool ClosedByServer(int aFd)
{
  char byte;
  const ssize_t got = recv(aFd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::size_t StillOpen(const std::vector<int>& aFds)
{
  return static_cast<std::size_t>(std::count_if(aFds.begin(), aFds.end(), [](int fd) { return !ClosedByServer(fd); }));
}

// The server's count of open connections, from /$/status on a kept-alive
// connection (which counts itself).
std::optional<std::size_t> OpenConnections(TConnection& aStatus)
{
  if (!aStatus.Send("GET /$/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    return std::nullopt;
  const std::optional<THttpResponse> reply = aStatus.ReadResponse(false, 10s);
  if (!reply || reply->mStatus != 200)
    return std::nullopt;
  const std::string key = "open connections: ";
  const std::size_t at = reply->mBody.find(key);
  if (at == std::string::npos)
    return std::nullopt;
  return std::strtoul(reply->mBody.c_str() + at + key.size(), nullptr, 10);
}

void MakeCertificate(const std::filesystem::path& aFolder)
{
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj '/CN=cap' -keyout '" + (aFolder / "key.pem").string() + "' -out '" +
                              (aFolder / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}
} // namespace

struct TCapCase
{
  const char* what;
  const char* name;          // the test's name
  const char* limits;        // port.ini [LIMITS] lines
  int addresses;             // the flood comes from 127.0.0.1 up to 127.0.0.<addresses>
  bool watch;                // /$/status from other addresses during the flood
};

void PrintTo(const TCapCase& aCase, std::ostream* aOut)
{
  *aOut << aCase.what;
}

class ConnectionCap : public ::testing::TestWithParam<TCapCase>
{
};

constexpr std::size_t Cap = 40;

// Clients open three times the cap of TLS connections as fast as they can,
// each sending the start of a ClientHello and then nothing. The handshakes
// are given all the time they want: only the cap can close them, and an
// unfinished handshake is asked to close like an idle connection, so the
// newcomers push the older ones out while they come. At no moment may the
// server hold more than the cap, and once the newcomers held back for a
// place have been turned away, no more than the cap stays open. (At the
// total cap the status requests would themselves be turned away: there only
// the clients count.)
TEST_P(ConnectionCap, AFloodOfHandshakesNeverPassesTheCap)
{
  const TCapCase& c = GetParam();
  TServerOptions options;
  const unsigned short sslPort = TServerProcess::FreePort();
  options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(sslPort) + "\n[LIMITS]\n" + c.limits;
  options.mTuningIni = "[CONNECTIONS]\nHeaderTimeoutMs=60000\nRequestTimeoutMs=60000\n";
  TServerProcess server(options);
  MakeCertificate(server.Folder());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("HTTPS Server is active on port: " + std::to_string(sslPort)));

  std::optional<TConnection> status;
  if (c.watch)
  {
    status.emplace(server.Port(), From("127.0.0.200"));
    ASSERT_EQ(OpenConnections(*status), 1u);
  }
  std::atomic<bool> flooding{true};
  std::size_t mostSeen = 0;
  std::size_t looks = 0;
  std::thread watcher([&] {
    if (!c.watch)
      return;
    TConnection watch(server.Port(), From("127.0.0.201"));
    while (flooding)
    {
      if (const auto open = OpenConnections(watch))
      {
        mostSeen = std::max(mostSeen, *open);
        ++looks;
      }
    }
  });

  // A TLS record header announcing a 512-byte ClientHello, and its first bytes.
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<int> flood;
  for (std::size_t i = 0; i < 3 * Cap; ++i)
  {
    const std::string source = "127.0.0." + std::to_string(1 + i % static_cast<std::size_t>(c.addresses));
    const int fd = ConnectFrom(source, sslPort);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    ASSERT_EQ(send(fd, helloStart.data(), helloStart.size(), MSG_NOSIGNAL), static_cast<ssize_t>(helloStart.size()));
  }
  // Those held back for a place wait a bounded time, then are closed.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (StillOpen(flood) > Cap && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::size_t openAtEnd = StillOpen(flood);
  flooding = false;
  watcher.join();

  EXPECT_LE(openAtEnd, Cap);
  EXPECT_GE(openAtEnd, Cap / 2) << "the cap should admit its share of the flood";
  if (c.watch)
  {
    const std::optional<std::size_t> countedAtEnd = OpenConnections(*status);
    ASSERT_TRUE(countedAtEnd.has_value());
    // The two status connections come from other addresses.
    EXPECT_LE(*countedAtEnd, Cap + 2);
    EXPECT_GT(looks, 0u);
    EXPECT_LE(mostSeen, Cap + 2) << "over " << looks << " looks during the flood";
  }
  for (int fd : flood)
    close(fd);
  // Room again once the server has seen them go: another client is served.
  THttpClient other(server.Port(), From("127.0.0.202"));
  const auto health = [&] {
    try
    {
      return other.Get("/$/health").mStatus;
    }
    catch (const std::exception&) // turned away: no complete reply
    {
      return 0;
    }
  };
  int answer = health();
  for (const auto until = std::chrono::steady_clock::now() + 10s; answer != 200 && std::chrono::steady_clock::now() < until;)
  {
    std::this_thread::sleep_for(20ms);
    answer = health();
  }
  EXPECT_EQ(answer, 200);
  const int stopped = server.Stop();
  EXPECT_TRUE(ExitedCleanly(stopped)) << DescribeWaitStatus(stopped);
}

namespace
{
// A whole ClientHello, as a client's first flight: made by OpenSSL over
// memory, so that the test can send it and then nothing more.
std::string WholeClientHello()
{
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* output = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), output);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::string bytes;
  char piece[4096];
  for (int read; (read = BIO_read(output, piece, sizeof piece)) > 0;)
    bytes.append(piece, static_cast<std::size_t>(read));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return bytes;
}

// Whether the server closes aFd within aTimeout; what it sends meanwhile
// (its answer to a ClientHello) is read and dropped.
bool ClosesWithin(int aFd, std::chrono::milliseconds aTimeout)
{
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline)
  {
    const ssize_t got = recv(aFd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      return true;
    if (got < 0)
      std::this_thread::sleep_for(10ms);
  }
  return false;
}
} // namespace

// An address's cap held by TLS handshakes that stopped: a newcomer asks the
// oldest to close, as it would a kept-alive connection waiting for its next
// request, and is served.
TEST(ConnectionCapTls, UnfinishedHandshakesMakeRoomForANewcomer)
{
  TServerOptions options;
  const unsigned short sslPort = TServerProcess::FreePort();
  options.mPortIni =
    "[PORTS]\nPort=0\nSSLPort=" + std::to_string(sslPort) + "\n[LIMITS]\nMaxConnectionsPerAddress=2\n";
  // Only the cap may close them.
  options.mTuningIni = "[CONNECTIONS]\nHeaderTimeoutMs=60000\nRequestTimeoutMs=60000\n";
  TServerProcess server(options);
  MakeCertificate(server.Folder());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("HTTPS Server is active on port: " + std::to_string(sslPort)));
  struct TRow
  {
    const char* what;
    std::string sent;
  };
  const TRow rows[] = {
    {"part of a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    {"a whole ClientHello, answered", WholeClientHello()},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.what);
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i)
    {
      const int fd = ConnectFrom("127.0.0.1", sslPort);
      ASSERT_GE(fd, 0);
      stalled.push_back(fd);
      ASSERT_EQ(send(fd, row.sent.data(), row.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.sent.size()));
      std::this_thread::sleep_for(50ms); // the first is the older
    }
    TConnectOptions tls = From("127.0.0.1");
    tls.mTls = true;
    THttpClient newcomer(sslPort, tls);
    int answer = 0;
    try
    {
      answer = newcomer.Get("/$/health").mStatus;
    }
    catch (const std::exception& e) // turned away: no complete reply
    {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(answer, 200);
    EXPECT_TRUE(ClosesWithin(stalled[0], 5s)) << "the oldest handshake made room";
    for (int fd : stalled)
      close(fd);
  }
  const int stopped = server.Stop();
  EXPECT_TRUE(ExitedCleanly(stopped)) << DescribeWaitStatus(stopped);
}

INSTANTIATE_TEST_SUITE_P(
  Caps, ConnectionCap,
  ::testing::Values(TCapCase{"per address", "PerAddress", "MaxConnectionsPerAddress=40\n", 1, true},
                    TCapCase{"in all", "InAll", "MaxConnections=40\n", 3, false}),
  [](const ::testing::TestParamInfo<TCapCase>& info) { return std::string(info.param.name); });
