#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{
// One session per client address.
class SessionLimits : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni += "[LIMITS]\nMaxSessionsPerAddress=1\n";
    return options;
  }
};

// Two connections per client address.
class ConnectionLimits : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni += "[LIMITS]\nMaxConnectionsPerAddress=2\n";
    options.mTuningIni = "[REPORTS]\nIntervalMs=200\n";
    return options;
  }
};
} // namespace

TEST_F(SessionLimits, ANewBrowserWaitsRatherThanEndAnotherBrowsersSession)
{
  THttpClient first(Port(), From("127.0.0.1"));
  first.StartSession();
  ASSERT_EQ(first.Get("/$/page").mStatus, 200);

  // The address holds its one established session: the next browser from it waits.
  THttpClient second(Port(), From("127.0.0.1"));
  const THttpResponse busy = second.Get("/");
  EXPECT_EQ(busy.mStatus, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "60");
  EXPECT_NE(busy.mBody.find(Expected::BusyTitle), std::string::npos) << busy.mBody;
  EXPECT_FALSE(busy.HasHeader("Set-Cookie"));
  EXPECT_EQ(first.Get("/page/TAbout").mStatus, 200) << "the first browser's session lives on";

  // Another address has its own allowance.
  THttpClient elsewhere(Port(), From("127.0.0.2"));
  elsewhere.StartSession();
  EXPECT_EQ(elsewhere.Get("/$/page").mStatus, 200);
}

TEST_F(SessionLimits, ABrowserThatNeverCameBackMakesRoom)
{
  // A cookieless request that never follows its start page is the first to go.
  THttpClient robot(Port(), From("127.0.0.1"));
  ASSERT_EQ(robot.Get("/").mStatus, 200);
  THttpClient browser(Port(), From("127.0.0.1"));
  browser.StartSession();
  EXPECT_EQ(browser.Get("/$/page").mStatus, 200);
  const THttpResponse ended = robot.Get("/$/page");
  EXPECT_EQ(ended.mStatus, 500) << "the robot's session was ended to make room";
}

TEST_F(ConnectionLimits, IdleConnectionsMakeRoomAndBusyOnesDoNot)
{
  auto answers = [&](TConnection& aConnection) {
    if (!aConnection.Send("GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
      return false;
    const std::optional<THttpResponse> response = aConnection.ReadResponse(false, 5s);
    return response.has_value() && response->mStatus == 200;
  };
  // Two kept-alive connections, idle after one request each.
  TConnection idle1(Port(), From("127.0.0.1"));
  ASSERT_TRUE(answers(idle1));
  std::this_thread::sleep_for(20ms);
  TConnection idle2(Port(), From("127.0.0.1"));
  ASSERT_TRUE(answers(idle2));
  // A third from the same address: the oldest idle one is closed for it.
  TConnection third(Port(), From("127.0.0.1"));
  EXPECT_TRUE(answers(third));
  EXPECT_TRUE(idle1.WaitForClose(5s));
  EXPECT_TRUE(answers(idle2));

  // Both busy (a request half sent): a newcomer is turned away unanswered.
  ASSERT_TRUE(idle2.Send("GET /css/app.css HTTP/1.1\r\n"));
  ASSERT_TRUE(third.Send("GET /css/app.css HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  TConnection refused(Port(), From("127.0.0.1"));
  EXPECT_TRUE(refused.WaitForClose(5s));
  // Another address is not affected, and the refusal is reported.
  TConnection other(Port(), From("127.0.0.2"));
  EXPECT_TRUE(answers(other));
  EXPECT_TRUE(mServer->WaitForErrorLine("Connection limit reached: 1 connection(s) refused in the last 200 ms", 5s));
}

TEST_F(ConnectionLimits, ClientsComingAndGoingAtTheLimitNeverStallTheServer)
{
  // Newcomers keep asking idle connections to close while those close by
  // themselves: making room must never wait on itself.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 150; ++i)
      {
        TConnection connection(Port());
        if (connection.Send("GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
          connection.ReadResponse(false, 2s).has_value())
          ++answered;
      }
    });
  for (std::thread& client : clients)
    client.join();
  EXPECT_GT(answered.load(), 0);
  THttpClient later(Port(), From("127.0.0.2"));
  EXPECT_EQ(later.Get("/css/app.css").mStatus, 200) << "the server still answers";
}
