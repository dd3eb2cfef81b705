#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"
#include "support/RedisProcess.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// Parses a metrics page with the reference parser (Debian's
// python3-prometheus-client) and prints each sample as
// "name{label=value,...}<TAB>value", labels sorted. Also checks what the
// parser lets pass: every family has its help and type, names follow the
// naming rules, counters end in _total, and each histogram's buckets rise
// to a +Inf bucket equal to its count. Prints "FAULT ..." and exits 1 on a
// fault, and the parser's own exception on a page it cannot read.
constexpr const char* ParseScript = R"(
import re, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding='utf-8').read()
faults = []
name_rule = re.compile(r'^[a-zA-Z_:][a-zA-Z0-9_:]*$')
for family in text_string_to_metric_families(text):
    if not family.documentation or family.type == 'unknown':
        faults.append('no help or type: ' + family.name)
    if family.type == 'counter' and not ('# TYPE ' + family.name + '_total counter') in text:
        faults.append('counter not named _total: ' + family.name)
    buckets = {}
    for sample in family.samples:
        if not name_rule.match(sample.name):
            faults.append('bad name: ' + sample.name)
        labels = ','.join(k + '=' + v for k, v in sorted(sample.labels.items()))
        print(sample.name + '{' + labels + '}\t' + repr(float(sample.value)))
        if sample.name.endswith('_bucket'):
            rest = ','.join(k + '=' + v for k, v in sorted(sample.labels.items()) if k != 'le')
            buckets.setdefault(rest, []).append((float(sample.labels['le']), sample.value))
    for rest, series in buckets.items():
        counts = [v for le, v in sorted(series)]
        if counts != sorted(counts) or sorted(series)[-1][0] != float('inf'):
            faults.append('buckets not cumulative to +Inf: ' + family.name)
        count = [s.value for s in family.samples if s.name == family.name + '_count']
        if count != [counts[-1]]:
            faults.append('+Inf bucket is not the count: ' + family.name)
for fault in faults:
    print('FAULT ' + fault)
sys.exit(1 if faults else 0)
)";

using TSamples = std::map<std::string, double>;

// Debian's Python, where python3-prometheus-client installs; another
// python3 first on the PATH may not have it.
std::string Python()
{
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The page's samples, as the reference parser read them. Fails the test
// when the parser refuses the page or finds a fault.
TSamples Parse(const std::string& aPage, const fs::path& aFolder)
{
  const fs::path page = aFolder / "metrics.txt";
  const fs::path script = aFolder / "parse_metrics.py";
  std::ofstream(page, std::ios::binary) << aPage;
  std::ofstream(script) << ParseScript;
  const std::string command = Python() + " " + script.string() + " " + page.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
  {
    ADD_FAILURE() << "could not run " << command;
    return {};
  }
  std::string output;
  char chunk[4096];
  while (const std::size_t read = fread(chunk, 1, sizeof chunk, pipe))
    output.append(chunk, read);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parser refused the page:\n"
                                                              << output << "\n--- page:\n"
                                                              << aPage;
  TSamples samples;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (const std::size_t tab = line.find('\t'); tab != std::string::npos)
      samples[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
  return samples;
}

// The value of one series as the server writes it ("name{label=\"v\"}"),
// read without the parser, to wait for a count; -1 when absent.
double Value(const std::string& aPage, const std::string& aSeries)
{
  const std::string start = aSeries + " ";
  for (std::size_t at = 0; at < aPage.size();)
  {
    const std::size_t end = std::min(aPage.find('\n', at), aPage.size());
    if (aPage.compare(at, start.size(), start) == 0)
      return std::stod(aPage.substr(at + start.size(), end - at - start.size()));
    at = end + 1;
  }
  return -1;
}

std::string Page(unsigned short aPort)
{
  const THttpResponse page = THttpClient(aPort).Get("/$/metrics");
  EXPECT_EQ(page.mStatus, 200);
  return page.mBody;
}

// An answer is counted once its write has completed, which may be just after
// its client has read it: scrapes until aReady holds (at most 10 s), and
// returns that page, or the last one.
std::string PageWhen(unsigned short aPort, const std::function<bool(const std::string&)>& aReady)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string page = Page(aPort);
  while (!aReady(page) && std::chrono::steady_clock::now() < deadline)
    page = Page(aPort);
  return page;
}

class Metrics : public TServerTest
{
protected:
  std::string Page() { return ::Page(Port()); }
  TSamples Scrape() { return Parse(Page(), mServer->Folder()); }
};

const std::string Http2xx = "quorlane_http_requests_total{listener=\"http\",code=\"2xx\"}";
const std::string Http3xx = "quorlane_http_requests_total{listener=\"http\",code=\"3xx\"}";
const std::string Http4xx = "quorlane_http_requests_total{listener=\"http\",code=\"4xx\"}";
} // namespace

TEST_F(Metrics, PageParsesAndItsCountersMoveWithTheRequests)
{
  const std::string first = Page();
  const TSamples before = Parse(first, mServer->Folder());
  ASSERT_FALSE(before.empty());

  constexpr int Requests = 25;
  THttpClient client(Port());
  for (int i = 0; i < Requests; ++i)
    ASSERT_EQ(client.Get("/$/health").mStatus, 200);
  ASSERT_EQ(client.Get("/$/no-such-address").mStatus, 404);
  THttpClient browser(Port());
  browser.StartSession(); // a new session (200), then its start address (302)

  TSamples after = Parse(PageWhen(Port(), [&](const std::string& aPage) {
                           return Value(aPage, Http2xx) >= Value(first, Http2xx) + Requests + 1 &&
                                  Value(aPage, Http3xx) >= Value(first, Http3xx) + 1 &&
                                  Value(aPage, Http4xx) >= Value(first, Http4xx) + 1;
                         }),
                         mServer->Folder());
  auto rise = [&](const std::string& aKey) {
    EXPECT_TRUE(after.count(aKey)) << "no sample " << aKey;
    return after[aKey] - before.at(aKey);
  };
  EXPECT_GE(rise("quorlane_http_requests_total{code=2xx,listener=http}"), Requests + 1);
  EXPECT_GE(rise("quorlane_http_requests_total{code=3xx,listener=http}"), 1);
  EXPECT_GE(rise("quorlane_http_requests_total{code=4xx,listener=http}"), 1);
  EXPECT_EQ(rise("quorlane_http_requests_total{code=2xx,listener=https}"), 0);
  EXPECT_GE(rise("quorlane_http_request_duration_seconds_count{}"), Requests + 3);
  EXPECT_GT(rise("quorlane_http_request_duration_seconds_sum{}"), 0);
  EXPECT_GE(rise("quorlane_http_sent_bytes_total{listener=http}"), Requests * std::string("OK\n").size());
  EXPECT_EQ(rise("quorlane_sessions_started_total{kind=new}"), 1);
  EXPECT_EQ(after["quorlane_live_sessions{}"], 1);
  EXPECT_GE(after["quorlane_open_connections{}"], 1) << "the scrape's own";
  EXPECT_EQ(rise("quorlane_sessions_ended_total{reason=logout}"), 0);

  // The application's not-found page ends the session, counted as such.
  EXPECT_EQ(browser.Get("/no-such-page").mStatus, 200);
  after = Scrape();
  EXPECT_EQ(rise("quorlane_sessions_ended_total{reason=not_found}"), 1);
  EXPECT_EQ(after["quorlane_live_sessions{}"], 0);

  EXPECT_GT(after["process_resident_memory_bytes{}"], 0);
  EXPECT_GT(after["process_open_fds{}"], 0);
  EXPECT_GT(after["process_max_fds{}"], 0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(after["process_start_time_seconds{}"], now + 1);
  EXPECT_GT(after["process_start_time_seconds{}"], now - 600) << "the server started within this test";
}

TEST_F(Metrics, AnswersOnlyTheClientsTheStatusAddressAnswers)
{
  THttpClient local(Port());
  const THttpResponse page = local.Get("/$/metrics", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page.mStatus, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(page.HasHeader("Content-Encoding")) << "never the same twice: not worth the compression cache";
  EXPECT_FALSE(page.HasHeader("Set-Cookie"));
  EXPECT_EQ(local.Head("/$/metrics").mStatus, 200);

  // Through a balancer on this machine, a request comes from a loopback
  // address on behalf of anyone; the header says so even empty (a proxy
  // passes on a client's empty one).
  for (const char* address : {"/$/status", "/$/metrics"})
    for (const char* header : {"X-Forwarded-For", "Forwarded"})
      for (const char* value : {"203.0.113.7", ""})
        EXPECT_EQ(local.Get(address, {{header, value}}).mStatus, 403) << address << " " << header << ": " << value;

  const std::string outside = OwnOutsideAddress();
  if (outside.empty())
    GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8 to ask from";
  THttpClient stranger(Port(), From(outside));
  EXPECT_EQ(stranger.Get("/$/status").mStatus, 403);
  EXPECT_EQ(stranger.Get("/$/metrics").mStatus, 403);
}

TEST(MetricsWithAnAccessLog, CountLinesWrittenAndDropped)
{
  TServerOptions options;
  options.mPortIni += "[LOG]\nAccess=access.log\n";
  TServerProcess server(options);
  ASSERT_TRUE(server.Start());
  const std::string written = "quorlane_access_log_lines_written_total";
  // The metrics page's own answer gets a line too: the first scrape's line
  // is written within about a second.
  const std::string page =
    PageWhen(server.Port(), [&](const std::string& aPage) { return Value(aPage, written) >= 1; });
  const TSamples samples = Parse(page, server.Folder());
  ASSERT_EQ(samples.count(written + "{}"), 1u) << page;
  ASSERT_EQ(samples.count("quorlane_access_log_lines_dropped_total{}"), 1u) << page;
  EXPECT_GE(samples.at(written + "{}"), 1.0);
  EXPECT_EQ(samples.at("quorlane_access_log_lines_dropped_total{}"), 0.0);
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
}

TEST(MetricsOverHttps, CountsHandshakesAndAnswersOfTheHttpsListener)
{
  const unsigned short sslPort = TServerProcess::FreePort();
  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(sslPort) + "\n";
  TServerProcess server(options);
  const std::string certificate = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                  " -subj '/CN=metrics' -keyout '" + (server.Folder() / "key.pem").string() +
                                  "' -out '" + (server.Folder() / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(certificate.c_str()), 0) << certificate;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("HTTPS Server is active on port: " + std::to_string(sslPort)));

  TConnectOptions tls;
  tls.mTls = true;
  TConnection secure(sslPort, tls);
  ASSERT_TRUE(secure.IsOpen());
  ASSERT_TRUE(secure.Send("GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::optional<THttpResponse> health = secure.ReadResponse();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->mStatus, 200);
  // A handshake record the server cannot read: a failed handshake.
  TConnection garbled(sslPort);
  ASSERT_TRUE(garbled.Send(std::string("\x16\x03\x01\x00\x05hello", 10)));
  EXPECT_TRUE(garbled.WaitForClose());
  // Plain HTTP to the HTTPS port: a 400 of the HTTPS listener, no handshake.
  TConnection plain(sslPort);
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::optional<THttpResponse> refused = plain.ReadResponse();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->mStatus, 400);

  const std::string completed = "quorlane_tls_handshakes_total{result=\"completed\"}";
  const std::string failed = "quorlane_tls_handshakes_total{result=\"failed\"}";
  const std::string https2xx = "quorlane_http_requests_total{listener=\"https\",code=\"2xx\"}";
  const std::string https4xx = "quorlane_http_requests_total{listener=\"https\",code=\"4xx\"}";
  const std::string page = PageWhen(server.Port(), [&](const std::string& aPage) {
    return Value(aPage, completed) >= 1 && Value(aPage, failed) >= 1 && Value(aPage, https2xx) >= 1 &&
           Value(aPage, https4xx) >= 1;
  });
  const TSamples samples = Parse(page, server.Folder());
  EXPECT_EQ(samples.at("quorlane_tls_handshakes_total{result=completed}"), 1);
  EXPECT_EQ(samples.at("quorlane_tls_handshakes_total{result=failed}"), 1);
  EXPECT_EQ(samples.at("quorlane_http_requests_total{code=2xx,listener=https}"), 1);
  EXPECT_EQ(samples.at("quorlane_http_requests_total{code=4xx,listener=https}"), 1);
  EXPECT_GT(samples.at("quorlane_http_sent_bytes_total{listener=https}"), 0);
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
}

TEST(MetricsWithARedisStore, TellTheStoresStateAndTheSessionsThatMove)
{
  if (!TRedisProcess::Installed())
    GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
  TRedisProcess redis;
  ASSERT_TRUE(redis.Start());
  const auto options = [&](const char* aRoute) {
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=0\n[SESSIONS]\nStore=" + redis.Url() + "\n[CLUSTER]\nRoute=" + aRoute + "\n";
    options.mTuningIni = "[SESSIONS]\nWriteIntervalMs=50\n[REPORTS]\nIntervalMs=200\n";
    return options;
  };
  TServerProcess a(options("a"));
  TServerProcess b(options("b"));
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const std::string up = "quorlane_session_store_up";
  const std::string taken = "quorlane_session_takeovers_total{result=\"taken\"}";
  const std::string failed = "quorlane_session_takeovers_total{result=\"failed\"}";
  const std::string handedOver = "quorlane_session_handovers_total";
  const std::string storeBusy = "quorlane_http_unavailable_total{cause=\"session_store\"}";

  // A session of a's, moved to b: a hands it over, b takes it.
  THttpClient browser(a.Port());
  browser.StartSession();
  ASSERT_EQ(browser.PostForm("/page/TLogin", "edtID=moving&edtPwd=x").mStatus, 200);
  const std::string cookie = browser.Cookie();
  {
    THttpClient atB(b.Port());
    atB.SetCookie(cookie);
    ASSERT_EQ(atB.Get("/$/page").mStatus, 200);
  }
  std::string pageB = PageWhen(b.Port(), [&](const std::string& aPage) { return Value(aPage, taken) == 1; });
  // As the reference parser reads the page (its labels unquoted).
  const TSamples samplesB = Parse(pageB, b.Folder());
  const auto sample = [&](const std::string& aName) {
    const auto it = samplesB.find(aName);
    EXPECT_NE(it, samplesB.end()) << aName << " is not on the page:\n" << pageB;
    return it != samplesB.end() ? it->second : -1.0;
  };
  EXPECT_EQ(sample(up + "{}"), 1.0);
  EXPECT_EQ(sample("quorlane_session_takeovers_total{result=taken}"), 1.0);
  EXPECT_EQ(sample("quorlane_session_takeovers_total{result=failed}"), 0.0);
  EXPECT_EQ(sample("quorlane_session_store_outages_total{}"), 0.0);
  EXPECT_EQ(sample("quorlane_session_store_write_failures_total{}"), 0.0);
  EXPECT_EQ(sample("quorlane_session_handovers_total{}"), 0.0);
  const std::string pageA = PageWhen(a.Port(), [&](const std::string& aPage) { return Value(aPage, handedOver) == 1; });
  EXPECT_EQ(Value(pageA, handedOver), 1) << pageA;

  // Redis lost: the store is down, and a session that cannot be brought
  // over is a 503, counted as the store's.
  redis.Kill();
  pageB = PageWhen(b.Port(), [&](const std::string& aPage) { return Value(aPage, up) == 0; });
  EXPECT_EQ(Value(pageB, up), 0) << pageB;
  {
    THttpClient atA(a.Port());
    atA.SetCookie(cookie);
    const THttpResponse busy = atA.Get("/$/page");
    EXPECT_EQ(busy.mStatus, 503);
  }
  const std::string downA = PageWhen(a.Port(), [&](const std::string& aPage) { return Value(aPage, failed) >= 1; });
  EXPECT_GE(Value(downA, failed), 1) << downA;
  EXPECT_GE(Value(downA, storeBusy), 1) << downA;
  EXPECT_GE(Value(downA, "quorlane_session_store_outages_total"), 1) << downA;

  // Back: up again, the outage over.
  ASSERT_TRUE(redis.Start());
  pageB = PageWhen(b.Port(), [&](const std::string& aPage) { return Value(aPage, up) == 1; });
  EXPECT_EQ(Value(pageB, up), 1) << pageB;
  EXPECT_TRUE(ExitedCleanly(a.Stop()));
  EXPECT_TRUE(ExitedCleanly(b.Stop()));
}
