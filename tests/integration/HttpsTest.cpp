/*
 * Runs the server executable with an HTTPS listener beside its plain one and checks from outside
 * what each listener does: the start output, cookies, TLS versions, handshake deadlines, the
 * redirect and block modes for plain requests, start failures from bad certificates or a taken
 * port, and certificate reload on SIGHUP. The Https fixture picks a free TLS port, writes port.ini
 * with it and any extra [SSL] lines, generates a fresh certificate in the server folder, starts
 * the process and waits for the HTTPS announcement. TearDown stops a server still running and
 * expects a clean exit. Tests about failed starts build their own TServerProcess instead.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace
{
// Makes a self-signed certificate for aCommonName and its private key. Tests
// make their own: nothing secret lives in the tree.
void MakeCertificate(const fs::path& aCertificate, const fs::path& aKey, const std::string& aCommonName)
{
  // The key is written without a passphrase (-nodes), and the subjectAltName covers both localhost
  // and 127.0.0.1. Output on stderr is discarded, so a failure shows only as the nonzero status
  // reported below, together with the command.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj '/CN=" + aCommonName + "' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'"
                              " -keyout '" + aKey.string() + "' -out '" + aCertificate.string() + "' 2>/dev/null";
  // A failed ASSERT here returns only from this helper. The calling test goes on past it.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string ReadText(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  // Reads the whole file as bytes. A missing file gives an empty string, because the failed stream
  // makes both iterators equal at once.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log file's entries, narrowed from UTF-16LE (they hold ASCII here).
std::string ReadLog(const fs::path& aPath)
{
  const std::string bytes = ReadText(aPath);
  std::string text;
  // Keeps each even-indexed byte, the low byte of a UTF-16LE unit. The i + 1 bound drops a
  // trailing odd byte, so a 5-byte file yields 2 characters.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += bytes[i];
  return text;
}

bool HasLineStartingWith(const std::vector<std::string>& aLines, std::string_view aPrefix)
{
  for (const std::string& line : aLines)
    if (line.rfind(aPrefix, 0) == 0)
      return true;
  return false;
}

TConnectOptions TlsOptions()
{
  TConnectOptions options;
  options.mTls = true;
  return options;
}
// Shared options for TLS clients. Tests copy it and change the version bounds on the copy.
const TConnectOptions Tls = TlsOptions();

// A server with an HTTPS listener on a free port and a fresh certificate
// (common name "first") beside the executable, as "cert.pem" and "key.pem".
class Https : public ::testing::Test
{
protected:
  // aSsl: more lines for port.ini's [SSL] section.
  void StartServer(const std::string& aSsl = {}, bool aExpectHttps = true)
  {
    // Only the TLS port is fixed. Port=0 below lets the system pick the plain port, which is why
    // the start output warns about it and tests read that port back through Port().
    mSslPort = TServerProcess::FreePort();
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(mSslPort) + "\n[SSL]\n" + aSsl;
    options.mTuningIni = mTuningIni;
    mServer = std::make_unique<TServerProcess>(options);
    // The certificate is written after the process object has made its folder but before Start, so
    // the server finds it at startup.
    MakeCertificate(mServer->Folder() / "cert.pem", mServer->Folder() / "key.pem", "first");
    ASSERT_TRUE(mServer->Start());
    if (aExpectHttps)
    {
      // Passing false skips this wait, for a start that is not expected to announce HTTPS.
      ASSERT_TRUE(mServer->WaitForLine("HTTPS Server is active on port: " + std::to_string(mSslPort)));
    }
  }

  void TearDown() override
  {
    // A server that has already exited is not stopped again.
    if (mServer && mServer->IsRunning())
    {
      const int status = mServer->Stop();
      EXPECT_TRUE(ExitedCleanly(status)) << "server after SIGTERM: " << DescribeWaitStatus(status);
    }
  }

  std::string mTuningIni; // set before StartServer
  unsigned short mSslPort = 0;
  std::unique_ptr<TServerProcess> mServer;
};
} // namespace

TEST_F(Https, ReportsBothListenersBeforeTheSeparator)
{
  StartServer();
  // The exact seven lines are compared: both announcements come before the blank, separator and
  // blank lines.
  ASSERT_TRUE(mServer->WaitForLineCount(7));
  const std::vector<std::string> lines = mServer->OutputLines();
  const std::vector<std::string> expected = {
    "IntraWeb Application",
    "Warning: Port has been assigned by system.",
    "HTTP Server is active on port: " + std::to_string(mServer->Port()),
    "HTTPS Server is active on port: " + std::to_string(mSslPort),
    "",
    "---------------------",
    "",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(Https, ServesTheStartSequenceWithASecureCookieBesidePlainHttp)
{
  StartServer();
  THttpClient browser(mSslPort, Tls);
  const THttpResponse start = browser.Get("/");
  EXPECT_EQ(start.mStatus, 200);
  const std::string cookie = start.Header("Set-Cookie");
  // The attribute is searched with its leading "; " so that a cookie value containing "Secure"
  // does not pass.
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_EQ(browser.Get("/$/start?w=1200&h=800").mStatus, 302);
  const THttpResponse page = browser.Get("/$/page");
  EXPECT_EQ(page.mStatus, 200);
  EXPECT_NE(page.mBody.find("action=\"/page/TMainPage\""), std::string::npos) << "addresses stay relative";
  EXPECT_FALSE(page.HasHeader("Strict-Transport-Security")) << "plain requests are accepted";

  // The plain listener serves too, and the same session when the cookie comes along.
  THttpClient plain(mServer->Port());
  // The session cookie from the TLS client goes over plain HTTP. No new Set-Cookie in the reply
  // shows the same session was found.
  plain.SetCookie(browser.Cookie());
  const THttpResponse samePage = plain.Get("/page/TAbout");
  EXPECT_EQ(samePage.mStatus, 200);
  EXPECT_FALSE(samePage.HasHeader("Set-Cookie"));
  THttpClient stranger(mServer->Port());
  const THttpResponse fresh = stranger.Get("/");
  EXPECT_EQ(fresh.mStatus, 200);
  // A fresh plain client also gets a cookie, but without Secure: the attribute depends on the
  // listener the request came in on.
  EXPECT_EQ(fresh.Header("Set-Cookie").find("Secure"), std::string::npos) << "plain replies are not marked Secure";
}

TEST_F(Https, SpeaksOnlyTls12And13)
{
  StartServer();
  struct TRow
  {
    int version;
    const char* negotiated; // empty: refused
  };
  const TRow rows[] = {
    {TLS1_VERSION, ""},
    {TLS1_1_VERSION, ""},
    {TLS1_2_VERSION, "TLSv1.2"},
    {TLS1_3_VERSION, "TLSv1.3"},
  };
  // Each row pins both bounds to one version, so a handshake can only succeed at exactly that
  // version. The TLS 1.0 and 1.1 rows expect a closed connection and an empty version string.
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.version);
    TConnectOptions options = Tls;
    options.mTlsMinVersion = row.version;
    options.mTlsMaxVersion = row.version;
    TConnection connection(mSslPort, options);
    EXPECT_EQ(connection.IsOpen(), *row.negotiated != '\0');
    EXPECT_EQ(connection.TlsVersion(), row.negotiated);
  }
}

TEST_F(Https, PlainRequestToTheHttpsPortGetsAPlain400Page)
{
  StartServer();
  // No TLS options, so plaintext HTTP reaches the TLS port as-is.
  TConnection connection(mSslPort);
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::optional<THttpResponse> response = connection.ReadResponse();
  ASSERT_TRUE(response.has_value()) << "no answer, or not plain HTTP";
  EXPECT_EQ(response->mStatus, 400);
  EXPECT_NE(response->mBody.find("This port speaks HTTPS"), std::string::npos) << response->mBody;
  EXPECT_FALSE(response->HasHeader("Set-Cookie"));
  // After this reply the server closes the connection rather than keeping it.
  EXPECT_TRUE(connection.WaitForClose());
}

// A peer that never finishes its handshake is held no longer than a client
// that never finishes its headers: the same deadline from the accept.
TEST_F(Https, AHandshakeThatNeverFinishesIsCutOffLikeSlowHeaders)
{
  // The header deadline is 400 ms. The 1500 ms request deadline is set higher, so only the header
  // deadline can cut these connections off.
  mTuningIni = "[CONNECTIONS]\nHeaderTimeoutMs=400\nRequestTimeoutMs=1500\n";
  StartServer();
  struct TRow
  {
    const char* what;
    std::string sent;
  };
  const TRow rows[] = {
    {"a connection that sends nothing", ""},
    // A TLS record header announcing a 512-byte ClientHello, and its first bytes.
    {"a ClientHello that stops half way", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.what);
    TConnection connection(mSslPort);
    ASSERT_TRUE(connection.IsOpen());
    if (!row.sent.empty())
    {
      ASSERT_TRUE(connection.Send(row.sent));
    }
    // The clock starts after connecting and sending, later than the server's accept. That is why
    // the lower bound is 300 ms rather than the full 400 ms.
    const auto start = std::chrono::steady_clock::now();
    // Five seconds leaves room well beyond both deadlines before the test calls the connection
    // never closed.
    EXPECT_TRUE(connection.WaitForClose(5s)) << "the connection was never closed";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "closed before its time";
  }
  // The listener still serves a full handshake afterwards.
  THttpClient browser(mSslPort, Tls);
  EXPECT_EQ(browser.Get("/$/health").mStatus, 200);
}

TEST_F(Https, RedirectModeSendsPlainRequestsToHttps)
{
  StartServer("NonSSLRequest=nsRedirect\n");
  const std::string https = "https://127.0.0.1:" + std::to_string(mSslPort);
  THttpClient plain(mServer->Port());
  struct TRow
  {
    const char* method;
    const char* target;
    int status;
    std::string location;
  };
  const TRow rows[] = {
    {"GET", "/page/TAbout?x=1", 301, https + "/page/TAbout?x=1"},
    {"HEAD", "/", 301, https + "/"},
    {"GET", "/css/app.css", 301, https + "/css/app.css"},
    {"POST", "/page/TLogin", 308, https + "/page/TLogin"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    const THttpResponse response = plain.Request(row.method, row.target);
    EXPECT_EQ(response.mStatus, row.status);
    EXPECT_EQ(response.Header("Location"), row.location);
    EXPECT_FALSE(response.HasHeader("Set-Cookie")) << "no session for a plain request";
  }
  THttpClient browser(mSslPort, Tls);
  const THttpResponse secure = browser.Get("/");
  EXPECT_EQ(secure.mStatus, 200);
  // In redirect mode HTTPS replies carry HSTS, unlike the default mode earlier. 31536000 is 365 ×
  // 86400 seconds, one year.
  EXPECT_EQ(secure.Header("Strict-Transport-Security"), "max-age=31536000");
}

TEST_F(Https, BlockModeRefusesPlainRequests)
{
  StartServer("NonSSLRequest=nsBlock\n");
  THttpClient plain(mServer->Port());
  // The targets include an upper-case /CSS/ path and a script path; every one of them gets the
  // same 403.
  for (const char* target : {"/", "/page/TAbout", "/css/other.css", "/$/iw.js", "/CSS/app.css"})
  {
    SCOPED_TRACE(target);
    const THttpResponse response = plain.Get(target);
    EXPECT_EQ(response.mStatus, 403);
    EXPECT_NE(response.mBody.find(Expected::HttpsOnlyTitle), std::string::npos) << response.mBody;
    // Its one link leads to the start page over HTTPS, which works.
    EXPECT_NE(response.mBody.find("<a href=\"https://127.0.0.1:" + std::to_string(mSslPort) + "/\">"),
              std::string::npos)
        << response.mBody;
    // No link to the plain root, since the block would refuse it.
    EXPECT_EQ(response.mBody.find("href=\"/\""), std::string::npos) << "a link the block refuses";
    EXPECT_FALSE(response.HasHeader("Set-Cookie"));
    // Its style sheet, by the link it has, is served over plain HTTP as
    // well: the page is styled in this mode too. Nothing else of the sheet's
    // address passes: another method is refused like any request.
    const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"";
    const std::size_t at = response.mBody.find(link);
    ASSERT_NE(at, std::string::npos) << response.mBody;
    // Takes the text between href=" and the next quote. If the link starts at 10 and link.size()
    // is 46, the address starts at 56, and a closing quote at 70 gives 14 characters.
    const std::string sheet =
      response.mBody.substr(at + link.size(), response.mBody.find('"', at + link.size()) - at - link.size());
    // The address must be an absolute path, so that the plain client asks this same server for it.
    ASSERT_EQ(sheet.front(), '/') << "a path on this server: " << sheet;
    const THttpResponse styles = plain.Get(sheet);
    EXPECT_EQ(styles.mStatus, 200);
    EXPECT_EQ(styles.Header("Content-Type").rfind("text/css", 0), 0u) << styles.Header("Content-Type");
    EXPECT_NE(styles.mBody.find("iwNotice"), std::string::npos) << "the sheet styles the notice";
    // A POST to the very path whose GET just passed is refused, so only a GET of the sheet gets
    // through the block.
    EXPECT_EQ(plain.PostForm(sheet, "a=1").mStatus, 403);
  }
  THttpClient browser(mSslPort, Tls);
  browser.StartSession();
  const THttpResponse page = browser.Get("/$/page");
  EXPECT_EQ(page.mStatus, 200);
  EXPECT_EQ(page.Header("Strict-Transport-Security"), "max-age=31536000");
}

TEST_F(Https, CertificateProblemsStopTheStart)
{
  struct TRow
  {
    const char* what;
    std::function<void(const fs::path& aFolder)> spoil;
    std::string ssl;       // more [SSL] lines
    const char* message;   // what the "Error: " line says
  };
  // Each row spoils one thing after a good pair is written. "Key of another certificate"
  // overwrites key.pem with a new key whose certificate goes to other.pem, so cert.pem no longer
  // matches. "Renamed files" points the configuration at files that do not exist.
  const TRow rows[] = {
    {"missing key", [](const fs::path& aFolder) { fs::remove(aFolder / "key.pem"); }, "",
     "Error: Cannot read the HTTPS key file"},
    {"missing certificate", [](const fs::path& aFolder) { fs::remove(aFolder / "cert.pem"); }, "",
     "Error: Cannot read the HTTPS certificate file"},
    {"not a certificate", [](const fs::path& aFolder) { std::ofstream(aFolder / "cert.pem") << "garbage\n"; }, "",
     "Error: Cannot use the HTTPS certificate file"},
    {"key of another certificate",
     [](const fs::path& aFolder) { MakeCertificate(aFolder / "other.pem", aFolder / "key.pem", "other"); }, "",
     "Error: The HTTPS key file"},
    {"renamed files", [](const fs::path&) {}, "CertFile=mine.pem\nKeyFile=mine.key\n",
     "Error: Cannot read the HTTPS certificate file"},
    {"TLS 1.1 named", [](const fs::path&) {}, "SSLVersions=tlsv1_1, tlsv1_2\n",
     "Error: SSLOptions.SSLVersions names tlsv1_1, which is not safe and is refused"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.what);
    const unsigned short port = TServerProcess::FreePort();
    const unsigned short sslPort = TServerProcess::FreePort();
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=" + std::to_string(port) + "\nSSLPort=" + std::to_string(sslPort) + "\n[SSL]\n" +
                       row.ssl;
    TServerProcess server(options);
    MakeCertificate(server.Folder() / "cert.pem", server.Folder() / "key.pem", "first");
    // The key is read before spoiling, so the secret check below has text even in the row that
    // deletes the key.
    const std::string key = ReadText(server.Folder() / "key.pem");
    row.spoil(server.Folder());
    // Start reports failure, yet the process stays up, as CheckAlive shows below.
    EXPECT_FALSE(server.Start()) << "a start that failed";
    // The caption, the failed listener and the log hint, the separator's
    // three lines, then the error; no listener is announced as active.
    ASSERT_TRUE(server.WaitForLineCount(7));
    const std::vector<std::string> lines = server.OutputLines();
    EXPECT_EQ(lines[1], "HTTPS Server failed to open port: " + std::to_string(sslPort));
    EXPECT_FALSE(HasLineStartingWith(lines, "HTTP Server is active"));
    EXPECT_FALSE(HasLineStartingWith(lines, "HTTPS Server is active"));
    EXPECT_TRUE(HasLineStartingWith(lines, row.message)) << lines.back();
    // The log entry is written right after the window's line.
    std::string log;
    // substr(7) drops "Error: " (7 characters) so the log is searched for the message alone. It
    // polls up to 200 × 10 ms, two seconds.
    for (int wait = 0; wait < 200 && log.find(std::string(row.message).substr(7)) == std::string::npos; ++wait)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = ReadLog(server.Folder() / "quorlane.log");
    }
    EXPECT_NE(log.find(std::string(row.message).substr(7)), std::string::npos) << log;
    // Neither listener serves: the window stays open without a server.
    EXPECT_FALSE(TConnection(sslPort).IsOpen());
    EXPECT_FALSE(TConnection(port).IsOpen());
    EXPECT_TRUE(server.CheckAlive());
    // The key's contents appear nowhere.
    const std::string secret = key.substr(key.find('\n') + 1, 40);
    for (const std::string& line : lines)
      EXPECT_EQ(line.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_TRUE(ExitedCleanly(server.Stop()));
  }
}

TEST_F(Https, HttpsPortInUseNamesThatListenerAndAnnouncesNone)
{
  const unsigned short port = TServerProcess::FreePort();
  const unsigned short sslPort = TServerProcess::FreePort();
  // Something else listens on the HTTPS port, on every interface.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(sslPort);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The blocker keeps listening until the server has been stopped, so the HTTPS bind fails during
  // the whole start.
  ASSERT_EQ(::listen(blocker, 4), 0);

  TServerOptions options;
  options.mPortIni = "[PORTS]\nPort=" + std::to_string(port) + "\nSSLPort=" + std::to_string(sslPort) + "\n";
  TServerProcess server(options);
  MakeCertificate(server.Folder() / "cert.pem", server.Folder() / "key.pem", "first");
  EXPECT_FALSE(server.Start());
  const std::string error = "Error: HTTPS port " + std::to_string(sslPort) +
                            ": Could not bind socket. Address and port are already in use.";
  ASSERT_TRUE(server.WaitForLine(error));
  // No line announces HTTP as active, although the HTTP listener was opened before the HTTPS one
  // failed.
  const std::vector<std::string> expected = {
    "IntraWeb Application",
    "HTTPS Server failed to open port: " + std::to_string(sslPort),
    "  See application log file for details.",
    "",
    "---------------------",
    "",
    error,
  };
  EXPECT_EQ(server.OutputLines(), expected);
  std::string log;
  for (int wait = 0; wait < 200 && log.find(error) == std::string::npos; ++wait)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = ReadLog(server.Folder() / "quorlane.log");
  }
  EXPECT_NE(log.find(error), std::string::npos) << log;
  // The HTTP listener it opened first is closed again; the process runs on
  // without a server until it is closed.
  EXPECT_FALSE(TConnection(port).IsOpen());
  EXPECT_TRUE(server.CheckAlive());
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
  ::close(blocker);
}

TEST_F(Https, SighupTakesANewCertificateForNewConnectionsOnly)
{
  StartServer();
  THttpClient browser(mSslPort, Tls);
  browser.StartSession();
  // A fresh connection shows the certificate made by StartServer, with common name "first".
  EXPECT_EQ(TConnection(mSslPort, Tls).PeerCommonName(), "first");

  // A live connection keeps the certificate it started with.
  TConnection kept(mSslPort, Tls);
  ASSERT_TRUE(kept.IsOpen());
  // The files are replaced while the kept connection stays open on the old certificate.
  MakeCertificate(mServer->Folder() / "cert.pem", mServer->Folder() / "key.pem", "second");
  mServer->Signal(SIGHUP);
  ASSERT_TRUE(mServer->WaitForLine("HTTPS certificate reloaded."));
  EXPECT_EQ(TConnection(mSslPort, Tls).PeerCommonName(), "second");
  // The kept connection still reports the old name and, below, still serves a request over its
  // existing TLS session.
  EXPECT_EQ(kept.PeerCommonName(), "first");
  ASSERT_TRUE(kept.Send("GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::optional<THttpResponse> stillServed = kept.ReadResponse();
  ASSERT_TRUE(stillServed.has_value());
  EXPECT_EQ(stillServed->mStatus, 200);
  EXPECT_EQ(browser.Get("/$/page").mStatus, 200) << "the session outlives the reload";

  // A broken pair is refused and the working one stays.
  MakeCertificate(mServer->Folder() / "other.pem", mServer->Folder() / "key.pem", "third");
  mServer->Signal(SIGHUP);
  EXPECT_TRUE(mServer->WaitForErrorLine("HTTPS certificate reload failed; the current certificate stays in use"));
  EXPECT_EQ(TConnection(mSslPort, Tls).PeerCommonName(), "second");
  EXPECT_EQ(browser.Get("/$/page").mStatus, 200);
  EXPECT_TRUE(mServer->CheckAlive()) << "SIGHUP never ends the process";
}
