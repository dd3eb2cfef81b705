#pragma once

#include "core/Counters.h"

#include <string>

class THttpServer;
class TSessionDirectory;
class TSessionTable;
class TSessionWriter;

// The page of the metrics address ("/$/metrics"), in Prometheus's text
// format 0.0.4 (core/PrometheusText.h). What it shows, all under
// "quorlane_" in base units, plus the process figures under the names
// Prometheus's client libraries give them:
//
//   quorlane_http_requests_total{listener,code}   answers written ("http" or "https"; "1xx".."5xx")
//   quorlane_http_request_duration_seconds        histogram, from a request's first byte to its answer written
//   quorlane_http_sent_bytes_total{listener}      heads and bodies written
//   quorlane_http_unavailable_total{cause}        503s: session_limit, session_busy, file_system, session_store
//   quorlane_open_connections                     connections admitted and not yet closed
//   quorlane_connections_refused_total{reason}    total_limit, address_limit, wait_expired
//   quorlane_tls_handshakes_total{result}         completed, failed
//   quorlane_live_sessions                        sessions in the table
//   quorlane_sessions_started_total{kind}         new, restored (from the session store)
//   quorlane_sessions_ended_total{reason}         logout, not_found, expiry, eviction, shutdown, restore_failed, moved
//   quorlane_access_log_lines_written_total       with an access log only
//   quorlane_access_log_lines_dropped_total       with an access log only: its lines lost (TAccessLog)
//   quorlane_session_store_up                     with a session store only: 0 during an outage
//   quorlane_session_store_outages_total          with a session store only
//   quorlane_session_store_write_failures_total   with a session store only
//   quorlane_session_takeovers_total{result}      with a session store only: taken, failed
//   quorlane_session_handovers_total              with a session store only
//   process_resident_memory_bytes, process_virtual_memory_bytes, process_cpu_seconds_total,
//   process_open_fds, process_max_fds, process_start_time_seconds
//
// Counters, not prometheus-cpp. The serving threads count in per-worker
// blocks (core/Counters.h): a plain add on a cache line only that worker
// writes, four per answer, summed when the page is asked for. Debian's
// prometheus-cpp (1.0, core) would put every worker on the same objects:
// Counter::Increment is a compare-and-swap loop on one std::atomic<double>
// (Gauge::Change), and Histogram::Observe does a linear search of the
// bounds and then two such loops, on the sum and on the bucket; each
// answer's four counts would bounce their cache lines between the cores
// and retry under load (two threads counting answers at once on 2 cores:
// about 150 ns an answer each that way, about 10 ns with the blocks here).
// Its registry and families (a mutex per family to
// find a labelled child) and its serializer (a vector of MetricFamily
// structures per scrape) are more than a page of fixed names needs. The
// writer here is some 150 lines, and the reference parser checks its output
// in the tests.
//
// Cost of a scrape: the sum of the blocks (workers x ~45 values), a few
// locked reads of the connection set, the live-session count (a number the
// table keeps, never a walk of it), and /proc/self/stat and /proc/self/fd
// (one entry per open descriptor). Any thread.
// With a session store, aWriter and aDirectory add its families.
std::string MetricsPage(const THttpServer& aServer, const TSessionTable& aSessions,
                        const TSessionWriter* aWriter = nullptr, const TSessionDirectory* aDirectory = nullptr);

// What the process uses, as the metrics page shows it.
struct TProcessFigures
{
  double residentBytes = 0;
  double virtualBytes = 0;
  double cpuSeconds = 0;        // user and system
  double openDescriptors = 0;
  double maxDescriptors = 0;    // the soft limit
  double startTimeSeconds = 0;  // since the Unix epoch
};
// Read from /proc; a figure that cannot be read is 0.
TProcessFigures ReadProcessFigures();
