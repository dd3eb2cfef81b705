/*
 * Integration tests of how the server starts and ends, each driven through TServerProcess: the
 * lines it prints for a port taken from port.ini or chosen by the system, the report and log entry
 * when the port is taken, settings that end the program before it prints anything, command-line
 * switches, and a clean exit on SIGINT or SIGTERM. Cases needing their own options build a
 * TServerProcess each in a loop, with SCOPED_TRACE naming the case. Only the first test uses the
 * TServerTest fixture, whose TearDown checks the exit after SIGTERM. The log is read as UTF-16LE
 * text holding only ASCII and matched entry by entry with regular expressions.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// Last line printed when the port is taken; it comes after the "failed to open port" line that
// ends Start's wait.
const char* const BindError = "Error: Could not bind socket. Address and port are already in use.";

// What the window shows once a server started on a port the system chose.
std::vector<std::string> AnnouncedLines(unsigned short aPort)
{
  // Six lines, the last two blank, so tests wait for six lines before comparing the whole list.
  return {
    "IntraWeb Application",
    "Warning: Port has been assigned by system.",
    "HTTP Server is active on port: " + std::to_string(aPort),
    "",
    "---------------------",
    "",
  };
}

std::string ReadBinary(const std::filesystem::path& aPath)
{
  // A missing file gives an empty string, which the size check or regex match that follows then
  // fails.
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Narrows UTF-16LE text that holds only ASCII; fails the test otherwise.
std::string AsciiFromUtf16Le(const std::string& aBytes)
{
  // Faults are reported through EXPECT rather than thrown, so the caller still gets the text;
  // "E\0r\0" gives "Er", and an odd last byte is dropped by the loop bound.
  EXPECT_EQ(aBytes.size() % 2, 0u) << "odd number of bytes";
  std::string text;
  for (std::size_t i = 0; i + 1 < aBytes.size(); i += 2)
  {
    EXPECT_EQ(aBytes[i + 1], '\0') << "byte " << i + 1 << " of the log";
    text += aBytes[i];
  }
  return text;
}

// A socket listening on 127.0.0.1:aPort, so the server cannot bind it.
class TPortBlocker
{
public:
  explicit TPortBlocker(unsigned short aPort)
  {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(aPort);
    // False when socket, bind or listen fails; the socket listens on loopback only, which the test
    // checks before relying on it.
    mListening = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
      && listen(mFd, 4) == 0;
  }
  ~TPortBlocker()
  {
    if (mFd >= 0)
      close(mFd);
  }
  bool IsListening() const { return mListening; }

private:
  int mFd = -1;
  bool mListening = false;
};
} // namespace

using ServerStartup = TServerTest;

TEST_F(ServerStartup, AnnouncesSystemAssignedPortOnStandardOutput)
{
  ASSERT_TRUE(mServer->WaitForLineCount(6));
  EXPECT_EQ(mServer->OutputLines(), AnnouncedLines(Port()));
  // A served stylesheet shows the announced port really serves the copied web root.
  EXPECT_EQ(THttpClient(Port()).Get("/css/app.css").mStatus, 200);
}

TEST(PortIni, SelectsTheListeningPort)
{
  struct TRow
  {
    const char* mName;
    const char* mFormat; // %u: a free port in decimal, %x: the same in hexadecimal
    // Whether the server must take the given port; when false it falls back to a port of its own
    // and warns.
    bool mFixed;
  };
  const TRow rows[] = {
    {"decimal port", "[PORTS]\nPort=%u\n", true},
    {"names ignore case", "[ports]\nPORT=%u\n", true},
    {"hexadecimal port", "[Ports]\nport=0x%x\n", true},
    {"missing key", "[PORTS]\nHttpPort=%u\n", false},
    {"not an integer", "[PORTS]\nPort=eighty%u\n", false},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mName);
    // A fresh port per row, since each row starts a new server.
    const unsigned short freePort = TServerProcess::FreePort();
    char ini[128];
    // With a port of 20000 the hexadecimal row writes "port=0x4e20", the others "Port=20000" or
    // the like.
    std::snprintf(ini, sizeof(ini), row.mFormat, static_cast<unsigned>(freePort));
    TServerOptions options;
    options.mPortIni = ini;
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    // A fixed port prints no warning line, so one line fewer than the six of AnnouncedLines.
    ASSERT_TRUE(server.WaitForLineCount(row.mFixed ? 5 : 6));
    const std::vector<std::string> lines = server.OutputLines();
    const bool warned = std::find(lines.begin(), lines.end(), "Warning: Port has been assigned by system.") != lines.end();
    if (row.mFixed)
    {
      EXPECT_EQ(server.Port(), freePort);
      EXPECT_FALSE(warned);
    }
    else
    {
      // The system's choice is unknown; it only has to be a real port.
      EXPECT_NE(server.Port(), 0);
      EXPECT_TRUE(warned);
    }
    EXPECT_EQ(THttpClient(server.Port()).Get("/css/app.css").mStatus, 200);
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}

TEST(PortIni, PortInUseIsReportedAndAppendedToTheLog)
{
  const unsigned short port = TServerProcess::FreePort();
  // The blocker lives through both runs, so both fail to bind.
  TPortBlocker blocker(port);
  ASSERT_TRUE(blocker.IsListening());
  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=" + std::to_string(port) + "\n";
  TServerProcess server(options);
  // One entry is a timestamp, the message and CRLF.
  const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Error: Could not bind socket\. Address and port are already in use\.\r\n)");

  // The same TServerProcess, and so the same folder and log, serves both runs; run n expects n
  // entries, which shows the log is appended to, not rewritten.
  for (int run = 1; run <= 2; ++run)
  {
    SCOPED_TRACE("run " + std::to_string(run));
    // Start returns false at the "failed to open port" line, so the bind error line is waited for
    // separately.
    EXPECT_FALSE(server.Start());
    ASSERT_TRUE(server.WaitForLine(BindError));
    const std::vector<std::string> expected = {
      "IntraWeb Application",
      "HTTP Server failed to open port: " + std::to_string(port),
      "  See application log file for details.",
      "",
      "---------------------",
      "",
      BindError,
    };
    EXPECT_EQ(server.OutputLines(), expected);
    // The failure does not end the process: it waits for SIGTERM.
    EXPECT_TRUE(server.CheckAlive());
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);

    const std::string log = ReadBinary(server.Folder() / "quorlane.log");
    ASSERT_GE(log.size(), 2u);
    // The log is UTF-16LE text, yet must not start with the byte order mark FF FE.
    EXPECT_FALSE(static_cast<unsigned char>(log[0]) == 0xFF && static_cast<unsigned char>(log[1]) == 0xFE)
      << "the log starts with a byte order mark";
    const std::string text = AsciiFromUtf16Le(log);
    std::string rest = text;
    int entries = 0;
    std::smatch match;
    // match_continuous anchors each match at the start of rest, so entries must follow one another
    // with nothing between; whatever does not match stays in rest.
    while (std::regex_search(rest, match, entry, std::regex_constants::match_continuous))
    {
      ++entries;
      rest = match.suffix();
    }
    EXPECT_EQ(entries, run) << "log text: " << text;
    EXPECT_TRUE(rest.empty()) << "unexpected log text: " << rest;
  }
}

TEST(CommandLine, GuiSwitchChangesNothing)
{
  // Case and prefix variants of the switch; each must give exactly the lines of a run without
  // arguments.
  const char* const switches[] = {"GUI", "-GUI", "/GUI", "-gui", "/Gui", "--gui"};
  for (const char* guiSwitch : switches)
  {
    SCOPED_TRACE(guiSwitch);
    TServerOptions options;
    options.mArguments = {guiSwitch};
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLineCount(6));
    EXPECT_EQ(server.OutputLines(), AnnouncedLines(server.Port()));
    EXPECT_EQ(THttpClient(server.Port()).Get("/css/app.css").mStatus, 200);
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}

TEST(StartupFailure, BeforeTheWindowGoesToTheLogOnly)
{
  // Settings no server can run with fail while they load, before the window
  // exists: nothing on standard output, one log entry, and the program ends
  // by itself with status 1.
  const std::pair<const char*, const char*> cases[] = {
    {"[PORTS]\nPort=70000\n", "Invalid port: 70000"},
    {"[PORTS]\nPort=0\n[CLUSTER]\nRoute=a.b\n", "Invalid Route in port.ini: \"a.b\" (letters and digits, 1 to 16)"},
    {"[PORTS]\nPort=0\n[CLUSTER]\nRoute=abcdefghijklmnopq\n",
     "Invalid Route in port.ini: \"abcdefghijklmnopq\" (letters and digits, 1 to 16)"},
    {"[PORTS]\nPort=0\n[CLUSTER]\nTrustedProxies=10.0.0.0/33\n",
     "Invalid TrustedProxies in port.ini: \"10.0.0.0/33\" (IPv4 and IPv6 addresses and ranges such as 10.0.0.0/8 or "
     "2001:db8::/32, separated by commas)"},
    {"[PORTS]\nPort=0\n[CLUSTER]\nTrustedProxies=2001:db8::/129\n",
     "Invalid TrustedProxies in port.ini: \"2001:db8::/129\" (IPv4 and IPv6 addresses and ranges such as 10.0.0.0/8 "
     "or 2001:db8::/32, separated by commas)"},
    {"[PORTS]\nPort=0\nAddress=localhost\n",
     "Invalid Address in port.ini: \"localhost\" (an IPv4 or IPv6 address such as 127.0.0.1, ::1, or :: for every "
     "interface)"},
    {"[PORTS]\nPort=0\nAddress=[::1]:8888\n",
     "Invalid Address in port.ini: \"[::1]:8888\" (an IPv4 or IPv6 address such as 127.0.0.1, ::1, or :: for every "
     "interface)"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nTimeout=65536\n",
     "Invalid session timeout value. Timeout in port.ini: \"65536\" (minutes, 0 to 65535)"},
    {"[PORTS]\nPort=0\n[SSL]\nNonSSLRequest=nsMaybe\n",
     "Invalid NonSSLRequest in port.ini: nsMaybe (nsAccept, nsRedirect or nsBlock)"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=redis://localhost\n",
     "Invalid Store in port.ini: \"redis://localhost\" (none, file:PATH for the embedded store at PATH, "
     "redis://HOST:PORT[/DB], unix:///PATH[?db=DB] or redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTERNAME[/DB])"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=redis-sentinel://10.0.0.1:26379\n",
     "Invalid Store in port.ini: \"redis-sentinel://10.0.0.1:26379\" (none, file:PATH for the embedded store at "
     "PATH, redis://HOST:PORT[/DB], unix:///PATH[?db=DB] or "
     "redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTERNAME[/DB])"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=redis://:hunter2@localhost:6379\n",
     "Invalid Store in port.ini: a redis:// address with a user or password in it (put the password in the file "
     "named by StorePasswordFile, the user in StoreUser)"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=redis-sentinel://:hunter2@10.0.0.1:26379/site\n",
     "Invalid Store in port.ini: a redis-sentinel:// address with a user or password in it (put the password in "
     "the file named by StorePasswordFile, the user in StoreUser)"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=file:s.db\nStorePasswordFile=redis.pw\n",
     "StorePasswordFile in port.ini is for a Redis Store only"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=redis://10.0.0.1:6379\nSentinelPasswordFile=s.pw\n",
     "SentinelPasswordFile in port.ini is for a redis-sentinel:// Store only"},
    {"[PORTS]\nPort=0\n[SESSIONS]\nStore=redis://10.0.0.1:6379\nStoreKeyPrefix=a b\n",
     "Invalid StoreKeyPrefix in port.ini: \"a b\" (1 to 100 printable characters without blanks)"},
    {"[PORTS]\nPort=0\n[SECURITY]\nContentSecurityPolicy=;\n",
     "Invalid ContentSecurityPolicy in port.ini: the policy names no directive"},
  };
  for (const auto& [portIni, message] : cases)
  {
    SCOPED_TRACE(portIni);
    TServerOptions options;
    options.mPortIni = portIni;
    TServerProcess server(options);
    EXPECT_FALSE(server.Start());
    // Polls every 20 ms for up to 10 seconds; CheckAlive reaps the child once it has ended by
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.CheckAlive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(server.CheckAlive()) << "the program should have ended";
    // On a child that has already ended, Stop sends nothing and returns the stored wait status.
    const int status = server.Stop(); // the status it ended with
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeWaitStatus(status);
    EXPECT_TRUE(server.OutputLines().empty());
    const std::string text = AsciiFromUtf16Le(ReadBinary(server.Folder() / "quorlane.log"));
    // The message's regex characters are escaped by "\$&", so "(letters and digits, 1 to 16)"
    // matches literally as "\(letters and digits, 1 to 16\)"; regex_match demands the log be
    // exactly one entry.
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Error: )" +
                           std::regex_replace(std::string(message), std::regex(R"([.()\[\]"/?*+|{}^$])"), R"(\$&)") + "\r\n");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
  }
}

TEST(CommandLine, HelpAndVersionPrintAndStartNothing)
{
  const std::pair<const char*, const char*> cases[] = {
    {"--version", "quorlane 1.0.0"},
    {"--help", "Usage: quorlane [--help | --version]"},
    {"-V", "quorlane 1.0.0"},
    {"-h", "Usage: quorlane [--help | --version]"},
  };
  for (const auto& [argument, line] : cases)
  {
    SCOPED_TRACE(argument);
    TServerOptions options;
    options.mArguments = {argument};
    TServerProcess server(options);
    // Start fails because the output closes without a port line.
    EXPECT_FALSE(server.Start()) << "no server announced";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.CheckAlive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
    const std::vector<std::string> lines = server.OutputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
    // Printing help or the version must not create a log.
    EXPECT_FALSE(std::filesystem::exists(server.Folder() / "quorlane.log"));
  }
}

TEST(CommandLine, HelpNamesTheSignalsAndTheFilesAnOperatorNeeds)
{
  TServerOptions options;
  options.mArguments = {"--help"};
  TServerProcess server(options);
  EXPECT_FALSE(server.Start()) << "no server announced";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.CheckAlive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
  std::string help;
  for (const std::string& line : server.OutputLines())
    help += line + " ";
  // Across line ends: what matters is that it is said.
  help = std::regex_replace(help, std::regex(" +"), " ");
  for (const char* said : {"SIGINT or SIGTERM", "SIGHUP re-reads the HTTPS certificate",
                           "SIGUSR1 reopens the access log", "[LOG] Access", "[LOG] PidFile", "logrotate"})
    EXPECT_NE(help.find(said), std::string::npos) << said << " in: " << help;
}

TEST(CommandLine, UnknownArgumentsPrintTheUsageOnStandardErrorAndExitTwo)
{
  // What a newcomer tries: none of it may start a server with other settings
  // than the ones asked for.
  const std::vector<std::vector<std::string>> cases = {
    {"--port", "9999"}, {"-x"}, {"--help=1"}, {"/GUI2"}, {"GUI", "--verbose"}, {"-"}, {""},
  };
  for (const std::vector<std::string>& arguments : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    TServerOptions options;
    options.mArguments = arguments;
    TServerProcess server(options);
    EXPECT_FALSE(server.Start()) << "no server announced";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.CheckAlive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int status = server.Stop();
    // Unknown arguments end with exit code 2, unlike help and version, which end with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << DescribeWaitStatus(status);
    EXPECT_TRUE(server.OutputLines().empty());
    // "GUI" is accepted, so in {"GUI", "--verbose"} the second argument is the unknown one;
    // otherwise the first is.
    const std::string unknown = arguments.front() == "GUI" ? arguments.back() : arguments.front();
    // Stop has joined the readers, so standard error is complete; the waits only check, and fail
    // after one second when the text is absent.
    EXPECT_TRUE(server.WaitForErrorLine("quorlane: unknown argument \"" + unknown + "\"", std::chrono::seconds(1)));
    EXPECT_TRUE(server.WaitForErrorLine("Usage: quorlane [--help | --version]", std::chrono::seconds(1)));
    EXPECT_FALSE(std::filesystem::exists(server.Folder() / "quorlane.log"));
  }
}

TEST(ClosingTheWindow, InterruptOrTerminateEndsWithStatusZero)
{
  // Both signals must end the server the same way, with status 0.
  for (const int signal : {SIGINT, SIGTERM})
  {
    SCOPED_TRACE(signal);
    TServerProcess server;
    ASSERT_TRUE(server.Start());
    // A session to destroy on the way out.
    THttpClient client(server.Port());
    // A live session makes the shutdown destroy one before the process exits.
    client.StartSession();
    EXPECT_EQ(client.Get("/page/TLogin").mStatus, 200);
    const int status = server.Stop(signal);
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}
