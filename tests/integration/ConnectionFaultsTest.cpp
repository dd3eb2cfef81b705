// Requests that once got a wrong answer from the connection layer, sent to
// the real executable as an outside client would.
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace
{
class ConnectionFaults : public TServerTest
{
};

// A server with an HTTPS listener and a fresh self-signed certificate.
class TlsFaults : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(mSslPort) + "\n";
    // Reports come soon, and each says how many in its own interval.
    options.mTuningIni = "[REPORTS]\nIntervalMs=200\n";
    return options;
  }

  void SetUp() override
  {
    mSslPort = TServerProcess::FreePort();
    mServer = std::make_unique<TServerProcess>(Options());
    const std::filesystem::path folder = mServer->Folder();
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj '/CN=localhost' -keyout '" + (folder / "key.pem").string() + "' -out '" +
                                (folder / "cert.pem").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(mServer->Start());
    ASSERT_TRUE(mServer->WaitForLine("HTTPS Server is active on port: " + std::to_string(mSslPort)));
  }

  unsigned short mSslPort = 0;
};

// A header section of exactly aBytes: request line, Host, then fields of
// 1,000 bytes and one that makes up the rest.
std::string HeaderOfSize(std::size_t aBytes)
{
  std::string head = "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  int field = 0;
  while (aBytes - head.size() > 1'100)
    head += "X-Fill-" + std::to_string(field++) + ": " + std::string(1'000 - 12, 'f') + "\r\n";
  const std::string last = "X-Last: ";
  head += last + std::string(aBytes - head.size() - last.size() - 4, 'l') + "\r\n\r\n";
  return head;
}
} // namespace

TEST_F(ConnectionFaults, HeaderLimitHoldsHoweverTheHeaderIsSplit)
{
  struct TCase
  {
    std::size_t bytes;
    std::size_t firstWrite; // 0: all at once
    int status;
  };
  const TCase cases[] = {
    {31 * 1024, 31 * 1024 / 2, 431},
    {31 * 1024, 0, 431},
    {16 * 1024 + 1, 8 * 1024, 431},
    {16 * 1024 + 1, 0, 431},
    {16 * 1024, 8 * 1024, 200},
    {16 * 1024, 0, 200},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, first write " + std::to_string(c.firstWrite));
    const std::string header = HeaderOfSize(c.bytes);
    ASSERT_EQ(header.size(), c.bytes);
    TConnection connection(Port());
    if (c.firstWrite > 0)
    {
      ASSERT_TRUE(connection.Send(header.substr(0, c.firstWrite)));
      // Give the server a moment to read the first part on its own, as it
      // would from a slow link. The answer must be the same either way, so
      // the pause orders nothing the test relies on.
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(connection.Send(header.substr(c.firstWrite)));
    }
    else
      ASSERT_TRUE(connection.Send(header));
    const std::optional<THttpResponse> response = connection.ReadResponse(false, 5s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->mStatus, c.status);
  }
}

TEST_F(ConnectionFaults, EmptyLinesBeforeARequestOnAKeptAliveConnectionAreIgnored)
{
  TConnection connection(Port());
  const std::string request = "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(connection.Send(request));
  std::optional<THttpResponse> response = connection.ReadResponse(false, 5s);
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->mStatus, 200);
  for (const std::string blank : {"\r\n", "\n", "\r\n\r\n"})
  {
    ASSERT_TRUE(connection.Send(blank + request));
    response = connection.ReadResponse(false, 5s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->mStatus, 200);
  }
  // The connection is still kept alive.
  ASSERT_TRUE(connection.Send(request));
  response = connection.ReadResponse(false, 5s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->mStatus, 200);
}

TEST_F(TlsFaults, FailedHandshakesAreCountedAndReported)
{
  // A handshake record whose message is no ClientHello: the TLS library
  // refuses it.
  for (int i = 0; i < 2; ++i)
  {
    TConnection connection(mSslPort);
    ASSERT_TRUE(connection.Send(std::string("\x16\x03\x01\x00\x05\x0f\x00\x00\x01\x00", 10)));
    EXPECT_TRUE(connection.WaitForClose(5s));
  }
  // Both are reported, in one interval's line or in two.
  const std::regex report(R"(TLS handshakes failed: (\d+) in the last 200 ms\.$)");
  int reported = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       reported < 2 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
  {
    reported = 0;
    for (const std::string& line : mServer->ErrorLines())
    {
      std::smatch number;
      if (std::regex_search(line, number, report))
        reported += std::stoi(number[1]);
    }
  }
  EXPECT_EQ(reported, 2);
}
