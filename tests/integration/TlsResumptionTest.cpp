#include "integration/ServerProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
void MakeCertificate(const fs::path& aFolder, const std::string& aCommonName)
{
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj '/CN=" + aCommonName + "' -keyout '" + (aFolder / "key.pem").string() +
                              "' -out '" + (aFolder / "cert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct TSessionFree
{
  void operator()(SSL_SESSION* aSession) const { SSL_SESSION_free(aSession); }
};
using TSession = std::unique_ptr<SSL_SESSION, TSessionFree>;

struct TVisit
{
  bool answered = false;
  bool resumed = false;
  TSession session; // to resume with next time
};

// One HTTPS request on a fresh connection, offering aResume; the TLS version
// pinned to aVersion, and tickets refused when aNoTicket (so that only the
// server's session-id cache can resume it). With aServerCloses the request
// asks the server to close after its answer; otherwise the client closes
// first, after its own close_notify.
TVisit Visit(unsigned short aPort, int aVersion, bool aNoTicket, SSL_SESSION* aResume, bool aServerCloses = true)
{
  TVisit visit;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, aVersion);
  SSL_CTX_set_max_proto_version(context, aVersion);
  if (aNoTicket)
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(aPort);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  SSL* ssl = SSL_new(context);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)
  {
    SSL_set_fd(ssl, fd);
    if (aResume)
      SSL_set_session(ssl, aResume);
    if (SSL_connect(ssl) == 1)
    {
      const std::string request = std::string("GET /$/health HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                  (aServerCloses ? "Connection: close\r\n" : "") + "\r\n";
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      std::string reply;
      char buffer[4096];
      // To the server's close_notify, or, when the client closes, to the end of the answer.
      while (reply.find("\r\n\r\nOK") == std::string::npos || aServerCloses)
      {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0)
          break;
        reply.append(buffer, static_cast<std::size_t>(got));
      }
      visit.answered = reply.rfind("HTTP/1.1 200", 0) == 0;
      visit.resumed = SSL_session_reused(ssl) == 1;
      visit.session.reset(SSL_get1_session(ssl));
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(context);
  return visit;
}

class TlsResumption : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mSslPort = TServerProcess::FreePort();
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(mSslPort) + "\n";
    mServer = std::make_unique<TServerProcess>(options);
    MakeCertificate(mServer->Folder(), "first");
    ASSERT_TRUE(mServer->Start());
    ASSERT_TRUE(mServer->WaitForLine("HTTPS Server is active on port: " + std::to_string(mSslPort)));
  }

  void TearDown() override
  {
    const int status = mServer->Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }

  void Reload(const std::string& aCommonName)
  {
    MakeCertificate(mServer->Folder(), aCommonName);
    mServer->Signal(SIGHUP);
    ASSERT_TRUE(mServer->WaitForLine("HTTPS certificate reloaded."));
  }

  unsigned short mSslPort = 0;
  std::unique_ptr<TServerProcess> mServer;
};

struct TWay
{
  const char* what;
  int version;
  bool noTicket;
};
constexpr TWay Ways[] = {
  {"TLS 1.2, session ticket", TLS1_2_VERSION, false},
  {"TLS 1.2, session id (no ticket)", TLS1_2_VERSION, true},
  {"TLS 1.3, session ticket", TLS1_3_VERSION, false},
};
} // namespace

TEST_F(TlsResumption, EachWayResumesASessionTheServerClosedInOrder)
{
  for (const TWay& way : Ways)
  {
    SCOPED_TRACE(way.what);
    const TVisit first = Visit(mSslPort, way.version, way.noTicket, nullptr);
    ASSERT_TRUE(first.answered);
    EXPECT_FALSE(first.resumed);
    const TVisit again = Visit(mSslPort, way.version, way.noTicket, first.session.get());
    EXPECT_TRUE(again.answered);
    EXPECT_TRUE(again.resumed);
  }
}

// Ticket keys are made once and kept by every reloaded certificate's
// context: a reload invalidates no ticket.
TEST_F(TlsResumption, TicketsSurviveACertificateReload)
{
  for (const TWay& way : Ways)
  {
    if (way.noTicket)
      continue; // the session-id cache belongs to one context
    SCOPED_TRACE(way.what);
    const TVisit first = Visit(mSslPort, way.version, false, nullptr);
    ASSERT_TRUE(first.answered);
    Reload(std::string("after-") + (way.version == TLS1_2_VERSION ? "12" : "13"));
    const TVisit again = Visit(mSslPort, way.version, false, first.session.get());
    EXPECT_TRUE(again.answered);
    EXPECT_TRUE(again.resumed) << "the reload invalidated the ticket";
  }
}

// The client closes first (as `openssl s_client -sess_out` does): the server
// must still end TLS in order, or OpenSSL drops the session from the
// server's cache and a session id never resumes.
TEST_F(TlsResumption, ASessionIdResumesAfterTheClientClosedFirst)
{
  const TVisit first = Visit(mSslPort, TLS1_2_VERSION, true, nullptr, false);
  ASSERT_TRUE(first.answered);
  const TVisit again = Visit(mSslPort, TLS1_2_VERSION, true, first.session.get(), false);
  EXPECT_TRUE(again.answered);
  EXPECT_TRUE(again.resumed);
}
