// A real connection object on a real loopback socket pair, driven by its
// worker's I/O context, which the test polls. Time is the worker's injected
// clock: the test moves it and calls the worker's sweep, so each deadline is
// checked at its exact edge without waiting.
#include "server/HttpConnection.h"

#include "core/ErrorLog.h"
#include "core/Limits.h"
#include "design/Designs.h"
#include "dispatch/Dispatcher.h"
#include "handlers/ContentBase.h"
#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "pages/AppForm.h"
#include "server/ConnectionSet.h"
#include "server/Worker.h"
#include "session/SessionServices.h"
#include "session/SessionDirectory.h"
#include "session/SessionTable.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
constexpr std::uint32_t Loopback = 0x7F000001;
constexpr std::size_t BigFileBytes = 4 * 1024 * 1024; // sent from disk, in pieces

class TMainPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TMainPage>(i, "TConnectionTestPage", &TIWAppForm::StaticClassInfo()).Creatable();
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

// Answers with the number of parameters the request carries.
class TCountingHandler : public TContentBase
{
public:
  TCountingHandler()
  {
    mFileMustExist = false;
    mCanStartSession = true;
    mRequiresSessionStart = false;
  }
  bool Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string&, TIWApplication&,
               const TStrings&) override
  {
    aReply.WriteString(std::to_string(aRequest.Params().size()) + " parameters");
    return true;
  }
};

// A self-signed certificate and its key, made in memory.
std::shared_ptr<net::ssl::context> ServerTlsContext()
{
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX_use_certificate(context->native_handle(), certificate);
  SSL_CTX_use_PrivateKey(context->native_handle(), key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

// A TLS client over memory buffers: the test carries its bytes to and from
// the socket, and may re-frame them.
class TTlsClient
{
public:
  TTlsClient() : mContext(SSL_CTX_new(TLS_client_method())), mSsl(SSL_new(mContext))
  {
    SSL_set_bio(mSsl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(mSsl);
  }
  ~TTlsClient()
  {
    SSL_free(mSsl);
    SSL_CTX_free(mContext);
  }
  TTlsClient(const TTlsClient&) = delete;
  TTlsClient& operator=(const TTlsClient&) = delete;

  SSL* Ssl() { return mSsl; }
  // What the client has to send.
  std::string TakeOutput()
  {
    std::string bytes;
    char piece[4096];
    int read;
    while ((read = BIO_read(SSL_get_wbio(mSsl), piece, sizeof piece)) > 0)
      bytes.append(piece, static_cast<std::size_t>(read));
    return bytes;
  }
  void GiveInput(const std::string& aBytes)
  {
    if (!aBytes.empty())
      BIO_write(SSL_get_rbio(mSsl), aBytes.data(), static_cast<int>(aBytes.size()));
  }

private:
  SSL_CTX* mContext;
  SSL* mSsl;
};

// The first TLS record of aBytes split into two records of the same type.
std::string SplitFirstRecord(const std::string& aBytes)
{
  const std::size_t length = (static_cast<unsigned char>(aBytes[3]) << 8) | static_cast<unsigned char>(aBytes[4]);
  const std::string payload = aBytes.substr(5, length);
  auto record = [&](const std::string& aPayload) {
    std::string bytes = aBytes.substr(0, 3);
    bytes += static_cast<char>(aPayload.size() >> 8);
    bytes += static_cast<char>(aPayload.size() & 0xFF);
    return bytes + aPayload;
  };
  const std::size_t half = payload.size() / 2;
  return record(payload.substr(0, half)) + record(payload.substr(half)) + aBytes.substr(5 + length);
}

class HttpConnectionTest : public ::testing::Test
{
protected:
  HttpConnectionTest()
      : mFolder(fs::temp_directory_path() / ("quorlane-connection-" + std::to_string(::getpid()))),
        mServices(mDesigns), mSessions([this] { return mNow; }, {60'000, 600'000}, mServices),
        mWebRoot(MakeWebRoot(), [this] { return mNow; }, false), mConnections(Limits(), &mErrorLog),
        mWorker([this] { return mNow; })
  {
    mServices.pages.mainForm = &TMainPage::StaticClassInfo();
    mHandlers.Insert("/form", "", std::make_unique<TCountingHandler>());
    TDispatcherSettings settings;
    settings.errorLog = &mErrorLog;
    mDispatcher.emplace(std::move(settings), mHandlers, mSessions, mDirectory, mWebRoot);
  }

  ~HttpConnectionTest() override
  {
    mClient.close();
    Pump();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  static TConnectionLimits Limits()
  {
    TConnectionLimits limits;
    limits.headerTimeout = std::chrono::milliseconds(5'000);
    limits.requestTimeout = std::chrono::milliseconds(15'000);
    limits.keepAliveTimeout = std::chrono::milliseconds(20'000);
    limits.writeTimeout = std::chrono::milliseconds(30'000);
    limits.lingerTimeout = std::chrono::milliseconds(2'000);
    return limits;
  }

  fs::path MakeWebRoot()
  {
    fs::create_directories(mFolder);
    std::ofstream(mFolder / "big.txt", std::ios::binary) << std::string(BigFileBytes, 'b');
    return mFolder;
  }

  // Accepts a connection from mClient on the worker and starts it.
  void Connect(bool aTls = false, bool aSmallBuffers = false)
  {
    tcp::acceptor acceptor(mWorker.Context(), tcp::endpoint(net::ip::address_v4::loopback(), 0));
    mClient.open(tcp::v4());
    if (aSmallBuffers)
      mClient.set_option(net::socket_base::receive_buffer_size(4096));
    mClient.connect(acceptor.local_endpoint());
    // Each write leaves at once: the server may owe an acknowledgement.
    mClient.set_option(tcp::no_delay(true));
    mClient.non_blocking(true);
    TSocket server(mWorker.Context());
    acceptor.accept(server);
    server.set_option(tcp::no_delay(true)); // as the server sets it
    if (aSmallBuffers)
      server.set_option(net::socket_base::send_buffer_size(4096));
    std::shared_ptr<TConnection> connection;
    if (aTls)
      connection = std::make_shared<TTlsConnection>(std::move(server), Loopback, mWorker, ServerTlsContext(),
                                                    *mDispatcher, mConnections);
    else
    {
      auto plain = std::make_shared<TPlainConnection>(std::move(server), Loopback, mWorker, *mDispatcher, mConnections);
      mPlain = plain;
      connection = plain;
    }
    ASSERT_EQ(mConnections.Admit(connection, Loopback), TAdmission::Admitted);
    connection->Start();
    mConnection = connection;
    connection.reset();
    Pump();
  }

  // Runs every handler that is ready.
  void Pump()
  {
    mWorker.Context().restart();
    while (mWorker.Context().poll() > 0)
    {
    }
  }

  bool Open() const { return !mConnection.expired(); }

  // Moves the clock to aTime (ms since the test's start) and sweeps.
  void At(TMillis aTime)
  {
    mNow = Start + aTime;
    mWorker.Sweep();
    Pump();
  }

  void Send(std::string_view aBytes)
  {
    mClient.non_blocking(false);
    net::write(mClient, net::buffer(aBytes.data(), aBytes.size()));
    mClient.non_blocking(true);
    Pump();
  }

  // What the server has sent so far, at most aMost bytes; mEnded once it
  // closed its side.
  std::string Received(std::size_t aMost = std::string::npos)
  {
    Pump();
    std::string bytes;
    char piece[16384];
    while (bytes.size() < aMost)
    {
      boost::system::error_code error;
      const std::size_t read =
          mClient.read_some(net::buffer(piece, std::min(sizeof piece, aMost - bytes.size())), error);
      if (error == net::error::would_block)
        break;
      if (error)
      {
        mEnded = true;
        break;
      }
      bytes.append(piece, read);
      Pump();
    }
    return bytes;
  }

  // Runs aClient's handshake over the socket; the first record it sends
  // split in two when aSplit.
  bool Handshake(TTlsClient& aClient, bool aSplit)
  {
    bool first = true;
    for (int round = 0; round < 20; ++round)
    {
      const int result = SSL_do_handshake(aClient.Ssl());
      std::string out = aClient.TakeOutput();
      if (!out.empty())
      {
        Send(first && aSplit ? SplitFirstRecord(out) : out);
        first = false;
      }
      if (result == 1)
        return true;
      if (SSL_get_error(aClient.Ssl(), result) != SSL_ERROR_WANT_READ)
        return false;
      aClient.GiveInput(Received());
    }
    return false;
  }

  static constexpr TMillis Start = 1'000'000;
  TMillis mNow = Start;
  fs::path mFolder;
  std::ostringstream mErrors;
  TErrorLog mErrorLog{mErrors};
  TDesigns mDesigns;
  TSessionServices mServices;
  THandlers mHandlers;
  TSessionTable mSessions;
  TSessionDirectory mDirectory{mSessions, nullptr, {}, nullptr, nullptr, &mErrorLog};
  TWebRoot mWebRoot;
  std::optional<TDispatcher> mDispatcher;
  TConnectionSet mConnections;
  TWorker mWorker;
  net::io_context mClientContext;
  tcp::socket mClient{mClientContext};
  std::weak_ptr<TConnection> mConnection;
  std::weak_ptr<TPlainConnection> mPlain;
  bool mEnded = false;
};

constexpr std::string_view Health = "GET /$/health HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(HttpConnectionTest, HeadersMustArriveWithinTheHeaderTimeoutOfTheAccept)
{
  Connect();
  At(1'000);
  Send("GET /$/health HTTP/1.1\r\n"); // a first byte does not restart the first request's clock
  At(4'999);
  EXPECT_TRUE(Open());
  At(5'000);
  EXPECT_FALSE(Open());
}

TEST_F(HttpConnectionTest, LaterRequestHeadersGetTheHeaderTimeoutFromTheirFirstByte)
{
  Connect();
  Send(Health);
  ASSERT_NE(Received().find("200 OK"), std::string::npos);
  At(10'000);
  Send("GET /$/health HTTP/1.1\r\n");
  At(14'999);
  EXPECT_TRUE(Open());
  At(15'000);
  EXPECT_FALSE(Open());
}

TEST_F(HttpConnectionTest, WholeRequestMustArriveWithinTheRequestTimeoutOfItsFirstByte)
{
  Connect();
  At(1'000);
  Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 10\r\n\r\na=1");
  At(15'999);
  EXPECT_TRUE(Open());
  At(16'000);
  EXPECT_FALSE(Open());
}

TEST_F(HttpConnectionTest, KeptAliveConnectionWaitsTheKeepAliveTimeoutFromItsLastReply)
{
  Connect();
  At(3'000);
  Send(Health);
  ASSERT_NE(Received().find("200 OK"), std::string::npos);
  At(22'999);
  EXPECT_TRUE(Open());
  At(23'000);
  EXPECT_FALSE(Open());
  Received();
  EXPECT_TRUE(mEnded);
}

TEST_F(HttpConnectionTest, EmptyLinesBeforeARequestAreIgnoredWithoutMovingTheDeadline)
{
  Connect();
  Send(Health);
  ASSERT_NE(Received().find("200 OK"), std::string::npos);
  At(19'000);
  Send("\r\n\n\r\n");
  At(19'999);
  EXPECT_TRUE(Open());
  Send("\r\n" + std::string(Health));
  const std::string reply = Received();
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("400"), std::string::npos) << reply;
  EXPECT_TRUE(Open());
  // Line ends alone never keep a connection: its idle deadline holds.
  At(39'998);
  Send("\r\n");
  At(39'999);
  EXPECT_FALSE(Open());
}

TEST_F(HttpConnectionTest, EachPieceOfAReplyMustLeaveWithinTheWriteTimeout)
{
  Connect(false, true);
  Send("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing: the reply stops in full socket buffers.
  At(29'999);
  EXPECT_TRUE(Open());
  // Reading makes room; the next pieces get the timeout anew.
  std::size_t received = Received(200'000).size();
  ASSERT_GT(received, 0u);
  At(59'998);
  EXPECT_TRUE(Open());
  At(59'999);
  EXPECT_FALSE(Open());
  received += Received().size();
  EXPECT_LT(received, BigFileBytes);
}

TEST_F(HttpConnectionTest, LastReplyIsFollowedByAtMostTheLingerTimeout)
{
  Connect();
  At(1'000);
  Send("GET /$/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(Received().find("200 OK"), std::string::npos);
  EXPECT_TRUE(mEnded); // our side is shut
  At(2'999);
  EXPECT_TRUE(Open()); // still reading what the client might send
  At(3'000);
  EXPECT_FALSE(Open());
}

TEST_F(HttpConnectionTest, TlsHandshakeSharesTheHeaderDeadlineAndAFailedOneIsCounted)
{
  Connect(true);
  // A handshake record begun and never finished.
  Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  At(4'999);
  EXPECT_TRUE(Open());
  EXPECT_EQ(mConnections.TakeFailedHandshakes(), 0u);
  At(5'000);
  EXPECT_FALSE(Open());
  EXPECT_EQ(mConnections.TakeFailedHandshakes(), 1u);
}

TEST_F(HttpConnectionTest, UnfinishedHandshakeIsIdleAndClosesToMakeRoomWithoutCountingAsFailed)
{
  // What a client may have sent when the handshake stops: part of its
  // ClientHello, or all of it (the server has answered and waits for the
  // client's next flight).
  for (const bool wholeHello : {false, true})
  {
    SCOPED_TRACE(wholeHello ? "a whole ClientHello" : "part of a ClientHello");
    const TMillis accepted = mNow;
    Connect(true);
    TTlsClient client;
    ASSERT_EQ(SSL_do_handshake(client.Ssl()), -1);
    const std::string hello = client.TakeOutput();
    ASSERT_GT(hello.size(), 20u);
    At(mNow - Start + 1'000);
    Send(wholeHello ? hello : hello.substr(0, 20));
    if (wholeHello)
    {
      ASSERT_FALSE(Received().empty()) << "the server's answer to the ClientHello";
    }
    ASSERT_TRUE(Open());
    EXPECT_EQ(mConnection.lock()->IdleSince(), accepted) << "idle since its accept";
    mConnection.lock()->CloseIfIdle();
    Pump();
    EXPECT_FALSE(Open());
    EXPECT_EQ(mConnections.TakeFailedHandshakes(), 0u) << "closed to make room: no client's failure";
    EXPECT_EQ(mWorker.Counters().Get(TCounterIndex::HandshakesFailed), 0u);
    mClient.close();
  }
}

TEST_F(HttpConnectionTest, ClientHelloSplitOverTwoRecordsIsAHandshakeAndIdleCloseSendsCloseNotify)
{
  Connect(true);
  TTlsClient client;
  ASSERT_TRUE(Handshake(client, true)) << Received();
  const std::string request(Health);
  ASSERT_EQ(SSL_write(client.Ssl(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  At(1'000);
  Send(client.TakeOutput());
  client.GiveInput(Received());
  char reply[4096];
  const int read = SSL_read(client.Ssl(), reply, sizeof reply);
  ASSERT_GT(read, 0);
  EXPECT_NE(std::string(reply, static_cast<std::size_t>(read)).find("200 OK"), std::string::npos);

  // The keep-alive deadline ends the connection in order: close_notify.
  At(20'999);
  EXPECT_TRUE(Open());
  At(21'000);
  client.GiveInput(Received());
  EXPECT_EQ(SSL_read(client.Ssl(), reply, sizeof reply), 0);
  EXPECT_TRUE(SSL_get_shutdown(client.Ssl()) & SSL_RECEIVED_SHUTDOWN);
  SSL_shutdown(client.Ssl());
  Send(client.TakeOutput());
  EXPECT_FALSE(Open());
  EXPECT_EQ(mConnections.TakeFailedHandshakes(), 0u);
}

TEST_F(HttpConnectionTest, ServerShutdownEndsAWaitingTlsConnectionWithCloseNotify)
{
  Connect(true);
  TTlsClient client;
  ASSERT_TRUE(Handshake(client, false));
  const std::string request(Health);
  ASSERT_EQ(SSL_write(client.Ssl(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  Send(client.TakeOutput());
  client.GiveInput(Received());
  char reply[4096];
  ASSERT_GT(SSL_read(client.Ssl(), reply, sizeof reply), 0);

  mConnection.lock()->Shutdown();
  client.GiveInput(Received());
  EXPECT_EQ(SSL_read(client.Ssl(), reply, sizeof reply), 0);
  EXPECT_TRUE(SSL_get_shutdown(client.Ssl()) & SSL_RECEIVED_SHUTDOWN);
}

TEST_F(HttpConnectionTest, PlainHttpOnTheTlsPortGetsThePlainAnswer)
{
  Connect(true);
  Send(Health);
  const std::string reply = Received();
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
  EXPECT_NE(reply.find("This port speaks HTTPS"), std::string::npos);
}

TEST_F(HttpConnectionTest, IdleConnectionKeepsSmallBuffersAfterALargeFormAndAFile)
{
  Connect();
  // As many fields as a request may carry, 60 bytes each.
  std::string form;
  for (std::size_t i = 0; i < limits::MaxFormFields; ++i)
    form += (i == 0 ? "" : "&") + std::string("f=") + std::string(57, 'v');
  Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
       std::to_string(form.size()) + "\r\n\r\n" + form);
  std::string reply;
  for (int i = 0; i < 100 && reply.find("1000 parameters") == std::string::npos; ++i)
    reply += Received();
  ASSERT_NE(reply.find("1000 parameters"), std::string::npos) << reply.substr(0, 300);
  ASSERT_FALSE(mPlain.expired());
  EXPECT_LE(mPlain.lock()->RetainedBytes(), 2 * limits::KeptBufferBytes);

  Send("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t received = 0;
  for (int i = 0; i < 100'000 && received < BigFileBytes; ++i)
    received += Received().size();
  ASSERT_GE(received, BigFileBytes);
  ASSERT_FALSE(mPlain.expired());
  EXPECT_LE(mPlain.lock()->RetainedBytes(), 2 * limits::KeptBufferBytes);
}

TEST_F(HttpConnectionTest, FileThatCannotBeReadInTheMiddleOfAReplyIsReported)
{
  Connect(false, true);
  Send("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t received = Received(100'000).size();
  ASSERT_EQ(received, 100'000u);
  // The server has read at most a piece and what the socket buffers hold
  // beyond that: the rest of the reply cannot be read.
  fs::resize_file(mFolder / "big.txt", 300'000);
  for (int i = 0; i < 10'000 && Open(); ++i)
    received += Received().size();
  EXPECT_FALSE(Open());
  EXPECT_LT(received, BigFileBytes);
  const std::string log = mErrors.str();
  EXPECT_NE(log.find("file read failed"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /big.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log; // one line
  // Cut off, it is an answer all the same: counted once, with what left.
  EXPECT_EQ(mWorker.Counters().Get(TCounterIndex::Answer(false, 200)), 1u);
  EXPECT_GE(mWorker.Counters().Get(TCounterIndex::BytesSent), 100'000u);
  EXPECT_LT(mWorker.Counters().Get(TCounterIndex::BytesSent), BigFileBytes);
}

TEST_F(HttpConnectionTest, AFormOfTooManyFieldsIsRefusedBeforeAnyIsDecoded)
{
  struct TCase
  {
    const char* name;
    std::size_t queryFields;
    std::size_t bodyFields;
    const char* answer;
  };
  const TCase cases[] = {
    {"the limit, in the body", 0, limits::MaxFormFields, "1000 parameters"},
    {"one more, in the body", 0, limits::MaxFormFields + 1, "HTTP/1.1 413 Payload Too Large"},
    {"the query and the body together", 600, limits::MaxFormFields - 599, "HTTP/1.1 413 Payload Too Large"},
    {"empty parts count for nothing", 0, 0, "0 parameters"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    Connect();
    std::string query;
    for (std::size_t i = 0; i < c.queryFields; ++i)
      query += "&q";
    std::string form = c.bodyFields == 0 ? std::string(30'000, '&') : "a";
    for (std::size_t i = 1; i < c.bodyFields; ++i)
      form += "&a";
    Send("POST /form?" + query + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    std::string reply;
    for (int i = 0; i < 100 && reply.find(c.answer) == std::string::npos; ++i)
      reply += Received();
    EXPECT_NE(reply.find(c.answer), std::string::npos) << reply.substr(0, 300);
    if (std::string_view(c.answer).find("413") != std::string_view::npos)
    {
      EXPECT_NE(reply.find("The form has too many fields: at most 1000 are taken."), std::string::npos);
      EXPECT_EQ(reply.find("parameters"), std::string::npos) << "the handler never ran";
    }
    mClient.close();
    Pump();
  }
}
} // namespace
