#include "server/AccessLog.h"

#include "controller/PortIni.h"
#include "core/ErrorLog.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace
{
std::string Combined(std::string_view aText)
{
  std::string out;
  AppendNginxEscaped(out, aText);
  return out;
}

std::string Json(std::string_view aText)
{
  std::string out;
  AppendJsonEscaped(out, aText);
  return out;
}

std::string ReadText(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t LineCount(const std::string& aText)
{
  return static_cast<std::size_t>(std::count(aText.begin(), aText.end(), '\n'));
}

// A folder of its own under the system's temporary folder, removed after.
class TScratch
{
public:
  TScratch()
  {
    std::string name = (fs::temp_directory_path() / "quorlane-accesslog-XXXXXX").string();
    if (!mkdtemp(name.data()))
      throw std::runtime_error("mkdtemp failed");
    mFolder = name;
  }
  ~TScratch()
  {
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }
  const fs::path& Folder() const { return mFolder; }

private:
  fs::path mFolder;
};

TAccessLogSettings FileSettings(const fs::path& aFile, TAccessLogFormat aFormat = TAccessLogFormat::Combined)
{
  TAccessLogSettings settings;
  settings.enabled = true;
  settings.file = aFile;
  settings.format = aFormat;
  return settings;
}

// Sets TZ for one test and puts it back.
class TTimeZone
{
public:
  explicit TTimeZone(const char* aZone)
  {
    if (const char* old = std::getenv("TZ"))
      mOld = old;
    setenv("TZ", aZone, 1);
    tzset();
  }
  ~TTimeZone()
  {
    if (mOld)
      setenv("TZ", mOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> mOld;
};
} // namespace

TEST(AccessLogFormat, CombinedEscapesAsNginxDoes)
{
  const std::pair<std::string, std::string> cases[] = {
    {"/plain?a=1&b=2", "/plain?a=1&b=2"},
    {"say \"hi\"", "say \\x22hi\\x22"},
    {"back\\slash", "back\\x5Cslash"},
    {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
    {std::string("nul\0", 4), "nul\\x00"},
    {"\x1f", "\\x1F"},
    {" ~", " ~"},                            // the printable edges stay
    {"\x7f", "\\x7F"},                       // 127: the first byte above 126
    {"caf\xc3\xa9", "caf\\xC3\\xA9"},        // valid UTF-8 too: a line is ASCII
    {"\x80\xff", "\\x80\\xFF"},
    {"\\x22", "\\x5Cx22"},                   // a written-out escape is not taken for one made here
  };
  for (const auto& [text, escaped] : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(Combined(text), escaped);
  }
}

TEST(AccessLogFormat, CombinedLineHasNginxsFieldsInOrder)
{
  TAccessRecord record;
  record.address = "192.0.2.7";
  record.method = "GET";
  record.target = "/page/main?q=\"x\"";
  record.version = 10;
  record.status = 404;
  record.bodyBytes = 1234;
  record.userAgent = "Mozilla/5.0 (X11)";
  std::string line;
  AppendCombinedLine(line, record, "13/Dec/2026:13:05:44 +0000");
  EXPECT_EQ(line, "192.0.2.7 - - [13/Dec/2026:13:05:44 +0000] \"GET /page/main?q=\\x22x\\x22 HTTP/1.0\" 404 1234 "
                  "\"-\" \"Mozilla/5.0 (X11)\"\n");

  // Refused before a request line was read, from an unknown address.
  TAccessRecord bare;
  bare.status = 400;
  line.clear();
  AppendCombinedLine(line, bare, "T");
  EXPECT_EQ(line, "- - - [T] \"-\" 400 0 \"-\" \"-\"\n");

  // Bytes that were no request at all, written as they came, escaped.
  TAccessRecord raw;
  raw.address = "10.0.0.1";
  raw.rawLine = "\x16\x03 junk\"";
  raw.status = 400;
  raw.bodyBytes = 10;
  line.clear();
  AppendCombinedLine(line, raw, "T");
  EXPECT_EQ(line, "10.0.0.1 - - [T] \"\\x16\\x03 junk\\x22\" 400 10 \"-\" \"-\"\n");

  // Headers sent empty are "", headers not sent "-", as nginx has them.
  TAccessRecord empty;
  empty.method = "GET";
  empty.target = "/";
  empty.status = 200;
  empty.referer = "";
  empty.userAgent = "";
  line.clear();
  AppendCombinedLine(line, empty, "T");
  EXPECT_EQ(line, "- - - [T] \"GET / HTTP/1.1\" 200 0 \"\" \"\"\n");
  empty.referer.reset();
  line.clear();
  AppendCombinedLine(line, empty, "T");
  EXPECT_EQ(line, "- - - [T] \"GET / HTTP/1.1\" 200 0 \"-\" \"\"\n");
}

TEST(AccessLogFormat, JsonEscapesToTextThatAlwaysParses)
{
  struct TCase
  {
    std::string text;
    std::string escaped;
    std::string parsed; // what a JSON reader makes of it, as UTF-8
  };
  const TCase cases[] = {
    {"plain", "plain", "plain"},
    {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"back\\slash", "back\\\\slash", "back\\slash"},
    {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff", "a\nb\rc\td\be\ff"},
    {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f", std::string("\0\x01\x1f", 3)},
    {" ~\x7f", " ~\\u007f", " ~\x7f"},
    // Valid UTF-8 stays as it is: two, three and four bytes, at the edges.
    {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"\xc2\x80", "\xc2\x80", "\xc2\x80"},
    {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
    {"\xed\x9f\xbf", "\xed\x9f\xbf", "\xed\x9f\xbf"},         // U+D7FF, just below the surrogates
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF, the last
    // Each byte of what is not valid UTF-8 becomes \u00XX of its value.
    {"\x80", "\\u0080", "\xc2\x80"},                           // a stray continuation byte
    {"\xff", "\\u00ff", "\xc3\xbf"},
    {"\xc3", "\\u00c3", "\xc3\x83"},                           // cut short at the end
    {"\xe2\x82x", "\\u00e2\\u0082x", "\xc3\xa2\xc2\x82x"},      // cut short before ASCII
    {"\xc0\xaf", "\\u00c0\\u00af", "\xc3\x80\xc2\xaf"},         // overlong "/"
    {"\xe0\x80\xaf", "\\u00e0\\u0080\\u00af", "\xc3\xa0\xc2\x80\xc2\xaf"}, // overlong, three bytes
    {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\xc3\xad\xc2\xa0\xc2\x80"}, // a surrogate
    {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"}, // beyond U+10FFFF
    {"\xf5\x80\x80\x80", "\\u00f5\\u0080\\u0080\\u0080", "\xc3\xb5\xc2\x80\xc2\x80\xc2\x80"},
  };
  for (const TCase& test : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(test.text));
    const std::string escaped = Json(test.text);
    EXPECT_EQ(escaped, test.escaped);
    const nlohmann::json value = nlohmann::json::parse("\"" + escaped + "\"");
    EXPECT_EQ(value.get<std::string>(), test.parsed);
  }
}

TEST(AccessLogFormat, JsonLineParsesWithEveryField)
{
  std::string longAgent(16 * 1024, 'a');
  longAgent += "\xff\"\n";
  TAccessRecord record;
  record.address = "203.0.113.9";
  record.method = "POST";
  record.target = "/page/login?next=%2F";
  record.status = 302;
  record.bodyBytes = 0;
  record.referer = "https://example.com/\xc3\xa9\xe9";
  record.userAgent = longAgent;
  record.secure = true;
  record.durationMillis = 1234;
  std::string text;
  AppendJsonLine(text, record, "2026-12-13T13:05:44+00:00");
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(LineCount(text), 1u);
  const nlohmann::json line = nlohmann::json::parse(text);
  EXPECT_EQ(line.at("time"), "2026-12-13T13:05:44+00:00");
  EXPECT_EQ(line.at("addr"), "203.0.113.9");
  EXPECT_EQ(line.at("listener"), "https");
  EXPECT_EQ(line.at("request"), "POST /page/login?next=%2F HTTP/1.1");
  EXPECT_EQ(line.at("status"), 302);
  EXPECT_EQ(line.at("bytes"), 0);
  EXPECT_EQ(line.at("referer"), "https://example.com/\xc3\xa9\xc3\xa9");
  // A long field is written whole, invalid byte and all.
  EXPECT_EQ(line.at("user_agent"), std::string(16 * 1024, 'a') + "\xc3\xbf\"\n");
  EXPECT_DOUBLE_EQ(line.at("duration").get<double>(), 1.234);

  TAccessRecord bare;
  bare.status = 431;
  bare.durationMillis = 7;
  text.clear();
  AppendJsonLine(text, bare, "T");
  const nlohmann::json empty = nlohmann::json::parse(text);
  EXPECT_EQ(empty.at("addr"), "");
  EXPECT_EQ(empty.at("listener"), "http");
  EXPECT_EQ(empty.at("request"), "");
  EXPECT_EQ(empty.at("user_agent"), "");
  EXPECT_EQ(text.substr(text.find("\"duration\":")), "\"duration\":0.007}\n");
}

TEST(AccessLogFormat, TimesAreLocalWithTheirOffset)
{
  const std::time_t when = 1797167144; // 2026-12-13 13:05:44 UTC
  {
    TTimeZone zone("UTC");
    EXPECT_EQ(CombinedTime(when), "13/Dec/2026:13:05:44 +0000");
    EXPECT_EQ(IsoTime(when), "2026-12-13T13:05:44+00:00");
  }
  {
    TTimeZone zone("<-0330>3:30");
    EXPECT_EQ(CombinedTime(when), "13/Dec/2026:09:35:44 -0330");
    EXPECT_EQ(IsoTime(when), "2026-12-13T09:35:44-03:30");
  }
}

TEST(AccessLogFormat, Addresses)
{
  const std::pair<std::string, std::string> cases[] = {
    {"127.0.0.1", "127.0.0.1"},   {"255.255.255.255", "255.255.255.255"}, {"10.0.1.0", "10.0.1.0"},
    {"0.0.0.1", "0.0.0.1"},       {"::ffff:192.0.2.7", "192.0.2.7"},      {"::1", "::1"},
    {"2001:DB8:0:0:0:0:0:7", "2001:db8::7"}};
  for (const auto& [written, text] : cases)
  {
    const std::optional<TIpAddress> address = TIpAddress::Parse(written);
    ASSERT_TRUE(address) << written;
    std::string out;
    AppendAddress(out, *address);
    EXPECT_EQ(out, text) << written;
  }
}

TEST(AccessLogSettings, FromPortIni)
{
  const fs::path folder = "/opt/q";
  struct TCase
  {
    std::string access, format;
    bool enabled, standardOutput;
    fs::path file;
    TAccessLogFormat expected;
  };
  const TCase cases[] = {
    {"", "", false, false, "", TAccessLogFormat::Combined},
    {"  ", "json", false, false, "", TAccessLogFormat::Json},
    {"-", "", true, true, "", TAccessLogFormat::Combined},
    {" logs/access.log ", " Combined ", true, false, "/opt/q/logs/access.log", TAccessLogFormat::Combined},
    {"/var/log/quorlane/access.log", "JSON", true, false, "/var/log/quorlane/access.log", TAccessLogFormat::Json},
  };
  for (const TCase& test : cases)
  {
    SCOPED_TRACE(test.access + "|" + test.format);
    const TAccessLogSettings settings = ParseAccessLog(test.access, test.format, folder);
    EXPECT_EQ(settings.enabled, test.enabled);
    EXPECT_EQ(settings.standardOutput, test.standardOutput);
    EXPECT_EQ(settings.file, test.file);
    EXPECT_EQ(settings.format, test.expected);
  }
  for (const char* bad : {"xml", "common", "json2", "-"})
  {
    SCOPED_TRACE(bad);
    try
    {
      ParseAccessLog("access.log", bad, folder);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid Format in port.ini [LOG]: \"") + bad + "\" (combined or json)");
    }
  }
}

TEST(AccessLog, LinesWaitForTheTickOrTheBatchSizeAndNeverCarrySecrets)
{
  TScratch scratch;
  const fs::path file = scratch.Folder() / "access.log";
  auto log = std::make_shared<TAccessLog>(FileSettings(file), nullptr);
  TAccessLogBuffer buffer;
  buffer.SetLog(log);

  THttpRequest::TMessage message(http::verb::post, "/page/login?next=1", 11);
  message.set(http::field::host, "example.com");
  message.set(http::field::cookie, "IW_MyApp=cookievalue42");
  message.set(http::field::user_agent, "agent/1");
  message.body() = "user=alice&password=hunter2";
  THttpRequest request(message);
  request.SetPeerAddress(0x7F000001);
  request.SetClientAddress(0xC0000207); // a trusted proxy's word, taken by the dispatcher
  THttpReply reply;
  reply.SetStatus(303);
  buffer.Add(request, reply, 0, false, 0x7F000001, 5);

  // Three ticks: the line still waits in the buffer; Stop writes only what
  // was handed over.
  for (int tick = 1; tick < TAccessLogBuffer::TicksBeforeFlush; ++tick)
    buffer.Tick();
  auto early = std::make_shared<TAccessLog>(FileSettings(scratch.Folder() / "early.log"), nullptr);
  TAccessLogBuffer waiting;
  waiting.SetLog(early);
  waiting.Add(request, reply, 0, false, 0x7F000001, 5);
  for (int tick = 1; tick < TAccessLogBuffer::TicksBeforeFlush; ++tick)
    waiting.Tick();
  early->Stop();
  EXPECT_EQ(ReadText(scratch.Folder() / "early.log"), "");

  buffer.Tick(); // the fourth: handed over
  log->Stop();
  const std::string text = ReadText(file);
  ASSERT_EQ(LineCount(text), 1u) << text;
  EXPECT_EQ(text.substr(0, text.find(' ')), "192.0.2.7");
  EXPECT_NE(text.find("\"POST /page/login?next=1 HTTP/1.1\" 303 0 \"-\" \"agent/1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("cookievalue42"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(log->LinesWritten(), 1u);

  // A batch goes without a tick once it reaches BatchBytes, not a line before.
  const std::size_t lines = (TAccessLogBuffer::BatchBytes + text.size() - 1) / text.size();
  for (const std::size_t count : {lines - 1, lines})
  {
    SCOPED_TRACE(count);
    const fs::path batchFile = scratch.Folder() / ("batch" + std::to_string(count) + ".log");
    auto batchLog = std::make_shared<TAccessLog>(FileSettings(batchFile), nullptr);
    TAccessLogBuffer batch;
    batch.SetLog(batchLog);
    for (std::size_t i = 0; i < count; ++i)
      batch.Add(request, reply, 0, false, 0x7F000001, 5);
    batchLog->Stop();
    EXPECT_EQ(LineCount(ReadText(batchFile)), count == lines ? lines : 0);
  }
}

TEST(AccessLog, ReopenAfterAMoveStartsANewFile)
{
  TScratch scratch;
  const fs::path file = scratch.Folder() / "access.log";
  auto log = std::make_shared<TAccessLog>(FileSettings(file, TAccessLogFormat::Json), nullptr);
  TAccessLogBuffer buffer;
  buffer.SetLog(log);
  THttpRequest request(THttpRequest::TMessage(http::verb::get, "/first", 11));
  THttpReply reply;
  buffer.Add(request, reply, 10, true, 0x7F000001, 0);
  buffer.Flush();
  // The first line must be in the old file before it moves.
  for (int i = 0; i < 1000 && log->LinesWritten() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(log->LinesWritten(), 1u);
  fs::rename(file, scratch.Folder() / "access.log.1");
  log->Reopen();
  THttpRequest next(THttpRequest::TMessage(http::verb::get, "/second", 11));
  buffer.Add(next, reply, 20, true, 0x7F000001, 0);
  buffer.Flush();
  log->Stop();
  const std::string moved = ReadText(scratch.Folder() / "access.log.1");
  const std::string fresh = ReadText(file);
  ASSERT_EQ(LineCount(moved), 1u);
  ASSERT_EQ(LineCount(fresh), 1u);
  EXPECT_EQ(nlohmann::json::parse(moved).at("request"), "GET /first HTTP/1.1");
  EXPECT_EQ(nlohmann::json::parse(fresh).at("request"), "GET /second HTTP/1.1");
  EXPECT_EQ(nlohmann::json::parse(fresh).at("bytes"), 20);
}

TEST(AccessLog, AReopenThatFailsKeepsTheOldFile)
{
  TScratch scratch;
  const fs::path folder = scratch.Folder() / "logs";
  fs::create_directory(folder);
  std::ostringstream errors;
  TErrorLog errorLog(errors);
  auto log = std::make_shared<TAccessLog>(FileSettings(folder / "access.log"), &errorLog);
  TAccessLogBuffer buffer;
  buffer.SetLog(log);
  const fs::path moved = scratch.Folder() / "moved.log";
  fs::rename(folder / "access.log", moved);
  fs::remove(folder);
  log->Reopen();
  THttpRequest request(THttpRequest::TMessage(http::verb::get, "/kept", 11));
  THttpReply reply;
  buffer.Add(request, reply, 0, false, 0, 0);
  buffer.Flush();
  log->Stop();
  EXPECT_EQ(log->LinesWritten(), 1u);
  EXPECT_EQ(log->LinesDropped(), 0u);
  EXPECT_NE(ReadText(moved).find("\"GET /kept HTTP/1.1\""), std::string::npos);
  EXPECT_NE(errors.str().find("access log not reopened, lines still go to the file opened before: " +
                              (folder / "access.log").string() + ": No such file or directory"),
            std::string::npos)
    << errors.str();
}

TEST(AccessLog, AFullDiskIsReportedOnceAndCounted)
{
  std::ostringstream errors;
  TErrorLog errorLog(errors);
  auto log = std::make_shared<TAccessLog>(FileSettings("/dev/full"), &errorLog);
  TAccessLogBuffer buffer;
  buffer.SetLog(log);
  THttpRequest request(THttpRequest::TMessage(http::verb::get, "/", 11));
  THttpReply reply;
  for (int batch = 0; batch < 3; ++batch)
  {
    buffer.Add(request, reply, 0, false, 0, 0);
    buffer.Add(request, reply, 0, false, 0, 0);
    buffer.Flush();
  }
  log->Stop();
  EXPECT_EQ(log->LinesWritten(), 0u);
  EXPECT_EQ(log->LinesDropped(), 6u);
  EXPECT_EQ(log->WriteFailures(), 3u);
  const std::string reported = errors.str();
  EXPECT_EQ(LineCount(reported), 1u) << reported;
  EXPECT_NE(reported.find("access log failing, lines are dropped: /dev/full: write failed: No space left on device"),
            std::string::npos)
    << reported;
  // Once stopped, what comes is dropped and counted.
  buffer.Add(request, reply, 0, false, 0, 0);
  buffer.Flush();
  EXPECT_EQ(log->LinesDropped(), 7u);
}

TEST(AccessLog, AStuckWriterNeverHoldsAWorkerUpAndItsDropsAreReported)
{
  // A pipe that no one reads: the writer blocks in its first write, batches
  // pile up to MaxQueuedBytes, and the rest are dropped at once, counted.
  TScratch scratch;
  const fs::path fifo = scratch.Folder() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::ostringstream errors;
  TErrorLog errorLog(errors);
  auto log = std::make_shared<TAccessLog>(FileSettings(fifo), &errorLog);
  constexpr std::size_t Batches = 24;
  const std::size_t batchBytes = 1024 * 1024;
  for (std::size_t i = 0; i < Batches; ++i)
  {
    std::string batch(batchBytes - 1, 'x');
    batch += '\n';
    log->Submit(batch, 1);
  }
  // Submit returned every time: the stuck writer held no one up.
  const std::uint64_t dropped = log->LinesDropped();
  EXPECT_GE(dropped, Batches - TAccessLog::MaxQueuedBytes / batchBytes * 2);
  EXPECT_EQ(LineCount(errors.str()), 1u) << errors.str();
  EXPECT_NE(errors.str().find("access log failing, lines are dropped: " + fifo.string() +
                              ": 8 MiB of lines wait for writes that do not complete"),
            std::string::npos)
    << errors.str();
  // Now read it all, so that Stop can write what was queued.
  std::thread drain([reader] {
    const int flags = fcntl(reader, F_GETFL);
    fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    char chunk[65536];
    while (::read(reader, chunk, sizeof chunk) > 0)
    {
    }
  });
  log->Stop(std::chrono::seconds(60));
  drain.join();
  ::close(reader);
  EXPECT_EQ(log->LinesWritten() + log->LinesDropped(), Batches);
  EXPECT_GT(log->LinesWritten(), 0u);
  EXPECT_EQ(log->LinesDropped(), dropped);
  // The end of the failure says how many lines it cost: the counter's number.
  EXPECT_NE(errors.str().find("access log written again: " + fifo.string() + ": " + std::to_string(dropped) +
                              " line(s) were lost meanwhile"),
            std::string::npos)
    << errors.str();
}

TEST(AccessLog, AWriterStuckAtStopIsLeftBehindWithItsLinesCounted)
{
  // A pipe that is never read: Stop waits its bound, then gives up on the
  // writer, whatever it holds, and the process may end.
  TScratch scratch;
  const fs::path fifo = scratch.Folder() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::ostringstream errors;
  TErrorLog errorLog(errors);
  auto log = std::make_shared<TAccessLog>(FileSettings(fifo), &errorLog);
  constexpr std::size_t Batches = 3; // the first fills the pipe, the others wait
  for (std::size_t i = 0; i < Batches; ++i)
  {
    std::string batch = std::string(256 * 1024 - 1, 'x') + '\n' + std::string(99, 'y') + '\n';
    log->Submit(batch, 2);
  }
  log->Stop(std::chrono::milliseconds(200));
  EXPECT_EQ(log->LinesWritten(), 0u);
  EXPECT_EQ(log->LinesDropped(), 2 * Batches);
  EXPECT_NE(errors.str().find("access log left behind at shutdown, its write does not complete: " + fifo.string() +
                              ": 6 line(s) not written"),
            std::string::npos)
    << errors.str();
  // Later batches are dropped and counted, and no more is reported: the
  // error log may be gone by then.
  std::string late = "late\n";
  log->Submit(late, 1);
  EXPECT_EQ(log->LinesDropped(), 2 * Batches + 1);
  const std::string reported = errors.str();
  // The writer's write returns once the pipe is read; what it then does
  // touches nothing of the log's and reports nothing.
  char chunk[65536];
  for (int i = 0; i < 100 && ::read(reader, chunk, sizeof chunk) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(reader);
  log.reset();
  EXPECT_EQ(errors.str(), reported);
}

// A file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) for as long as it
// lives: a write that reaches it writes what fits, and the next one fails,
// as on a disk that fills up (EFBIG there, ENOSPC on the disk).
class TFileSizeLimit
{
public:
  explicit TFileSizeLimit(rlim_t aBytes)
  {
    mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &mOld);
    Set(aBytes);
  }
  ~TFileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &mOld);
    std::signal(SIGXFSZ, mOldHandler);
  }
  void Set(rlim_t aBytes)
  {
    rlimit limit = mOld;
    limit.rlim_cur = aBytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  void Lift() { setrlimit(RLIMIT_FSIZE, &mOld); }

private:
  rlimit mOld{};
  void (*mOldHandler)(int) = SIG_DFL;
};

TEST(AccessLog, AFullDiskLeavesWholeLinesAndTheReportsAgreeWithTheCounter)
{
  TScratch scratch;
  const fs::path file = scratch.Folder() / "access.log";
  std::ostringstream errors;
  TErrorLog errorLog(errors);
  TFileSizeLimit full(1000);
  auto log = std::make_shared<TAccessLog>(FileSettings(file), &errorLog);
  TAccessLogBuffer buffer;
  buffer.SetLog(log);
  THttpRequest request(THttpRequest::TMessage(http::verb::get, "/a-path-that-makes-a-line-of-some-length", 11));
  THttpReply reply;
  std::size_t added = 0;
  auto addBatch = [&](int aLines) {
    for (int i = 0; i < aLines; ++i)
      buffer.Add(request, reply, 0, false, 0x7F000001, 0);
    added += static_cast<std::size_t>(aLines);
    buffer.Flush();
    for (int i = 0; i < 1000 && log->LinesWritten() + log->LinesDropped() < added; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log->LinesWritten() + log->LinesDropped(), added);
  };
  // The first batch fills the "disk" in the middle of a line, the second
  // finds room for a part of one.
  addBatch(20);
  addBatch(20);
  const std::uint64_t written = log->LinesWritten();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 20u);
  std::string text = ReadText(file);
  EXPECT_EQ(LineCount(text), written);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "a line was cut off";
  EXPECT_EQ(LineCount(errors.str()), 1u) << errors.str();
  EXPECT_NE(errors.str().find("access log failing, lines are dropped: " + file.string() + ": write failed: "),
            std::string::npos)
    << errors.str();

  // Room again: the lines follow whole, and the report of the end of the
  // failure counts what the counter counts.
  full.Lift();
  addBatch(5);
  log->Stop();
  text = ReadText(file);
  EXPECT_EQ(LineCount(text), written + 5);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find("\"GET /a-path-that-makes-a-line-of-some-length HTTP/1.1\" 200 0 \"-\" \"-\""),
              std::string::npos)
      << line;
  EXPECT_EQ(log->LinesDropped(), 40 - written);
  EXPECT_NE(errors.str().find("access log written again: " + file.string() + ": " +
                              std::to_string(log->LinesDropped()) + " line(s) were lost meanwhile"),
            std::string::npos)
    << errors.str();
}
