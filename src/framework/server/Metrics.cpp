#include "server/Metrics.h"

#include "core/PrometheusText.h"
#include "server/HttpServer.h"
#include "session/SessionDirectory.h"
#include "session/SessionTable.h"
#include "session/SessionWriter.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

namespace
{
constexpr std::array<std::string_view, TCounterIndex::Listeners> ListenerNames = {"http", "https"};
constexpr std::array<std::string_view, TCounterIndex::StatusClasses> ClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<std::string_view, SessionEndCount> EndNames = {
    "logout", "not_found", "expiry", "eviction", "shutdown", "restore_failed", "moved"};
constexpr std::array<std::string_view, BusyCauseCount> BusyNames = {"session_limit", "session_busy", "file_system",
                                                                   "session_store"};
constexpr std::array<std::string_view, 3> RefusalNames = {"total_limit", "address_limit", "wait_expired"};

// The boot time in seconds since the epoch ("btime" of /proc/stat); 0 if unknown.
double BootTime()
{
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key)
  {
    if (key == "btime")
    {
      stat >> value;
      return value;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

void WriteProcess(TPrometheusText& aText)
{
  const TProcessFigures figures = ReadProcessFigures();
  aText.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  aText.Sample("process_resident_memory_bytes", {}, figures.residentBytes);
  aText.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  aText.Sample("process_virtual_memory_bytes", {}, figures.virtualBytes);
  aText.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  aText.Sample("process_cpu_seconds_total", {}, figures.cpuSeconds);
  aText.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  aText.Sample("process_open_fds", {}, figures.openDescriptors);
  aText.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  aText.Sample("process_max_fds", {}, figures.maxDescriptors);
  aText.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  aText.Sample("process_start_time_seconds", {}, figures.startTimeSeconds);
}
} // namespace

TProcessFigures ReadProcessFigures()
{
  TProcessFigures figures;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The fields after the command name, which is in parentheses and may hold
  // spaces or parentheses itself: the last ")" ends it.
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(')');
  if (end != std::string::npos && ticks > 0)
  {
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    // Field 3 (the state) is the first here; utime and stime are 14 and 15,
    // starttime 22, vsize 23, rss 24.
    for (int number = 3; number <= 24 && fields >> field; ++number)
    {
      const double value = std::strtod(field.c_str(), nullptr);
      if (number == 14 || number == 15)
        figures.cpuSeconds += value / ticks;
      else if (number == 22)
      {
        static const double bootTime = BootTime();
        figures.startTimeSeconds = bootTime + value / ticks;
      }
      else if (number == 23)
        figures.virtualBytes = value;
      else if (number == 24)
        figures.residentBytes = value * pageSize;
    }
  }
  std::error_code error;
  std::size_t descriptors = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), last; !error && it != last; it.increment(error))
    ++descriptors;
  // The listing's own descriptor is not the server's.
  if (!error && descriptors > 0)
    figures.openDescriptors = static_cast<double>(descriptors - 1);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    figures.maxDescriptors = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(limit.rlim_cur);
  return figures;
}

std::string MetricsPage(const THttpServer& aServer, const TSessionTable& aSessions, const TSessionWriter* aWriter,
                        const TSessionDirectory* aDirectory)
{
  using I = TCounterIndex;
  const TCounterValues counts = aServer.Counters().Sum();
  TPrometheusText text;

  text.Family("quorlane_http_requests_total", "counter", "Answers written, by listener and status class.");
  for (std::size_t listener = 0; listener < I::Listeners; ++listener)
    for (std::size_t code = 0; code < I::StatusClasses; ++code)
      text.Sample("quorlane_http_requests_total", {{"listener", ListenerNames[listener]}, {"code", ClassNames[code]}},
                  counts[I::Answers + listener * I::StatusClasses + code]);

  std::array<double, DurationBoundsNanos.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i)
    bounds[i] = static_cast<double>(DurationBoundsNanos[i]) / 1e9;
  text.Family("quorlane_http_request_duration_seconds", "histogram",
              "Time from a request's first byte to its answer written, in seconds.");
  text.Histogram("quorlane_http_request_duration_seconds", {}, bounds,
                 std::span(counts).subspan(I::Durations, I::DurationBuckets),
                 static_cast<double>(counts[I::DurationNanos]) / 1e9);

  text.Family("quorlane_http_sent_bytes_total", "counter", "Bytes of answers written (heads and bodies), by listener.");
  for (std::size_t listener = 0; listener < I::Listeners; ++listener)
    text.Sample("quorlane_http_sent_bytes_total", {{"listener", ListenerNames[listener]}}, counts[I::BytesSent + listener]);

  text.Family("quorlane_http_unavailable_total", "counter", "Answers with status 503, by cause.");
  for (std::size_t cause = 0; cause < BusyCauseCount; ++cause)
    text.Sample("quorlane_http_unavailable_total", {{"cause", BusyNames[cause]}}, counts[I::Busy + cause]);

  text.Family("quorlane_open_connections", "gauge", "Connections admitted and not yet closed.");
  text.Sample("quorlane_open_connections", {}, static_cast<std::uint64_t>(aServer.ConnectionCount()));

  const TConnectionSet::TRefusals refusals = aServer.RefusalTotals();
  text.Family("quorlane_connections_refused_total", "counter", "Connections refused at a connection limit, by reason.");
  for (std::size_t reason = 0; reason < refusals.size(); ++reason)
    text.Sample("quorlane_connections_refused_total", {{"reason", RefusalNames[reason]}},
                static_cast<std::uint64_t>(refusals[reason]));

  text.Family("quorlane_tls_handshakes_total", "counter", "TLS handshakes on the HTTPS listener, by result.");
  text.Sample("quorlane_tls_handshakes_total", {{"result", "completed"}}, counts[I::HandshakesCompleted]);
  text.Sample("quorlane_tls_handshakes_total", {{"result", "failed"}}, counts[I::HandshakesFailed]);

  text.Family("quorlane_live_sessions", "gauge", "Sessions alive now.");
  text.Sample("quorlane_live_sessions", {}, static_cast<std::uint64_t>(aSessions.Count()));

  text.Family("quorlane_sessions_started_total", "counter",
              "Sessions started: new ones, and ones restored from the session store.");
  text.Sample("quorlane_sessions_started_total", {{"kind", "new"}}, counts[I::SessionsStarted]);
  text.Sample("quorlane_sessions_started_total", {{"kind", "restored"}}, counts[I::SessionsRestored]);

  text.Family("quorlane_sessions_ended_total", "counter", "Sessions ended, by reason.");
  for (std::size_t reason = 0; reason < SessionEndCount; ++reason)
    text.Sample("quorlane_sessions_ended_total", {{"reason", EndNames[reason]}}, counts[I::SessionsEnded + reason]);

  if (const TAccessLog* log = aServer.AccessLog())
  {
    text.Family("quorlane_access_log_lines_written_total", "counter", "Access-log lines written.");
    text.Sample("quorlane_access_log_lines_written_total", {}, log->LinesWritten());
    text.Family("quorlane_access_log_lines_dropped_total", "counter",
                "Access-log lines dropped: the file failed, or took no writes while too many waited.");
    text.Sample("quorlane_access_log_lines_dropped_total", {}, log->LinesDropped());
  }

  if (aWriter && aDirectory)
  {
    text.Family("quorlane_session_store_up", "gauge",
                "1 while the session store answers reads and writes, 0 during an outage.");
    text.Sample("quorlane_session_store_up", {}, std::uint64_t{aWriter->Failing() ? 0u : 1u});
    text.Family("quorlane_session_store_outages_total", "counter",
                "Outages of the session store: from a first failure to the moment everything works again.");
    text.Sample("quorlane_session_store_outages_total", {}, aWriter->Outages());
    text.Family("quorlane_session_store_write_failures_total", "counter", "Writes of sessions the store refused.");
    text.Sample("quorlane_session_store_write_failures_total", {}, aWriter->WritesFailed());
    text.Family("quorlane_session_takeovers_total", "counter",
                "Sessions brought here from another instance through the store (taken), and requests for one "
                "that could not be (failed: 503).");
    text.Sample("quorlane_session_takeovers_total", {{"result", "taken"}}, aDirectory->TakeOvers());
    text.Sample("quorlane_session_takeovers_total", {{"result", "failed"}}, aDirectory->TakeOverFailures());
    text.Family("quorlane_session_handovers_total", "counter",
                "Sessions this instance handed to another that asked for them, with their latest state.");
    text.Sample("quorlane_session_handovers_total", {}, aWriter->HandOvers());
    if (const std::string master = aWriter->Store().Master(); !master.empty())
    {
      text.Family("quorlane_session_store_master_info", "gauge",
                  "The session store's master, as last connected to: a Redis that sentinels name can change.");
      text.Sample("quorlane_session_store_master_info", {{"address", master}}, std::uint64_t{1});
    }
    text.Family("quorlane_session_store_failovers_total", "counter",
                "Masters of the session store that sentinels named in place of the one before.");
    text.Sample("quorlane_session_store_failovers_total", {}, aWriter->Store().MasterChanges());
  }

  WriteProcess(text);
  return text.Take();
}
