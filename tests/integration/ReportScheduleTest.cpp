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
  // One connection busy with a half-sent request, so that the next one from
  // the same address is refused rather than make room.
  TConnection busy(server.Port());
  ASSERT_TRUE(busy.Send("GET /css/app.css HTTP/1.1\r\n"));
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt)
  {
    TConnection newcomer(server.Port());
    refused = newcomer.WaitForClose(5s);
  }
  EXPECT_TRUE(refused);
  // A generous bound: the report is due within one interval of the refusal.
  EXPECT_TRUE(server.WaitForErrorLine("connection(s) refused in the last 2 s", 15s));
  stop = true;
  hangUps.join();
  busy.Close(); // nothing under way for the stop to wait on
  EXPECT_TRUE(server.CheckAlive()) << "SIGHUP never ends the server";
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
}
