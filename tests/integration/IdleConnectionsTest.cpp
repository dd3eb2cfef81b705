// What idle keep-alive connections cost the server, measured on the real
// executable: its resident memory before and after many connections that each
// posted one large form and then sat idle.
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{
class IdleConnections : public TServerTest
{
};
} // namespace

TEST_F(IdleConnections, ManyIdleConnectionsAfterALargeFormKeepLittleMemory)
{
  if (!ResidentMemoryIsMeaningful())
    GTEST_SKIP() << "resident memory is the sanitizer's here; measured in the plain build";
  constexpr int Connections = 200;
  THttpClient browser(Port());
  browser.StartSession();
  // 30,000 parameters in 60 KB: each request's parameter list grows to that.
  std::string form = "a";
  for (int i = 1; i < 30'000; ++i)
    form += "&a";
  const std::string request = "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              std::string(THttpClient::CookieName) + "=" + browser.Cookie() +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(form.size()) + "\r\n\r\n" + form;

  // One connection first, so that the measurement starts from a server that
  // has served such a request.
  {
    TConnection warm(Port());
    ASSERT_TRUE(warm.Send(request));
    const std::optional<THttpResponse> response = warm.ReadResponse(false, 10s);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->mStatus, 200);
  }
  const long before = ResidentKiB(mServer->Pid());
  ASSERT_GT(before, 0);

  std::vector<TConnection> connections;
  connections.reserve(Connections);
  for (int i = 0; i < Connections; ++i)
  {
    connections.emplace_back(Port());
    ASSERT_TRUE(connections.back().Send(request));
    const std::optional<THttpResponse> response = connections.back().ReadResponse(false, 10s);
    ASSERT_TRUE(response.has_value()) << "connection " << i;
    ASSERT_EQ(response->mStatus, 200);
  }
  // All of them open and idle now.
  const long after = ResidentKiB(mServer->Pid());
  ASSERT_GT(after, 0);
  const long grownKiB = after - before;
  std::cout << "Resident memory grew by " << grownKiB / 1024 << " MiB (" << grownKiB << " KiB) for " << Connections
            << " idle connections." << std::endl;
  EXPECT_LT(grownKiB, 32 * 1024);
  for (TConnection& connection : connections)
    EXPECT_TRUE(connection.IsOpen());
}
