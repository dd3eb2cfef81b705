#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// The process running the executable copied into aFolder; -1 when none is.
pid_t ServerPid(const fs::path& aFolder)
{
  const fs::path executable = aFolder / "quorlane";
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc"))
  {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == executable && !error)
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

// The server's count of open connections, from /$/status on a kept-alive
// connection (which counts itself).
std::optional<std::size_t> OpenConnections(TConnection& aStatus)
{
  if (!aStatus.Send("GET /$/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    return std::nullopt;
  const std::optional<THttpResponse> reply = aStatus.ReadResponse(false, std::chrono::seconds(10));
  const std::string key = "open connections: ";
  const std::size_t at = reply ? reply->mBody.find(key) : std::string::npos;
  if (!reply || reply->mStatus != 200 || at == std::string::npos)
    return std::nullopt;
  return std::strtoul(reply->mBody.c_str() + at + key.size(), nullptr, 10);
}

// Asks until the count is aWanted or the time is up; returns the last answer.
std::optional<std::size_t> WaitForOpenConnections(TConnection& aStatus, std::size_t aWanted)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<std::size_t> open = OpenConnections(aStatus);
  while (open != aWanted && std::chrono::steady_clock::now() < deadline)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open = OpenConnections(aStatus);
  }
  return open;
}
} // namespace

// Thousands of TLS clients from a dozen addresses, half of them through their
// handshake and idle, half stopped in the middle of a ClientHello; then they
// all go. Once they have gone the server gives their memory back: its
// resident set ends within 48 MiB of where it started (the allocator alone
// would keep about 250 MiB). The sizes are printed for the record.
TEST(TlsMemory, ThousandsOfClosedTlsConnectionsLeaveNoMemoryBehind)
{
  if (!ResidentMemoryIsMeaningful())
    GTEST_SKIP() << "resident memory is the sanitizer's here; measured in the plain build";
  constexpr int Connections = 3000;
  constexpr int PerAddress = 250; // below the per-address cap of 256
  constexpr long AllowedKiB = 48 * 1024;
  TServerOptions options;
  const unsigned short sslPort = TServerProcess::FreePort();
  options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(sslPort) + "\n";
  // Only the clients close the connections.
  options.mTuningIni = "[CONNECTIONS]\nHeaderTimeoutMs=120000\nRequestTimeoutMs=120000\nKeepAliveTimeoutMs=120000\n";
  TServerProcess server(options);
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj '/CN=memory' -keyout '" + (server.Folder() / "key.pem").string() + "' -out '" +
                              (server.Folder() / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("HTTPS Server is active on port: " + std::to_string(sslPort)));
  const pid_t pid = ServerPid(server.Folder());
  ASSERT_GT(pid, 0);
  // One full round trip first: the workers' first allocations are not the
  // connections' doing.
  {
    THttpClient warm(sslPort, [] { TConnectOptions o; o.mTls = true; return o; }());
    ASSERT_EQ(warm.Get("/$/health").mStatus, 200);
  }
  TConnection status(server.Port(), From("127.0.0.250"));
  const long startKiB = ResidentKiB(pid);

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<int> fds;
  std::vector<SSL*> sessions;
  for (int i = 0; i < Connections; ++i)
  {
    const std::string source = "127.0.0." + std::to_string(10 + i / PerAddress);
    const int fd = ConnectFrom(source, sslPort);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    if (i % 2 == 0)
    {
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      ASSERT_EQ(SSL_connect(ssl), 1) << "handshake " << i;
      sessions.push_back(ssl);
    }
    else
      ASSERT_EQ(send(fd, helloStart.data(), helloStart.size(), MSG_NOSIGNAL), static_cast<ssize_t>(helloStart.size()));
  }
  // The last ones may still wait in the listen backlog for a moment.
  ASSERT_EQ(WaitForOpenConnections(status, Connections + 1), static_cast<std::size_t>(Connections + 1));
  const long openKiB = ResidentKiB(pid);

  for (SSL* ssl : sessions)
    SSL_free(ssl);
  for (int fd : fds)
    close(fd);
  SSL_CTX_free(context);
  // The server notices each close on its own time; the memory is given back
  // after the count has fallen.
  ASSERT_EQ(WaitForOpenConnections(status, 1), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ResidentKiB(pid) - startKiB > AllowedKiB && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const long endKiB = ResidentKiB(pid);
  std::cout << "server resident set: " << startKiB << " KiB at start, " << openKiB << " KiB with " << Connections
            << " TLS connections open (" << (openKiB - startKiB) / Connections << " KiB each), " << endKiB
            << " KiB after they closed" << std::endl;
  EXPECT_LE(endKiB - startKiB, AllowedKiB);
  const int stopped = server.Stop();
  EXPECT_TRUE(ExitedCleanly(stopped)) << DescribeWaitStatus(stopped);
}
