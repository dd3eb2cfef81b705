/*
 * Integration tests for the server's access log, pid file and log settings. Each one runs a real
 * server process configured with port.ini text, talks to it over sockets, then reads the files it
 * left behind. Because workers write lines in batches, most tests first record what each request
 * should log, stop the server (which writes every pending line), and then match log lines by
 * request text rather than by order. The AccessLog fixture allows a single session and logs to
 * access.log in the server's folder. The other tests start their own process to check a stalled
 * pipe log, reopening on SIGUSR1, JSON lines over HTTP and HTTPS, the pid file, and start-up
 * errors.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
std::string ReadText(const fs::path& aPath)
{
  // A file that is missing or unreadable yields an empty string, which WaitForLines counts as zero
  // lines.
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& aText)
{
  std::vector<std::string> lines;
  std::istringstream in(aText);
  // getline splits on '\n' and does not add an empty entry for a final newline, so "a\nb\n" gives
  // two lines and an empty text gives none.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Waits until aFile holds at least aCount lines (the server writes its
// lines within about a second, in batches).
bool WaitForLines(const fs::path& aFile, std::size_t aCount)
{
  // Rereads the whole file every 20 ms, for at most 10 s, and returns false on timeout so the
  // caller's assertion fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Lines(ReadText(aFile)).size() < aCount)
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Makes a self-signed certificate and its key beside the executable.
void MakeCertificate(const fs::path& aFolder)
{
  // The EC P-256 key is written unencrypted (-nodes) so the server can load it without a
  // passphrase. Because stderr is discarded, the assertion message shows the command.
  const std::string command =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=localhost'"
    " -keyout '" + (aFolder / "key.pem").string() + "' -out '" + (aFolder / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What one answer's line must say: its request line, status and body size.
struct TExpectedLine
{
  std::string request;
  int status;
  // The body size the log should report; 0 for a HEAD request.
  std::size_t bytes;
};

// The combined format: addr - user [time] "request" status bytes "referer" "agent".
const std::regex CombinedLine(R"re(^(\S+) - - \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "(.*)" (\d{3}) (\d+) "(.*)" "(.*)"$)re");

// The fixture starts a server per test with the options below and exposes its port through Port().
class AccessLog : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    // One session in all: once a browser holds it, a new one gets 503.
    options.mPortIni += "[LIMITS]\nMaxSessions=1\n[LOG]\nAccess=access.log\n";
    return options;
  }

  fs::path LogFile() const { return mServer->Folder() / "access.log"; }

  // A raw request on a connection of its own; its reply.
  THttpResponse Raw(const std::string& aRequest, bool aHead = false)
  {
    // A fresh connection per raw request, so a refusal that closes its connection cannot affect
    // any other request. If there is no reply, it throws with the first 40 characters of the
    // request.
    TConnection connection(Port());
    EXPECT_TRUE(connection.Send(aRequest));
    std::optional<THttpResponse> response = connection.ReadResponse(aHead);
    if (!response)
      throw std::runtime_error("no reply to " + aRequest.substr(0, 40));
    return *response;
  }
};
} // namespace

TEST_F(AccessLog, EachAnswerAndRefusalGivesOneLineWithItsTrueStatusAndSize)
{
  std::vector<TExpectedLine> expected;
  auto expect = [&expected](const std::string& aRequest, const THttpResponse& aResponse, bool aHead = false) {
    // For HEAD the log must say 0 bytes even though the reply announces a length; for everything
    // else it must match the body actually received.
    expected.push_back({aRequest, aResponse.mStatus, aHead ? 0 : aResponse.mBody.size()});
  };

  THttpClient browser(Port());
  // Start page, start redirect and main page, in this order, give the browser a live session.
  // Every query string in this test differs, so each request line appears exactly once in the log.
  const THttpResponse startPage = browser.Get("/?from=test");
  ASSERT_EQ(startPage.mStatus, 200);
  expect("GET /?from=test HTTP/1.1", startPage);
  const THttpResponse redirect = browser.Get("/$/start?w=1200&h=800");
  ASSERT_EQ(redirect.mStatus, 302);
  expect("GET /$/start?w=1200&h=800 HTTP/1.1", redirect);
  const THttpResponse page = browser.Get("/$/page");
  ASSERT_EQ(page.mStatus, 200);
  ASSERT_GT(page.mBody.size(), 0u);
  expect("GET /$/page HTTP/1.1", page);

  // A posted password and the session cookie are never written.
  const THttpResponse posted = browser.PostForm("/$/page?posted=1", "user=alice&password=hunter2secret");
  // The status is not asserted; whatever it is, the log line must report that same status.
  expect("POST /$/page?posted=1 HTTP/1.1", posted);

  THttpClient anonymous(Port());
  const THttpResponse file = anonymous.Get("/css/app.css?v=1");
  ASSERT_EQ(file.mStatus, 200);
  ASSERT_EQ(file.mBody.size(), fs::file_size(mServer->WwwRoot() / "css/app.css"));
  expect("GET /css/app.css?v=1 HTTP/1.1", file);
  const THttpResponse head = anonymous.Head("/css/app.css?v=head");
  ASSERT_EQ(head.mStatus, 200);
  expect("HEAD /css/app.css?v=head HTTP/1.1", head, true);
  // Sending back the Last-Modified value gets a 304 with an empty body, so the expected size is 0.
  const THttpResponse notModified =
    anonymous.Get("/css/app.css?v=2", {{"If-Modified-Since", file.Header("Last-Modified")}});
  ASSERT_EQ(notModified.mStatus, 304);
  expect("GET /css/app.css?v=2 HTTP/1.1", notModified);
  // Past 1 MiB a file is sent from disk in pieces: the bytes are counted as they go.
  {
    std::ofstream big(mServer->WwwRoot() / "css/big.css", std::ios::binary);
    // 1536 KiB is past the 1 MiB limit, so the file goes out from disk. The stream closes at the
    // end of this block, before the request.
    big << std::string(1536 * 1024, 'b');
  }
  const THttpResponse bigFile = anonymous.Get("/css/big.css?v=big");
  ASSERT_EQ(bigFile.mStatus, 200);
  ASSERT_EQ(bigFile.mBody.size(), 1536u * 1024);
  expect("GET /css/big.css?v=big HTTP/1.1", bigFile);
  const THttpResponse bigHead = anonymous.Head("/css/big.css?v=bighead");
  ASSERT_EQ(bigHead.mStatus, 200);
  expect("HEAD /css/big.css?v=bighead HTTP/1.1", bigHead, true);
  const THttpResponse missing = anonymous.Get("/$/no-such-thing");
  ASSERT_EQ(missing.mStatus, 404);
  expect("GET /$/no-such-thing HTTP/1.1", missing);
  // The one session is taken: a new browser is turned away.
  const THttpResponse busy = anonymous.Get("/?busy=1");
  ASSERT_EQ(busy.mStatus, 503);
  expect("GET /?busy=1 HTTP/1.1", busy);

  // Refusals, before the dispatcher.
  const THttpResponse noHost = Raw("GET /no-host HTTP/1.1\r\n\r\n");
  ASSERT_EQ(noHost.mStatus, 400);
  expect("GET /no-host HTTP/1.1", noHost);
  const THttpResponse tooLarge = Raw("POST /too-large HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n");
  ASSERT_EQ(tooLarge.mStatus, 413);
  expect("POST /too-large HTTP/1.1", tooLarge);
  const THttpResponse headerTooLarge =
    Raw("GET /big-header HTTP/1.1\r\nHost: a\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n");
  ASSERT_EQ(headerTooLarge.mStatus, 431);
  expect("GET /big-header HTTP/1.1", headerTooLarge);
  const THttpResponse unknownMethod = Raw("BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(unknownMethod.mStatus, 501);
  expect("BREW /pot HTTP/1.1", unknownMethod);

  // Stopping hands every worker's lines to the log and writes them.
  ASSERT_TRUE(ExitedCleanly(mServer->Stop()));
  const std::string text = ReadText(LogFile());
  const std::vector<std::string> lines = Lines(text);
  // The 15 expected entries must be the whole log, so an extra line for any request, or a missing
  // one, fails here.
  ASSERT_EQ(lines.size(), expected.size()) << text;
  // Workers write their own batches: lines are matched by request, not by order.
  for (const TExpectedLine& want : expected)
  {
    SCOPED_TRACE(want.request);
    int found = 0;
    for (const std::string& line : lines)
    {
      std::smatch parts;
      // Every line is checked against the combined format, not only the one that matches.
      ASSERT_TRUE(std::regex_match(line, parts, CombinedLine)) << line;
      if (parts[2] != want.request)
        continue;
      ++found;
      // All clients connect over loopback.
      EXPECT_EQ(parts[1], "127.0.0.1");
      EXPECT_EQ(std::stoi(parts[3]), want.status) << line;
      EXPECT_EQ(std::stoul(parts[4]), want.bytes) << line;
    }
    EXPECT_EQ(found, 1) << text;
  }
  EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  // An empty cookie would be found at position 0 by the search below, so this check must hold
  // first for that search to mean anything.
  ASSERT_FALSE(browser.Cookie().empty());
  EXPECT_EQ(text.find(browser.Cookie()), std::string::npos) << text;
}

TEST_F(AccessLog, FieldsAreNginxsWhereARequestIsOddOrLeaves)
{
  struct TCase
  {
    const char* what;
    std::string request;
    std::string logged; // the request line as written, escaped
    int status;
    std::string referer;
    std::string agent;
  };
  const TCase cases[] = {
    // Refused before its request line was read: the line as it came.
    {"a control byte in the target", "GET /a\x01" "b HTTP/1.1\r\nHost: a\r\n\r\n", "GET /a\\x01b HTTP/1.1", 400, "-", "-"},
    {"an escape sequence in the target", "GET /\x1b[2J HTTP/1.1\r\nHost: a\r\n\r\n", "GET /\\x1B[2J HTTP/1.1", 400, "-",
     "-"},
    // Sent empty: "", not "-".
    {"empty Referer and User-Agent",
     "GET /css/app.css?empty HTTP/1.1\r\nHost: a\r\nReferer:\r\nUser-Agent:\r\nConnection: close\r\n\r\n",
     "GET /css/app.css?empty HTTP/1.1", 200, "", ""},
    {"no Referer or User-Agent", "GET /css/app.css?absent HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
     "GET /css/app.css?absent HTTP/1.1", 200, "-", "-"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Raw(c.request).mStatus, c.status);
  }
  // A client that leaves in the middle of its headers gets no answer, and
  // no line: nothing was answered.
  const int left = ConnectFrom("127.0.0.1", Port());
  ASSERT_GE(left, 0);
  const std::string half = "GET /left-mid-header HTTP/1.1\r\nHost: a\r\nUser-Ag";
  ASSERT_EQ(send(left, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  shutdown(left, SHUT_WR);
  char byte;
  EXPECT_EQ(recv(left, &byte, 1, 0), 0) << "an answer to a client that left";
  close(left);

  ASSERT_TRUE(ExitedCleanly(mServer->Stop()));
  const std::string text = ReadText(LogFile());
  // A request that was never answered must leave no line at all.
  EXPECT_EQ(text.find("left-mid-header"), std::string::npos) << text;
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    int found = 0;
    for (const std::string& line : Lines(text))
    {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(line, parts, CombinedLine)) << line;
      if (parts[2] != c.logged)
        continue;
      ++found;
      EXPECT_EQ(std::stoi(parts[3]), c.status) << line;
      EXPECT_EQ(parts[5], c.referer) << line;
      EXPECT_EQ(parts[6], c.agent) << line;
    }
    EXPECT_EQ(found, 1) << text;
  }
}

TEST(AccessLogStuck, ShutdownEndsWithinItsBoundAndTheDropsAreReportedAndCounted)
{
  // The log is a pipe that its reader never reads: the writer sticks in
  // its first write, lines pile up, then are dropped.
  TServerOptions options;
  options.mPortIni += "[LOG]\nAccess=access.log\n";
  TServerProcess server(options);
  const fs::path fifo = server.Folder() / "access.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The test opens the read end itself, without blocking, so the server can open the fifo for
  // writing. Since nothing reads, the pipe fills and the writer blocks.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(server.Start());

  // More than the 8 MiB a log lets wait: long request lines, pipelined.
  const std::string request = "HEAD /css/app.css?" + std::string(8000, 'q') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  TConnection connection(server.Port());
  for (int sent = 0; sent < 1300; sent += 50)
  {
    std::string burst;
    for (int i = 0; i < 50; ++i)
      burst += request;
    ASSERT_TRUE(connection.Send(burst));
    // All 50 replies are read before the next burst, so neither direction's socket buffers fill
    // up.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(connection.ReadResponse(true).has_value()) << "request " << sent + i;
  }
  EXPECT_TRUE(server.WaitForErrorLine("access log failing, lines are dropped: " + fifo.string() +
                                      ": 8 MiB of lines wait for writes that do not complete"));
  THttpClient scraper(server.Port());
  double dropped = 0;
  const std::string series = "quorlane_access_log_lines_dropped_total ";
  const std::string page = scraper.Get("/$/metrics").mBody;
  // Searching for "\n" plus the series name matches only the sample line, not the "# HELP" or "#
  // TYPE" lines. stod then reads the value up to the line end. If the series is absent, dropped
  // stays 0 and the expectation prints the page.
  if (const std::size_t at = page.find("\n" + series); at != std::string::npos)
    dropped = std::stod(page.substr(at + 1 + series.size()));
  EXPECT_GT(dropped, 0) << page;

  // SIGTERM: the requests are done, the grace period is not needed; the
  // writer gets its bounded time, then is left behind.
  const int status = server.Stop();
  // The read end stays open until after Stop, so the writer remains blocked throughout shutdown.
  // Closing it earlier would turn the write into a failure and end the stall.
  close(reader);
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  EXPECT_TRUE(server.WaitForErrorLine("access log left behind at shutdown, its write does not complete: " +
                                      fifo.string() + ": "));
}

TEST_F(AccessLog, Sigusr1AfterAMoveStartsANewFileWithTheNextLines)
{
  THttpClient client(Port());
  ASSERT_EQ(client.Get("/css/app.css?before").mStatus, 200);
  // The first line must be in the file before the rename, so that it moves with it.
  ASSERT_TRUE(WaitForLines(LogFile(), 1));
  const fs::path moved = mServer->Folder() / "access.log.1";
  // After the rename, the server's open descriptor still points to the moved file; only SIGUSR1
  // makes it open the name again.
  fs::rename(LogFile(), moved);
  mServer->Signal(SIGUSR1);
  // The log opens its name again at once: the new file appears.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(LogFile()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(LogFile()));
  ASSERT_EQ(client.Get("/css/app.css?after").mStatus, 200);
  ASSERT_TRUE(WaitForLines(LogFile(), 1));
  EXPECT_TRUE(mServer->CheckAlive()) << "SIGUSR1 must not end the server";
  ASSERT_TRUE(ExitedCleanly(mServer->Stop()));
  const std::vector<std::string> old = Lines(ReadText(moved));
  const std::vector<std::string> fresh = Lines(ReadText(LogFile()));
  // Exactly one line each: "before" only in the moved file and "after" only in the new one.
  ASSERT_EQ(old.size(), 1u);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(old[0].find("\"GET /css/app.css?before HTTP/1.1\" 200"), std::string::npos) << old[0];
  EXPECT_NE(fresh[0].find("\"GET /css/app.css?after HTTP/1.1\" 200"), std::string::npos) << fresh[0];
}

TEST(AccessLogJson, LinesParseOnBothListenersWhateverTheHeaderBytes)
{
  const unsigned short sslPort = TServerProcess::FreePort();
  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(sslPort) + "\n[LOG]\nAccess=logs.json\nFormat=json\n";
  TServerProcess server(options);
  // The certificate must be in the folder before Start, and the HTTPS line is awaited so that the
  // TLS client does not connect before that listener is up.
  MakeCertificate(server.Folder());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForLine("HTTPS Server is active on port: " + std::to_string(sslPort)));

  // Bytes above 126 and a tab pass the parser; other control bytes do not.
  const std::string agent = "bad\xff\xc0\xaf \"quoted\" \\ \t caf\xc3\xa9";
  {
    TConnection plain(server.Port());
    ASSERT_TRUE(plain.Send("GET /css/app.css?plain HTTP/1.1\r\nHost: a\r\nConnection: close\r\nUser-Agent: " + agent +
                           "\r\n\r\n"));
    ASSERT_TRUE(plain.ReadResponse().has_value());
  }
  TConnectOptions tls;
  tls.mTls = true;
  THttpClient secure(sslPort, tls);
  const THttpResponse overTls = secure.Get("/css/app.css?tls", {{"Referer", "https://example.com/"}});
  ASSERT_EQ(overTls.mStatus, 200);
  {
    // Plain HTTP on the HTTPS port is answered, and logged, too.
    TConnection wrongPort(sslPort);
    // Plain HTTP on the HTTPS port gets a 400 with a body, logged under the "https" listener.
    ASSERT_TRUE(wrongPort.Send("GET /plain-on-tls HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::optional<THttpResponse> refused = wrongPort.ReadResponse();
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refused->mStatus, 400);
  }
  ASSERT_TRUE(ExitedCleanly(server.Stop()));

  const std::string text = ReadText(server.Folder() / "logs.json");
  const std::vector<std::string> lines = Lines(text);
  // One line each for the plain, TLS and wrong-port requests.
  ASSERT_EQ(lines.size(), 3u) << text;
  std::map<std::string, nlohmann::json> byRequest;
  for (const std::string& line : lines)
  {
    nlohmann::json value;
    ASSERT_NO_THROW(value = nlohmann::json::parse(line)) << line;
    for (const char* key : {"time", "addr", "listener", "request", "referer", "user_agent"})
      EXPECT_TRUE(value.at(key).is_string()) << key << " in " << line;
    for (const char* key : {"status", "bytes", "duration"})
      EXPECT_TRUE(value.at(key).is_number()) << key << " in " << line;
    EXPECT_EQ(value.at("addr"), "127.0.0.1");
    byRequest[value.at("request").get<std::string>()] = value;
  }
  const nlohmann::json& plain = byRequest.at("GET /css/app.css?plain HTTP/1.1");
  EXPECT_EQ(plain.at("listener"), "http");
  EXPECT_EQ(plain.at("status"), 200);
  EXPECT_EQ(plain.at("user_agent"), "bad\xc3\xbf\xc3\x80\xc2\xaf \"quoted\" \\ \t caf\xc3\xa9");
  const nlohmann::json& secureLine = byRequest.at("GET /css/app.css?tls HTTP/1.1");
  EXPECT_EQ(secureLine.at("listener"), "https");
  EXPECT_EQ(secureLine.at("bytes"), overTls.mBody.size());
  EXPECT_EQ(secureLine.at("referer"), "https://example.com/");
  const nlohmann::json& wrong = byRequest.at("GET /plain-on-tls HTTP/1.1");
  EXPECT_EQ(wrong.at("listener"), "https");
  EXPECT_EQ(wrong.at("status"), 400);
  EXPECT_GT(wrong.at("bytes").get<std::size_t>(), 0u);
}

TEST(PidFile, HoldsTheServersIdWhileItRunsAndGoesWithIt)
{
  TServerOptions options;
  options.mPortIni += "[LOG]\nPidFile=quorlane.pid\n";
  TServerProcess server(options);
  ASSERT_TRUE(server.Start());
  // The server resolves a relative PidFile name against its own folder.
  const fs::path file = server.Folder() / "quorlane.pid"; // a relative name is beside the program
  EXPECT_EQ(ReadText(file), std::to_string(server.Pid()) + "\n");
  ASSERT_TRUE(ExitedCleanly(server.Stop()));
  // The pid file is removed when the server stops cleanly.
  EXPECT_FALSE(fs::exists(file));
}

TEST(AccessLogSettings, ToStandardOutputAndBadValues)
{
  {
    TServerOptions options;
    // "Access=-" sends log lines to standard output.
    options.mPortIni += "[LOG]\nAccess=-\n";
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    THttpClient client(server.Port());
    ASSERT_EQ(client.Get("/css/app.css?stdout").mStatus, 200);
    ASSERT_TRUE(ExitedCleanly(server.Stop()));
    int found = 0;
    for (const std::string& line : server.OutputLines())
      found += line.find("\"GET /css/app.css?stdout HTTP/1.1\" 200") != std::string::npos ? 1 : 0;
    EXPECT_EQ(found, 1);
  }
  const std::pair<std::string, std::string> bad[] = {
    {"[LOG]\nAccess=access.log\nFormat=xml\n", "Error: Invalid Format in port.ini [LOG]: \"xml\" (combined or json)"},
    {"[LOG]\nAccess=no-such-folder/access.log\n",
     "Error: The access log "},
    {"[LOG]\nPidFile=no-such-folder/quorlane.pid\n", "Error: The pid file "},
  };
  // Each bad setting must stop the server from starting. Its message is looked for as the start of
  // an output line, then on the error stream for up to 2 s.
  for (const auto& [ini, message] : bad)
  {
    SCOPED_TRACE(ini);
    TServerOptions options;
    options.mPortIni += ini;
    TServerProcess server(options);
    EXPECT_FALSE(server.Start());
    bool said = false;
    for (const std::string& line : server.OutputLines())
      said = said || line.rfind(message, 0) == 0;
    if (!said)
      said = server.WaitForErrorLine(message, 2s);
    EXPECT_TRUE(said) << message;
    // Stop runs even after a failed start, to clean up the process.
    server.Stop();
  }
}
