// Raw client bytes through the server's own road: Beast's parser filling a
// THttpRequest under the connection's limits, the checks made once the
// header is in, the dispatcher with the application's pages and handlers, a
// real session table and a web root with links pointing out of it, and the
// reply as FormatHead writes it. One input is one connection: it may carry
// several requests, read in pieces of varying size as a socket delivers
// them, and ends with the client closing. Each input goes to two servers:
// one set up as the application's design says, one behind a trusted proxy
// (HTTPS-only, with a route in its cookies).
//
// "@@" anywhere in an input stands for the cookie value of a live session,
// which the harness keeps from input to input (and starts again when an
// input ends it), so that pages and handlers run with a session.
//
// What every reply must satisfy, besides what the sanitizers catch: nothing
// of the files outside the web root, no path of the server and no other
// session's identifier in it; a status from 100 to 599; a head whose only
// CR and LF are its line ends; one Content-Length (none on a bodiless
// status) equal to the body's length; a compressed body that inflates.
#include "FuzzCheck.h"

#include "Application.h"

#include "controller/ServerControllerBase.h"
#include "core/Limits.h"
#include "core/Strings.h"
#include "design/GlobalDesigns.h"
#include "handlers/Handlers.h"
#include "http/Html.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "runner/ServerHost.h"
#include "runner/Start.h"
#include "session/Parking.h"
#include "session/SessionTable.h"
#include "server/ConnectionRules.h"
#include "server/RequestParser.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace http = beast::http;
namespace net = boost::asio;

namespace
{
constexpr std::string_view CookiePlaceholder = "@@";
// Where the clients connect from: this machine (the status address answers
// it), and for the proxied server its proxy, 10.1.2.3 (trusted, but not
// answered by the status address).
constexpr std::uint32_t LoopbackPeer = 0x7F000001;
constexpr std::uint32_t ProxyPeer = 0x0A010203;
// Sessions whose first-request timeout has passed are ended this often (in
// inputs), as the expiry thread would.
constexpr std::size_t ExpiryEvery = 4096;
constexpr std::size_t LargeFileBytes = TWebRoot::MaxCachedFileBytes + 4096; // sent from disk

// QUORLANE_FUZZ_TRACE=1 prints each request line and reply head, to see
// what an input does.
bool Trace()
{
  static const bool trace = std::getenv("QUORLANE_FUZZ_TRACE") != nullptr;
  return trace;
}

std::string RandomHex(std::size_t aLength)
{
  std::random_device random;
  std::string text;
  while (text.size() < aLength)
    text += "0123456789abcdef"[random() % 16];
  return text;
}

void WriteFile(const fs::path& aFile, std::string_view aContent)
{
  std::ofstream out(aFile, std::ios::binary);
  out << aContent;
  FUZZ_CHECK(out.good());
}

// The scratch folder of each harness process is /tmp/quorlane-fuzz-<pid>-<random>.
// A process that crashed could not remove its own: the next one removes
// those whose process has gone.
constexpr std::string_view ScratchPrefix = "quorlane-fuzz-";

void RemoveAbandonedFolders()
{
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::temp_directory_path(), error))
  {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(ScratchPrefix))
      continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + ScratchPrefix.size()));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
      fs::remove_all(entry.path(), error);
  }
}

// The program folder the server runs from: wwwroot/ (the project's web root
// and a few files of the harness's, some of them symbolic links out of it)
// and outside/, whose files all hold the marker.
struct TScratch
{
  fs::path folder;
  std::string name;   // the folder's own name, which no reply may show
  std::string marker; // in every file outside the web root

  TScratch()
  {
    RemoveAbandonedFolders();
    name = std::string(ScratchPrefix) + std::to_string(::getpid()) + "-" + RandomHex(8);
    folder = fs::temp_directory_path() / name;
    marker = "outside-" + RandomHex(24);
    const fs::path root = folder / "wwwroot";
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    fs::copy(QUORLANE_WWWROOT, root, fs::copy_options::recursive);
    fs::create_directories(root / "docs");

    for (const char* file : {"secret.txt", "secret.css", "secret.js", "secret.iwp", "secret.html"})
      WriteFile(outside / file, marker + "\n");
    WriteFile(outside / "big.txt", marker + std::string(LargeFileBytes, 'o') + marker);
    WriteFile(root / "docs" / "readme.txt", "inside\n");
    WriteFile(root / "docs" / "big.txt", std::string(LargeFileBytes, 'i'));
    WriteFile(root / "page.iwp", "<p>a template served as it is</p>\n");

    const std::pair<const char*, fs::path> links[] = {
      {"leak.txt", "../outside/secret.txt"},
      {"leak.css", outside / "secret.css"}, // absolute
      {"leak.js", "../outside/secret.js"},
      {"leak.iwp", "../outside/secret.iwp"},
      {"leak.html", "../outside/secret.html"},
      {"big-leak.txt", "../outside/big.txt"},
      {"outside", "../outside"},            // a folder
      {"images/up", "../.."},               // the program folder
      {"docs/index.iwp", "../../outside/secret.iwp"},
      {"alias.txt", "docs/readme.txt"},     // inside: served
    };
    for (const auto& [link, target] : links)
      fs::create_symlink(target, root / link);
  }
};

// The client's bytes as a socket hands them out: in pieces of varying size
// (the same for the same input), then the end of the stream. Beast's read
// functions take it as a synchronous stream; they run the same loop over
// basic_parser::put as the asynchronous reads of a connection.
class TPieceStream
{
public:
  explicit TPieceStream(std::string_view aBytes) : mBytes(aBytes), mState(aBytes.size() * 0x9E3779B97F4A7C15ull | 1) {}

  template <class TBuffers>
  std::size_t read_some(const TBuffers& aBuffers, beast::error_code& aError)
  {
    if (mAt == mBytes.size())
    {
      aError = net::error::eof;
      return 0;
    }
    aError = {};
    const std::size_t piece = std::min({NextPiece(), mBytes.size() - mAt, net::buffer_size(aBuffers)});
    net::buffer_copy(aBuffers, net::buffer(mBytes.data() + mAt, piece));
    mAt += piece;
    return piece;
  }

  template <class TBuffers>
  std::size_t read_some(const TBuffers& aBuffers)
  {
    beast::error_code error;
    const std::size_t read = read_some(aBuffers, error);
    if (error)
      throw beast::system_error(error);
    return read;
  }

private:
  // Half the time all that has come, else 1 to 1460 bytes (one segment).
  std::size_t NextPiece()
  {
    mState ^= mState << 13;
    mState ^= mState >> 7;
    mState ^= mState << 17;
    return mState % 2 ? mBytes.size() : 1 + (mState >> 1) % 1460;
  }

  std::string_view mBytes;
  std::size_t mAt = 0;
  std::uint64_t mState;
};

// One server as the runner builds it from the controller and a program
// folder (its port.ini, its wwwroot/), and a live session on it, kept from
// one input to the next.
class TFuzzServer
{
public:
  // aPeer: the address its clients connect from; aBrowserHeaders: what the
  // live session's browser sends with each request.
  TFuzzServer(const fs::path& aProgramFolder, std::uint32_t aPeer, std::string aBrowserHeaders)
      : mController(TIWServerControllerBase::CreateController(GlobalDesigns(), aProgramFolder)),
        mHost(std::make_unique<TServerHost>(*mController, aProgramFolder)), mCookieName(mController->CookieName()),
        mPeer(aPeer), mBrowserHeaders(std::move(aBrowserHeaders))
  {
  }

  std::uint32_t Peer() const { return mPeer; }

  const TDispatcher& Dispatcher() const { return mHost->dispatcher; }
  const std::string& CookieName() const { return mCookieName; }
  const std::string& LiveCookie() const { return mLiveCookie; }

  // Makes sure that LiveCookie names a live session that has seen the start
  // sequence and the main page: a browser's, after its first three requests.
  void KeepLiveSession()
  {
    if (!mLiveCookie.empty())
      if (const auto session = mHost->sessions.Find(SessionId(mLiveCookie)); session && !session->Dead())
        return;
    THttpReply reply;
    Serve("GET / HTTP/1.1\r\n" + mBrowserHeaders + "\r\n", reply);
    const std::string_view setCookie = reply.HeaderValue("Set-Cookie");
    const std::string prefix = mCookieName + "=";
    FUZZ_CHECK(setCookie.starts_with(prefix));
    mLiveCookie = std::string(setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size()));
    const std::string headers = mBrowserHeaders + "Cookie: " + prefix + mLiveCookie + "\r\n\r\n";
    Serve("GET /$/start?w=1280&h=800 HTTP/1.1\r\n" + headers, reply);
    FUZZ_CHECK(reply.Status() == 302);
    Serve("GET /$/page HTTP/1.1\r\n" + headers, reply);
    FUZZ_CHECK(reply.Status() == 200);
    const auto session = mHost->sessions.Find(SessionId(mLiveCookie));
    FUZZ_CHECK(session && !session->Fresh());
  }

  // Ends the sessions an input started (their cookie values), as a logout
  // would: they would pile up from input to input, and libFuzzer would scan
  // for leaks after every input that leaves more allocations than it frees.
  void EndSessions(const std::vector<std::string>& aCookies)
  {
    for (const std::string& cookie : aCookies)
    {
      const std::shared_ptr<TIWApplication> session = mHost->sessions.Find(SessionId(cookie));
      if (!session || cookie == mLiveCookie)
        continue;
      {
        std::lock_guard lock(session->Lock());
        if (session->Dead())
          continue;
        mHost->sessions.Remove(*session);
      }
      DestroySession(*session);
    }
  }

  void AfterInput()
  {
    if (++mInputs % ExpiryEvery == 0)
      mHost->sessions.ExpireIdle();
  }

private:
  // A cookie value without its route.
  static std::string_view SessionId(std::string_view aCookie) { return aCookie.substr(0, aCookie.find('.')); }

  // One complete request, dispatched as a connection does.
  void Serve(std::string_view aRequest, THttpReply& aReply)
  {
    THttpRequest request;
    TRequestParser parser(request);
    beast::error_code error;
    parser.put(net::buffer(aRequest.data(), aRequest.size()), error);
    FUZZ_CHECK(!error && parser.is_done());
    request.SetPeerAddress(mPeer);
    aReply.Reset();
    // One request at a time, and no session store: nothing to wait for.
    TParking parking;
    FUZZ_CHECK(mHost->dispatcher.Dispatch(request, aReply, parking));
  }

  std::unique_ptr<TIWServerControllerBase> mController;
  std::unique_ptr<TServerHost> mHost;
  std::string mCookieName;
  std::uint32_t mPeer;
  std::string mBrowserHeaders;
  std::string mLiveCookie;
  std::size_t mInputs = 0;
};

// What the harness keeps for the whole run: the scratch folder and two
// servers over the same web root. Every input goes to both: one as the
// application's design sets it up, one behind a trusted proxy that
// terminates HTTPS for it, with plain requests redirected to HTTPS (the
// address built from the Host header) and a route in the session cookie.
struct TFuzzWorld
{
  TScratch scratch;
  std::stringbuf errorLog; // standard error, where the dispatchers report faults
  std::unique_ptr<TFuzzServer> plain;
  std::unique_ptr<TFuzzServer> proxied;

  TFuzzWorld()
  {
    // The harness reads the reports instead (they must not show a session).
    std::cerr.rdbuf(&errorLog);
    RegisterApplication();
    TIWStart::RegisterFramework();
    plain = std::make_unique<TFuzzServer>(scratch.folder, LoopbackPeer, "Host: fuzz\r\n");
    THandlers::Global().Lock();
    const fs::path behind = scratch.folder / "proxied";
    fs::create_directories(behind);
    fs::create_symlink("../wwwroot", behind / "wwwroot");
    WriteFile(behind / "port.ini", "[PORTS]\nSSLPort=8443\n[SSL]\nNonSSLRequest=nsRedirect\n"
                                   "[CLUSTER]\nRoute=r1\nTrustedProxies=10.0.0.0/8, 127.0.0.1\n");
    proxied = std::make_unique<TFuzzServer>(behind, ProxyPeer, "Host: fuzz.example\r\nX-Forwarded-Proto: https\r\n"
                                                    "X-Forwarded-For: 192.0.2.1, 198.51.100.7\r\n");
  }

  // What the dispatchers reported since the last call.
  std::string TakeErrorLog()
  {
    std::string text = errorLog.str();
    errorLog.str({});
    return text;
  }
};

TFuzzWorld* gWorld = nullptr;

// What must not appear in a reply to this input: each secret, unless the
// input itself holds it (a page may echo the request).
class TSecrets
{
public:
  TSecrets(std::string_view aInput, const TFuzzWorld& aWorld, bool aNamesSessions)
  {
    std::vector<std::string_view> secrets{aWorld.scratch.marker, aWorld.scratch.name};
    if (!aNamesSessions)
      for (const TFuzzServer* server : {aWorld.plain.get(), aWorld.proxied.get()})
      {
        // The identifier, without the route a cookie value may carry.
        const std::string_view cookie = server->LiveCookie();
        secrets.push_back(cookie.substr(0, cookie.find('.')));
      }
    for (std::string_view secret : secrets)
      if (!ContainsSecret(aInput, secret))
        mSecrets.push_back(secret);
  }

  void CheckAbsent(std::string_view aText) const
  {
    for (std::string_view secret : mSecrets)
      FUZZ_CHECK(!ContainsSecret(aText, secret));
  }

private:
  std::vector<std::string_view> mSecrets;
};

// The bytes of a body sent from a file.
std::string ReadWhole(const TOpenFile& aFile)
{
  std::string content(aFile.Size(), '\0');
  std::size_t done = 0;
  while (done < content.size())
  {
    const ssize_t read = ::pread(aFile.Fd(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(read > 0);
    done += static_cast<std::size_t>(read);
  }
  return content;
}

// One connection's requests, read and answered in the order and with the
// limits of THttpConnection, the reply of each checked instead of written.
class TFuzzConnection
{
public:
  TFuzzConnection(TFuzzServer& aServer, std::string_view aBytes, const TSecrets& aSecrets)
      : mServer(aServer), mStream(aBytes), mSecrets(aSecrets), mBuffer(limits::ReadBufferBytes)
  {
  }

  // The cookies of the sessions the replies started.
  const std::vector<std::string>& NewSessions() const { return mNewSessions; }

  void Run()
  {
    for (;;)
    {
      if (mBuffer.size() == 0)
      {
        // Waiting for a request: the client may close instead.
        beast::error_code error;
        const std::size_t read = mStream.read_some(mBuffer.prepare(mBuffer.max_size()), error);
        if (error)
          return;
        mBuffer.commit(read);
      }
      if (!ServeRequest())
        return;
    }
  }

private:
  // Returns whether the connection stays open for another request. The
  // decisions are the connection's own (server/ConnectionRules.h).
  bool ServeRequest()
  {
    mBuffer.consume(LeadingLineEnds({static_cast<const char*>(mBuffer.data().data()), mBuffer.size()}));
    if (mBuffer.size() == 0)
      return true; // only empty lines so far: still waiting for a request
    TRequestParser parser(mRequest);
    THeaderReadBuffer headerBuffer(mBuffer, parser);
    beast::error_code error;
    http::read_header(mStream, headerBuffer, parser, error);
    TDecision decision = DecideAfterHeader(ReportOf(parser, mRequest, error, false));
    if (decision.step == TNextStep::SendContinue || decision.step == TNextStep::ReadBody)
    {
      // (An "Expect: 100-continue" would get its interim answer here.)
      http::read(mStream, mBuffer, parser, error);
      decision = DecideAfterRead(ReportOf(parser, mRequest, error, false));
    }
    switch (decision.step)
    {
    case TNextStep::Refuse:
      MakeRefusal(mReply, decision.status, decision.message, decision.allow);
      CheckReply(decision.version, true, decision.headOnly);
      return false;
    case TNextStep::Dispatch:
      mRequest.SetSecure(false);
      mRequest.SetPeerAddress(mServer.Peer());
      mReply.Reset();
      {
        TParking parking;
        FUZZ_CHECK(mServer.Dispatcher().Dispatch(mRequest, mReply, parking));
      }
      CheckReply(decision.version, !decision.keepAlive, decision.headOnly);
      return decision.keepAlive;
    default:
      return false; // the client went away
    }
  }

  void CheckReply(unsigned aVersion, bool aClose, bool aHeadOnly)
  {
    FormatHead(mHead, aVersion == 10 ? 10 : 11, mReply, !aClose);
    const int status = mReply.Status();
    FUZZ_CHECK(status >= 100 && status <= 599);

    // CR and LF only as line ends, no NUL, the empty line only at the end:
    // no header name or value holds any of them.
    FUZZ_CHECK(mHead.find('\0') == std::string::npos);
    FUZZ_CHECK(mHead.find("\r\n\r\n") == mHead.size() - 4);
    for (std::size_t at = mHead.find_first_of("\r\n"); at != std::string::npos; at = mHead.find_first_of("\r\n", at + 2))
      FUZZ_CHECK(mHead[at] == '\r' && mHead[at + 1] == '\n');
    const std::string_view statusLine = std::string_view(mHead).substr(0, mHead.find("\r\n"));
    FUZZ_CHECK(statusLine.starts_with(aVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") &&
               statusLine.substr(9, 4) == std::to_string(status) + " ");

    // Each field "Name: value"; one Content-Length unless the status has no
    // body; never Transfer-Encoding.
    std::string body;
    if (mReply.File())
      body = ReadWhole(*mReply.File());
    else
      body = mReply.Body();
    FUZZ_CHECK(body.size() == mReply.BodySize());
    std::size_t lengths = 0;
    std::string_view fields = std::string_view(mHead).substr(statusLine.size() + 2);
    fields.remove_suffix(2);
    while (!fields.empty())
    {
      const std::string_view line = fields.substr(0, fields.find("\r\n"));
      fields.remove_prefix(line.size() + 2);
      const std::size_t colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0 && line.substr(colon, 2) == ": ");
      const std::string_view name = line.substr(0, colon);
      FUZZ_CHECK(!IEquals(name, "Transfer-Encoding"));
      const std::string_view value = line.substr(colon + 2);
      const std::size_t prefix = mServer.CookieName().size() + 1;
      if (IEquals(name, "Set-Cookie") && value.starts_with(mServer.CookieName() + "=") && value.size() > prefix &&
          value[prefix] != ';')
        mNewSessions.emplace_back(value.substr(prefix, value.find(';') - prefix));
      if (IEquals(name, "Content-Length"))
      {
        ++lengths;
        FUZZ_CHECK(value == std::to_string(body.size()));
      }
    }
    FUZZ_CHECK(lengths == (IsBodylessStatus(status) ? 0u : 1u));

    const std::string_view coding = mReply.HeaderValue("Content-Encoding");
    std::optional<std::string> inflated;
    if (!coding.empty())
    {
      FUZZ_CHECK(coding == "gzip" || coding == "deflate");
      inflated = Inflate(body, coding == "gzip");
      FUZZ_CHECK(inflated.has_value());
    }

    if (Trace())
      std::fprintf(stderr, "> %s %.*s\n< %s< body: %zu bytes%s\n", std::string(http::to_string(mRequest.Method())).c_str(),
                   static_cast<int>(mRequest.Target().size()), mRequest.Target().data(), mHead.c_str(), body.size(),
                   inflated ? (", inflated: " + std::to_string(inflated->size())).c_str() : "");

    mSecrets.CheckAbsent(mHead);
    if (!aHeadOnly)
      mSecrets.CheckAbsent(body);
    if (inflated)
      mSecrets.CheckAbsent(*inflated);
  }

  TFuzzServer& mServer;
  TPieceStream mStream;
  const TSecrets& mSecrets;
  beast::flat_buffer mBuffer;
  // Reused from request to request, as a connection reuses its own.
  THttpRequest mRequest;
  THttpReply mReply;
  std::string mHead;
  std::vector<std::string> mNewSessions;
};

std::string WithLiveCookie(std::string_view aInput, std::string_view aCookie)
{
  std::string bytes;
  bytes.reserve(aInput.size());
  for (std::size_t at = 0; at < aInput.size();)
  {
    if (aInput.substr(at, CookiePlaceholder.size()) == CookiePlaceholder)
    {
      bytes += aCookie;
      at += CookiePlaceholder.size();
    }
    else
      bytes += aInput[at++];
  }
  return bytes;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Never destroyed: the session tables and their sessions stay reachable,
  // and the scratch folder is removed on a normal exit.
  gWorld = new TFuzzWorld();
  std::atexit([] { fs::remove_all(gWorld->scratch.folder); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  const bool namesSessions = input.find(CookiePlaceholder) != std::string_view::npos;
  TFuzzServer* const servers[] = {gWorld->plain.get(), gWorld->proxied.get()};
  for (TFuzzServer* server : servers)
    server->KeepLiveSession();
  const TSecrets secrets(input, *gWorld, namesSessions);
  for (TFuzzServer* server : servers)
  {
    const std::string bytes = namesSessions ? WithLiveCookie(input, server->LiveCookie()) : std::string(input);
    gWorld->TakeErrorLog();
    TFuzzConnection connection(*server, bytes, secrets);
    connection.Run();
    server->EndSessions(connection.NewSessions());
    // The reports of faults name no session: a request's method and path only.
    secrets.CheckAbsent(gWorld->TakeErrorLog());
    server->AfterInput();
  }
  return 0;
}
