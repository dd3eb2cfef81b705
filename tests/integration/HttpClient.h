#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using THeaders = std::vector<std::pair<std::string, std::string>>;

// One parsed HTTP reply.
struct THttpResponse
{
  std::string mVersion;
  int mStatus = 0;
  std::string mReason;
  THeaders mHeaders;
  // The body as it arrived (still compressed when Content-Encoding says so).
  std::string mBody;

  // First value of a header (names ignore case); empty when absent.
  std::string Header(std::string_view aName) const;
  bool HasHeader(std::string_view aName) const;
  std::vector<std::string> HeaderValues(std::string_view aName) const;
  // The body after undoing Content-Encoding gzip or deflate (zlib format).
  std::string DecodedBody() const;
};

// Inflates aData; aGzip selects the gzip wrapper, otherwise the zlib wrapper.
// Throws when the data is not in that format.
std::string Inflate(const std::string& aData, bool aGzip);

struct ssl_st;

// How a raw connection is made.
struct TConnectOptions
{
  // TLS over the connection, with the client's versions limited to this
  // range (OpenSSL's version numbers; 0: the library's default). The
  // server's certificate is not checked: tests make their own.
  bool mTls = false;
  int mTlsMinVersion = 0;
  int mTlsMaxVersion = 0;
  // The local address to connect from ("127.0.0.2"); empty: the system's choice.
  std::string mSourceAddress;
  // The server's address ("::1" for IPv6); empty: 127.0.0.1.
  std::string mServerAddress;
};

// Options that connect from aAddress ("127.0.0.2"), plain TCP.
inline TConnectOptions From(std::string aAddress)
{
  TConnectOptions options;
  options.mSourceAddress = std::move(aAddress);
  return options;
}

// A bare TCP connection from aSource ("127.0.0.3") to the server on
// 127.0.0.1, as a flooding client leaves it: the caller owns and closes the
// descriptor; -1 when it could not be made.
int ConnectFrom(const std::string& aSource, unsigned short aPort);

// An IPv4 address of this machine outside 127.0.0.0/8; empty if it has none.
std::string OwnOutsideAddress();

// The number after "aName: " in the server's /$/status ("live sessions: 3");
// -1 when the line is absent.
long StatusNumber(unsigned short aPort, const std::string& aName);

bool Contains(const std::string& aText, const std::string& aPart);

// A raw TCP connection to the server on 127.0.0.1, for requests of any shape.
class TConnection
{
public:
  explicit TConnection(unsigned short aPort, const TConnectOptions& aOptions = {});
  ~TConnection();
  TConnection(TConnection&& aOther) noexcept;
  TConnection& operator=(TConnection&&) = delete;
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  bool IsOpen() const { return mFd >= 0; }
  // With TLS: the negotiated version ("TLSv1.3") and the common name of the
  // server's certificate; empty when no TLS session was established.
  std::string TlsVersion() const;
  std::string PeerCommonName() const;
  bool Send(std::string_view aBytes);
  // Reads one complete reply; empty when the connection closed or the time ran
  // out before a whole reply arrived.
  std::optional<THttpResponse> ReadResponse(bool aHeadRequest = false,
    std::chrono::milliseconds aTimeout = std::chrono::seconds(10));
  // True when the server closes the connection (end of stream or reset) within
  // the time; bytes still arriving are skipped.
  bool WaitForClose(std::chrono::milliseconds aTimeout = std::chrono::seconds(5));
  void Close();

private:
  enum class TReceived { Data, Closed, TimedOut };
  // Waits until aDeadline for bytes and appends them to mBuffer.
  TReceived Receive(std::chrono::steady_clock::time_point aDeadline);
  // Reads more bytes into mBuffer; false on end of stream, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point aDeadline);

  int mFd = -1;
  ssl_st* mSsl = nullptr;
  std::string mBuffer;
};

// A browser-like client: one connection per request, keeps the session cookie
// IW_MyApp as the server sets and deletes it.
class THttpClient
{
public:
  static constexpr const char* CookieName = "IW_MyApp";

  explicit THttpClient(unsigned short aPort, TConnectOptions aOptions = {})
    : mPort(aPort)
    , mOptions(std::move(aOptions))
  {
  }

  // Throws std::runtime_error when no complete reply arrives.
  THttpResponse Request(const std::string& aMethod, const std::string& aTarget, const THeaders& aHeaders = {},
    const std::string& aBody = {});
  THttpResponse Get(const std::string& aTarget, const THeaders& aHeaders = {});
  THttpResponse Head(const std::string& aTarget, const THeaders& aHeaders = {});
  THttpResponse PostForm(const std::string& aTarget, const std::string& aBody);

  // The start sequence of a browser: a cookieless GET / and then
  // GET /$/start?w=..&h=.. with the new cookie. Throws when it goes wrong.
  void StartSession(int aWidth = 1200, int aHeight = 800);

  const std::string& Cookie() const { return mCookie; }
  void SetCookie(std::string aValue) { mCookie = std::move(aValue); }
  void ClearCookie() { mCookie.clear(); }

private:
  unsigned short mPort;
  TConnectOptions mOptions;
  std::string mCookie;
};

// The value of the session cookie in a reply: empty optional when the reply
// sets no IW_MyApp cookie, empty string when it deletes it.
std::optional<std::string> SessionCookieOf(const THttpResponse& aResponse);

// Fixed replies and cookie forms of the server.
namespace Expected
{
// A fresh session cookie: 22 characters of base64url.
inline const char* const NewSessionCookiePattern = "IW_MyApp=[A-Za-z0-9_-]{32}; Path=/; HttpOnly; SameSite=Lax";
inline const char* const DeletedSessionCookie =
  "IW_MyApp=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
inline const char* const LogoutDocument = "<html><head><script>window.location.replace("
                                          "\"http://bbs.example.org/topic.asp?topicid=478609\");</script></head>"
                                          "<body></body></html>";
inline const char* const LoginRedirectDocument =
  "<html><head><script>window.location.replace(\"/page/TLogin\");</script></head><body></body></html>";
inline const char* const NotFoundDocument =
  "<html><head><title>页面不存在</title></head><body><img src=\"/images/404.jpg\" /></body></html>";
inline const char* const HtmlUtf8 = "text/html; charset=UTF-8";
// The titles of the framework's own pages, in the application's words.
inline const char* const SessionEndedTitle = "<title>会话已结束</title>";
inline const char* const HttpsOnlyTitle = "<title>仅限 HTTPS</title>";
inline const char* const BusyTitle = "<title>服务器繁忙</title>";
} // namespace Expected
