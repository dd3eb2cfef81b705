#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// The limit report comes once its interval is over, however many signals
// arrive meanwhile: SIGHUP more often than the interval must not put it off.
TEST(ReportSchedule, ComesOnTimeWhileSignalsKeepArriving)
{
  TServerOptions options;
  options.mPortIni += "[LIMITS]\nMaxConnectionsPerAddress=1\n";
  options.mTuningIni = "[REPORTS]\nIntervalMs=2000\n";
  TServerProcess server(options);
  ASSERT_TRUE(server.Start());

  std::atomic<bool> stop{false};
  std::thread hangUps([&] {
    while (!stop)
    {
      server.Signal(SIGHUP);
      std::this_thread::sleep_for(500ms);
    }
  });
  // One connection busy with a request whose body the server waits for (its
  // go-ahead proves that the server has read the head), so that the next one
  // from the same address is refused rather than make room.
  TConnection busy(server.Port());
  ASSERT_TRUE(busy.Send("POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
                        "Expect: 100-continue\r\n\r\n"));
  const std::optional<THttpResponse> goAhead = busy.ReadResponse();
  ASSERT_TRUE(goAhead.has_value());
  ASSERT_EQ(goAhead->mStatus, 100);
  // Refused: closed without an answer.
  TConnection newcomer(server.Port());
  newcomer.Send("GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_FALSE(newcomer.ReadResponse(false, 5s).has_value()) << "the newcomer was let in";
  // A generous bound: the report is due within one interval of the refusal.
  EXPECT_TRUE(server.WaitForErrorLine("connection(s) refused in the last 2 s", 15s));
  stop = true;
  hangUps.join();
  busy.Close(); // nothing under way for the stop to wait on
  EXPECT_TRUE(server.CheckAlive()) << "SIGHUP never ends the server";
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
}
