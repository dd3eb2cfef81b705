#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace
{
// Short connection timeouts: 400 ms for a request's headers, 1500 ms for the
// whole request, 400 ms between requests.
class Timeouts : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mTuningIni = "[CONNECTIONS]\nHeaderTimeoutMs=400\nRequestTimeoutMs=1500\nKeepAliveTimeoutMs=400\n";
    return options;
  }
};

constexpr const char* CssRequest = "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
} // namespace

TEST_F(Timeouts, EachStepIsCutOffWhenItTakesTooLong)
{
  struct TRow
  {
    const char* what;
    std::string sent;       // before waiting
    bool answerFirst;       // a complete request comes first, then the wait
  };
  const TRow rows[] = {
    {"a new connection that sends nothing", "", false},
    {"headers that stop half way", "GET /css/app.css HTTP/1.1\r\nHost: 127", false},
    {"a body that stops half way", "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\nedtID=", false},
    {"a kept-alive connection with no next request", CssRequest, true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.what);
    TConnection connection(Port());
    ASSERT_TRUE(connection.IsOpen());
    if (!row.sent.empty())
    {
      ASSERT_TRUE(connection.Send(row.sent));
    }
    if (row.answerFirst)
    {
      ASSERT_TRUE(connection.ReadResponse().has_value());
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connection.WaitForClose(5s)) << "the connection was never closed";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "closed before its time";
  }
}

TEST_F(Timeouts, AStepThatKeepsMovingIsNotCutOff)
{
  // Headers sent a piece at a time, each within the header timeout of the
  // start: answered. Then requests on the kept-alive connection, each after
  // a pause shorter than the keep-alive timeout: all answered.
  TConnection connection(Port());
  ASSERT_TRUE(connection.Send("GET /css/app.css HTTP/1.1\r\n"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(connection.Send("Host: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(connection.ReadResponse().has_value());
  for (int i = 0; i < 3; ++i)
  {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(connection.Send(CssRequest));
    const std::optional<THttpResponse> response = connection.ReadResponse();
    ASSERT_TRUE(response.has_value()) << "request " << i;
    EXPECT_EQ(response->mStatus, 200);
  }
}

TEST(Shutdown, RequestsUnderWayAreAnsweredAndWaitingConnectionsClose)
{
  TServerProcess server;
  ASSERT_TRUE(server.Start());
  // One connection answered once and now waiting; one halfway through a
  // request's body; one whose headers are half sent.
  TConnection waiting(server.Port());
  ASSERT_TRUE(waiting.Send(CssRequest));
  ASSERT_TRUE(waiting.ReadResponse().has_value());
  TConnection busy(server.Port());
  ASSERT_TRUE(busy.Send("POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\nedtID"));
  TConnection halfHeader(server.Port());
  ASSERT_TRUE(halfHeader.Send("GET /css/app.css HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(100ms);

  server.Signal(SIGTERM);
  EXPECT_TRUE(waiting.WaitForClose(2s)) << "a waiting connection closes at once";
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(busy.Send("=x&y=1"));
  ASSERT_TRUE(halfHeader.Send("st: 127.0.0.1\r\n\r\n"));
  const std::optional<THttpResponse> answer = busy.ReadResponse(false, 5s);
  ASSERT_TRUE(answer.has_value()) << "the request under way got no answer";
  EXPECT_EQ(answer->Header("Connection"), "close");
  const std::optional<THttpResponse> other = halfHeader.ReadResponse(false, 5s);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->mStatus, 200);
  EXPECT_EQ(other->Header("Connection"), "close");

  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
}
