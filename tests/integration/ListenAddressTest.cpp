#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// Whether this machine has an IPv6 loopback address to listen and connect on
// (containers are often started without one).
bool HasIpv6Loopback()
{
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

TConnectOptions To(const std::string& aServer, bool aTls = false)
{
  TConnectOptions options;
  options.mServerAddress = aServer;
  options.mTls = aTls;
  return options;
}

void MakeCertificate(const fs::path& aFolder)
{
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj '/CN=localhost' -keyout '" + (aFolder / "key.pem").string() + "' -out '" +
                              (aFolder / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool HasLine(const std::vector<std::string>& aLines, const std::string& aLine)
{
  return std::find(aLines.begin(), aLines.end(), aLine) != aLines.end();
}

// A request for the health address over a connection of its own; 0 when no
// connection could be made.
int HealthStatus(unsigned short aPort, const TConnectOptions& aOptions)
{
  TConnection connection(aPort, aOptions);
  if (!connection.IsOpen())
    return 0;
  connection.Send("GET /$/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::optional<THttpResponse> response = connection.ReadResponse();
  return response ? response->mStatus : -1;
}
} // namespace

// Both listeners bind the address port.ini gives, and only that one.
TEST(ListenAddress, BothListenersServeTheAddressGivenAndNoOther)
{
  const bool ipv6 = HasIpv6Loopback();
  struct TRow
  {
    const char* address;
    std::vector<std::string> served;
    std::vector<std::string> refused;
    bool needsIpv6;
  };
  const TRow rows[] = {
    {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}, false},
    // Both families on one socket, whatever net.ipv6.bindv6only says.
    {"::", {"::1", "127.0.0.1", "127.0.0.2"}, {}, true},
    {"::1", {"::1"}, {"127.0.0.1"}, true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.address);
    if (row.needsIpv6 && !ipv6)
    {
      std::cerr << "Skipping Address=" << row.address << ": this machine has no IPv6 loopback address\n";
      continue;
    }
    const unsigned short sslPort = TServerProcess::FreePort();
    TServerOptions options;
    options.mPortIni = std::string("[PORTS]\nPort=0\nSSLPort=") + std::to_string(sslPort) + "\nAddress=" +
                       row.address + "\n";
    TServerProcess server(options);
    MakeCertificate(server.Folder());
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLine("Listening address: " + std::string(row.address)));
    for (const std::string& address : row.served)
    {
      SCOPED_TRACE(address);
      EXPECT_EQ(HealthStatus(server.Port(), To(address)), 200);
      EXPECT_EQ(HealthStatus(sslPort, To(address, true)), 200);
    }
    for (const std::string& address : row.refused)
    {
      if (address.find(':') != std::string::npos && !ipv6)
        continue;
      SCOPED_TRACE(address);
      EXPECT_FALSE(TConnection(server.Port(), To(address)).IsOpen());
      EXPECT_FALSE(TConnection(sslPort, To(address)).IsOpen());
    }
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}

TEST(ListenAddress, AnAddressThisMachineDoesNotHaveFailsTheStart)
{
  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=0\nAddress=192.0.2.1\n"; // TEST-NET-1: never one of ours
  TServerProcess server(options);
  EXPECT_FALSE(server.Start());
  EXPECT_TRUE(server.WaitForLine("Error: Could not bind socket. Cannot assign requested address"));
  EXPECT_FALSE(HasLine(server.OutputLines(), "Listening address: 192.0.2.1"));
}

namespace
{
// A dual-stack server behind a proxy on this machine's IPv6 loopback
// address, one session per client address.
class BehindAnIpv6Proxy : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni += "Address=::\n[CLUSTER]\nTrustedProxies=::1\n[LIMITS]\nMaxSessionsPerAddress=1\n";
    return options;
  }
  void SetUp() override
  {
    if (!HasIpv6Loopback())
      GTEST_SKIP() << "this machine has no IPv6 loopback address";
    TServerTest::SetUp();
  }
};

// A browser whose requests the proxy forwards for aClient.
class TForwardedBrowser
{
public:
  TForwardedBrowser(unsigned short aPort, std::string aClient) : mClient(aPort, To("::1")), mFor(std::move(aClient)) {}
  THttpResponse Get(const std::string& aTarget) { return mClient.Get(aTarget, {{"X-Forwarded-For", mFor}}); }

private:
  THttpClient mClient;
  std::string mFor;
};
} // namespace

TEST_F(BehindAnIpv6Proxy, ClientsOfOneSixtyFourBitPrefixShareTheirSessionAllowance)
{
  // The first client of 2001:db8:1:2::/64 starts a session and comes back
  // (a fresh session would be ended to make room).
  TForwardedBrowser first(Port(), "2001:db8:1:2::a");
  ASSERT_EQ(first.Get("/").mStatus, 200);
  ASSERT_EQ(first.Get("/$/start?w=800&h=600").mStatus, 302);
  ASSERT_EQ(first.Get("/$/page").mStatus, 200);

  // Another address of that /64, in each form proxies write it, is the
  // same client: no second session.
  for (const char* other : {"2001:db8:1:2::b", "[2001:db8:1:2:ffff:ffff:ffff:ffff]:4711"})
  {
    SCOPED_TRACE(other);
    TForwardedBrowser second(Port(), other);
    EXPECT_EQ(second.Get("/").mStatus, 503);
  }
  // The next /64 is another client.
  TForwardedBrowser neighbour(Port(), "2001:db8:1:3::a");
  EXPECT_EQ(neighbour.Get("/").mStatus, 200);
  EXPECT_EQ(first.Get("/page/TAbout").mStatus, 200) << "the first client's session lives on";
}

TEST_F(BehindAnIpv6Proxy, StatusAnswersLoopbackClientsOfBothFamilies)
{
  // ::1, and 127.0.0.1 as the dual-stack socket sees it (::ffff:127.0.0.1).
  for (const char* address : {"::1", "127.0.0.1"})
  {
    SCOPED_TRACE(address);
    THttpClient client(Port(), To(address));
    const THttpResponse status = client.Get("/$/status");
    EXPECT_EQ(status.mStatus, 200);
    EXPECT_NE(status.mBody.find("live sessions: "), std::string::npos) << status.mBody;
  }
  // A request the proxy passed on is not this machine's own.
  EXPECT_EQ(TForwardedBrowser(Port(), "2001:db8::1").Get("/$/status").mStatus, 403);
}
