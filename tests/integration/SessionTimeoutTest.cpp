#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <thread>

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;

// Every request refreshes a session, so a session can be looked at only once
// without changing it. Each probe below is therefore used once: one every
// aStep, until one of them finds its session ended. Returns its reply.
std::optional<THttpResponse> FirstEndedSession(std::vector<THttpClient>& aProbes, std::chrono::milliseconds aStep)
{
  for (THttpClient& probe : aProbes)
  {
    std::this_thread::sleep_for(aStep);
    THttpResponse response = probe.Get("/$/page");
    if (response.mStatus == 500)
      return response;
  }
  return std::nullopt;
}

// Sessions that got the start page and never came back.
std::vector<THttpClient> UnansweredSessions(unsigned short aPort, int aCount)
{
  std::vector<THttpClient> clients;
  for (int i = 0; i < aCount; ++i)
  {
    clients.emplace_back(aPort);
    clients.back().Get("/");
    EXPECT_FALSE(clients.back().Cookie().empty());
  }
  return clients;
}

// Sessions that completed the start sequence and then went idle.
std::vector<THttpClient> StartedSessions(unsigned short aPort, int aCount)
{
  std::vector<THttpClient> clients;
  for (int i = 0; i < aCount; ++i)
  {
    clients.emplace_back(aPort);
    clients.back().StartSession();
  }
  return clients;
}
} // namespace

// Short session timeouts: 300 ms until the second request, 4000 ms idle (far
// enough apart that a busy machine does not blur them).
class SessionTimeout : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mTuningIni = "[SESSIONS]\nFirstTimeoutMs=300\nIdleTimeoutMs=4000\nExpiryIntervalMs=100\n";
    return options;
  }
};

TEST_F(SessionTimeout, SessionWithoutSecondRequestEndsAfterFirstTimeout)
{
  std::vector<THttpClient> probes = UnansweredSessions(Port(), 30);
  const std::optional<THttpResponse> ended = FirstEndedSession(probes, 100ms);
  ASSERT_TRUE(ended.has_value()) << "no unanswered session ended within 3 s";
  EXPECT_EQ(ended->HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
}

TEST_F(SessionTimeout, StartedSessionOutlivesFirstTimeoutAndEndsWhenIdle)
{
  std::vector<THttpClient> idle = StartedSessions(Port(), 30);
  THttpClient started(Port());
  started.StartSession();
  std::vector<THttpClient> probes = UnansweredSessions(Port(), 20);

  // Once an unanswered session (made after `started`) has ended, the first
  // timeout has passed for `started` as well.
  ASSERT_TRUE(FirstEndedSession(probes, 100ms).has_value()) << "no unanswered session ended within 2 s";
  EXPECT_EQ(started.Get("/$/page").mStatus, 200) << "a started session ended at the first timeout";

  const std::optional<THttpResponse> ended = FirstEndedSession(idle, 250ms);
  ASSERT_TRUE(ended.has_value()) << "no idle session ended within 7.5 s";
  EXPECT_EQ(ended->HeaderValues("Set-Cookie"), std::vector<std::string>{Expected::DeletedSessionCookie});
}

// port.ini's [SESSIONS] Timeout replaces the embedded design's SessionTimeout
// (10 minutes); the status page shows the timeout sessions are given.
TEST(SessionTimeoutSetting, PortIniReplacesTheDesignsTimeout)
{
  const std::pair<const char*, const char*> rows[] = {
    {"", "session timeout: 600 s\n"},
    {"[SESSIONS]\nTimeout=1\n", "session timeout: 60 s\n"},
    {"[SESSIONS]\nTimeout = 0x1e\n", "session timeout: 1800 s\n"},
    {"[SESSIONS]\nTimeout=0\n", "session timeout: 2592000 s\n"},
    {"[SESSIONS]\nTimeout=65535\n", "session timeout: 3932100 s\n"},
  };
  for (const auto& [portIni, line] : rows)
  {
    SCOPED_TRACE(portIni);
    TServerOptions options;
    options.mPortIni += portIni;
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    const THttpResponse status = THttpClient(server.Port()).Get("/$/status");
    EXPECT_EQ(status.mStatus, 200);
    EXPECT_NE(status.mBody.find(line), std::string::npos) << status.mBody;
    const int exit = server.Stop();
    EXPECT_TRUE(ExitedCleanly(exit)) << DescribeWaitStatus(exit);
  }
}
