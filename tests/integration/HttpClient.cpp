/*
 * Implements the test-side HTTP/1.1 client: header lookups and body decoding on THttpResponse, a
 * raw TConnection over plain TCP or OpenSSL TLS, and THttpClient, which opens one TConnection per
 * request. Outgoing bytes go through Send. Incoming bytes arrive through Receive, which appends
 * them to the connection's mBuffer; Fill wraps Receive. ReadResponse takes exactly one reply off
 * the front of mBuffer and leaves any later bytes there, so pipelined replies can be read one call
 * at a time. THttpClient::Request builds the request text, reads one reply and keeps the session
 * cookie through SessionCookieOf, so the next request sends it. Free helpers make bare
 * connections, find a non-loopback address and read counters from /$/status.
 */
#include "integration/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ifaddrs.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

namespace
{
// Compares ASCII case-insensitively, for header names and codings. Different lengths give false
// before any byte is compared. The cast to unsigned char keeps std::tolower defined for bytes
// above 127.
bool EqualNoCase(std::string_view aLeft, std::string_view aRight)
{
  return aLeft.size() == aRight.size()
    && std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), [](char aA, char aB) {
         return std::tolower(static_cast<unsigned char>(aA)) == std::tolower(static_cast<unsigned char>(aB));
       });
}

// Strips only spaces and tabs at both ends, the blanks allowed around header values: "  gzip \t"
// becomes "gzip", and a value of only blanks becomes empty.
std::string Trim(std::string_view aText)
{
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t'))
    aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t'))
    aText.remove_suffix(1);
  return std::string(aText);
}
} // namespace

// Scans the headers in received order, so when a name repeats the first value wins; HeaderValues
// below returns all of them.
std::string THttpResponse::Header(std::string_view aName) const
{
  for (const auto& [name, value] : mHeaders)
    if (EqualNoCase(name, aName))
      return value;
  return {};
}

bool THttpResponse::HasHeader(std::string_view aName) const
{
  return std::any_of(mHeaders.begin(), mHeaders.end(), [&](const auto& aField) { return EqualNoCase(aField.first, aName); });
}

std::vector<std::string> THttpResponse::HeaderValues(std::string_view aName) const
{
  std::vector<std::string> values;
  for (const auto& [name, value] : mHeaders)
    if (EqualNoCase(name, aName))
      values.push_back(value);
  return values;
}

// Only a whole value of "gzip" or "deflate", in any case, is undone. A list such as "gzip, br", or
// any other coding, returns the raw body. Inflate may throw on a body that is not in the named
// format.
std::string THttpResponse::DecodedBody() const
{
  const std::string encoding = Header("Content-Encoding");
  if (EqualNoCase(encoding, "gzip"))
    return Inflate(mBody, true);
  if (EqualNoCase(encoding, "deflate"))
    return Inflate(mBody, false);
  return mBody;
}

std::string Inflate(const std::string& aData, bool aGzip)
{
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib expect the gzip wrapper; plain MAX_WBITS expects the zlib wrapper,
  // which is what HTTP "deflate" means here.
  if (inflateInit2(&stream, aGzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK)
    throw std::runtime_error("inflateInit2 failed");
  // zlib declares next_in as non-const although inflate only reads it; the const_cast exists only
  // to fit that type.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  stream.avail_in = static_cast<uInt>(aData.size());
  std::string out;
  char chunk[16384];
  int result = Z_OK;
  do
  {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END)
    {
      inflateEnd(&stream);
      throw std::runtime_error(std::string("body is not in ") + (aGzip ? "gzip" : "zlib") + " format");
    }
    // avail_out is the part of the chunk inflate left unused, so this appends exactly the bytes
    // written in this round.
    out.append(chunk, sizeof(chunk) - stream.avail_out);
  } while (result != Z_STREAM_END && (stream.avail_in > 0 || stream.avail_out == 0));
  inflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error("compressed body is truncated");
  return out;
}

TConnection::TConnection(unsigned short aPort, const TConnectOptions& aOptions)
{
  // An address with a colon is IPv6; the source, when given, is of the
  // server address's family.
  const std::string server = aOptions.mServerAddress.empty() ? "127.0.0.1" : aOptions.mServerAddress;
  const int family = server.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // Zeroes the address, then sets the family and the port in network order and parses the text.
  // Returns false when the text is not a literal of that family, so an IPv4 source paired with an
  // IPv6 server fails here.
  auto fill = [family](const std::string& aText, unsigned short aPortNumber, sockaddr_storage& aAddress) {
    aAddress = {};
    aAddress.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
    {
      auto& v4 = reinterpret_cast<sockaddr_in&>(aAddress);
      v4.sin_port = htons(aPortNumber);
      return inet_pton(AF_INET, aText.c_str(), &v4.sin_addr) == 1;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(aAddress);
    v6.sin6_port = htons(aPortNumber);
    return inet_pton(AF_INET6, aText.c_str(), &v6.sin6_addr) == 1;
  };
  // bind and connect get the exact length of the family's struct, not the size of
  // sockaddr_storage.
  const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // SOCK_CLOEXEC closes this descriptor in any program this process later execs.
  mFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every failure leaves mFd at -1, which IsOpen reports; the constructor never throws.
  if (mFd < 0)
    return;
  sockaddr_storage source{};
  if (!aOptions.mSourceAddress.empty())
  {
    // Port 0 lets the system choose the local port; only the local address is fixed.
    if (!fill(aOptions.mSourceAddress, 0, source) || bind(mFd, reinterpret_cast<sockaddr*>(&source), size) != 0)
    {
      Close();
      return;
    }
  }
  sockaddr_storage address{};
  if (!fill(server, aPort, address) || connect(mFd, reinterpret_cast<sockaddr*>(&address), size) != 0)
  {
    Close();
    return;
  }
  if (!aOptions.mTls)
    return;
  // OpenSSL writes with write(), not send(MSG_NOSIGNAL): to a connection
  // the server refused or closed, that is EPIPE, which a test must see as a
  // failed request rather than a process ended by SIGPIPE.
  static const bool pipeIgnored = [] {
    // A function-local static is initialised once per process, thread-safely, so the process-wide
    // SIGPIPE setting is made only once.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipeIgnored;
  // One client context per version range; tests make few.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (aOptions.mTlsMinVersion != 0)
    SSL_CTX_set_min_proto_version(context, aOptions.mTlsMinVersion);
  if (aOptions.mTlsMaxVersion != 0)
    SSL_CTX_set_max_proto_version(context, aOptions.mTlsMaxVersion);
  // Old versions need the lowest security level to be offered at all.
  if (aOptions.mTlsMinVersion != 0 && aOptions.mTlsMinVersion < TLS1_2_VERSION)
    SSL_CTX_set_security_level(context, 0);
  // SSL_new takes its own reference to the context, so freeing it on the next line does not end it
  // while the connection lives.
  mSsl = SSL_new(context);
  SSL_CTX_free(context); // the connection keeps its own reference
  SSL_set_fd(mSsl, mFd);
  // The SNI name is always "localhost", whatever address is connected to.
  SSL_set_tlsext_host_name(mSsl, "localhost");
  // No verification is configured, so any certificate passes. A failed handshake closes the
  // connection, leaving mSsl null and IsOpen false.
  if (SSL_connect(mSsl) != 1)
  {
    // Empties OpenSSL's error queue so that a later OpenSSL call on this thread does not find this
    // handshake's errors.
    ERR_clear_error();
    Close();
  }
}

TConnection::~TConnection()
{
  Close();
}

// The moved-from object gets -1 and null, so its destructor closes nothing;
// std::vector<TConnection> relies on this when it grows.
TConnection::TConnection(TConnection&& aOther) noexcept
  : mFd(std::exchange(aOther.mFd, -1))
  , mSsl(std::exchange(aOther.mSsl, nullptr))
  , mBuffer(std::move(aOther.mBuffer))
{
}

// The SSL object uses the descriptor, so it is freed first. SSL_set_fd does not give it ownership
// of the descriptor, which is why close follows. A second call does nothing.
void TConnection::Close()
{
  if (mSsl)
    SSL_free(mSsl);
  mSsl = nullptr;
  if (mFd >= 0)
    close(mFd);
  mFd = -1;
}

std::string TConnection::TlsVersion() const
{
  return mSsl ? SSL_get_version(mSsl) : "";
}

std::string TConnection::PeerCommonName() const
{
  if (!mSsl)
    return {};
  // The get1 call returns a new reference, which X509_free releases below.
  X509* certificate = SSL_get1_peer_certificate(mSsl);
  if (!certificate)
    return {};
  char name[256] = {};
  // The name is cut to 255 bytes plus the terminator; a certificate without a common name leaves
  // it empty.
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  return name;
}

// With TLS the first loop sends everything, and the second loop then sees an empty view. Returns
// false when any write fails, even after part of the data went out, and false for a closed
// connection even with no bytes to send.
bool TConnection::Send(std::string_view aBytes)
{
  while (mSsl && !aBytes.empty())
  {
    const int sent = SSL_write(mSsl, aBytes.data(), static_cast<int>(aBytes.size()));
    if (sent <= 0)
      return false;
    aBytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  while (mFd >= 0 && !aBytes.empty())
  {
    const ssize_t sent = send(mFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    aBytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return mFd >= 0;
}

TConnection::TReceived TConnection::Receive(std::chrono::steady_clock::time_point aDeadline)
{
  for (;;)
  {
    // Truncating to milliseconds means a deadline less than 1 ms away already counts as reached.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return TReceived::TimedOut;
    // OpenSSL may already hold decrypted bytes from a record it read earlier. poll cannot see them
    // and would wait out the time, so poll is used only when nothing is pending.
    if (!mSsl || SSL_pending(mSsl) == 0)
    {
      pollfd entry{mFd, POLLIN, 0};
      const int ready = poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready == 0)
        return TReceived::TimedOut;
      // Any poll error other than EINTR is reported as a closed connection.
      if (ready < 0)
        return TReceived::Closed;
    }
    char chunk[16384];
    if (mSsl)
    {
      const int count = SSL_read(mSsl, chunk, sizeof chunk);
      if (count > 0)
      {
        mBuffer.append(chunk, static_cast<std::size_t>(count));
        return TReceived::Data;
      }
      const int error = SSL_get_error(mSsl, count);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        continue; // a record not yet complete, or a post-handshake message
      return TReceived::Closed;
    }
    // recv returning 0 is the peer's orderly end of stream, reported as Closed.
    const ssize_t count = recv(mFd, chunk, sizeof(chunk), 0);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return TReceived::Closed;
    mBuffer.append(chunk, static_cast<std::size_t>(count));
    return TReceived::Data;
  }
}

bool TConnection::Fill(std::chrono::steady_clock::time_point aDeadline)
{
  // A connection that is already closed reports failure without polling descriptor -1.
  return mFd >= 0 && Receive(aDeadline) == TReceived::Data;
}

std::optional<THttpResponse> TConnection::ReadResponse(bool aHeadRequest, std::chrono::milliseconds aTimeout)
{
  // One deadline bounds the whole reply, not each read.
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  std::size_t headerEnd = 0;
  // The head ends at the first blank line; bytes after it stay in mBuffer as the start of the
  // body.
  while ((headerEnd = mBuffer.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline))
      return std::nullopt;

  THttpResponse response;
  const std::string head = mBuffer.substr(0, headerEnd);
  // The + 4 also removes the blank line itself.
  mBuffer.erase(0, headerEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  const std::size_t firstSpace = statusLine.find(' ');
  if (firstSpace == std::string::npos)
    return std::nullopt;
  response.mVersion = statusLine.substr(0, firstSpace);
  // atoi reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and a
  // non-numeric code gives 0.
  response.mStatus = std::atoi(statusLine.c_str() + firstSpace + 1);
  const std::size_t secondSpace = statusLine.find(' ', firstSpace + 1);
  if (secondSpace != std::string::npos)
    response.mReason = statusLine.substr(secondSpace + 1);
  // Each later line is split at its first colon, and a line without a colon is skipped. Names are
  // kept as sent, and values are trimmed.
  while (lineEnd != std::string::npos)
  {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      response.mHeaders.emplace_back(line.substr(0, colon), Trim(std::string_view(line).substr(colon + 1)));
  }

  // A reply to HEAD, and a 1xx, 204 or 304 reply, has no body, even when it states a
  // Content-Length. Any bytes after its head stay in mBuffer.
  const bool noBody = aHeadRequest || response.mStatus / 100 == 1 || response.mStatus == 204 || response.mStatus == 304;
  if (noBody)
    return response;
  // Chunked coding is checked before Content-Length, so it wins when a reply has both.
  if (EqualNoCase(response.Header("Transfer-Encoding"), "chunked"))
  {
    for (;;)
    {
      std::size_t sizeEnd = 0;
      while ((sizeEnd = mBuffer.find("\r\n")) == std::string::npos)
        if (!Fill(deadline))
          return std::nullopt;
      // Chunk sizes are hex ("1a" is 26). stoul stops at the first non-hex character, so an
      // extension such as ";x" is ignored, but a line without leading hex digits throws.
      const std::size_t size = std::stoul(mBuffer.substr(0, sizeEnd), nullptr, 16);
      mBuffer.erase(0, sizeEnd + 2);
      // Waits for size + 2 bytes: the chunk's data and its closing CRLF, which the erase below
      // removes too.
      while (mBuffer.size() < size + 2)
        if (!Fill(deadline))
          return std::nullopt;
      response.mBody.append(mBuffer, 0, size);
      mBuffer.erase(0, size + 2);
      // A chunk of size 0 ends the body; by now the erase has consumed the CRLF after it.
      if (size == 0)
        return response;
    }
  }
  if (response.HasHeader("Content-Length"))
  {
    // stoul throws when the Content-Length value does not start with a number.
    const std::size_t length = std::stoul(response.Header("Content-Length"));
    while (mBuffer.size() < length)
      if (!Fill(deadline))
        return std::nullopt;
    response.mBody = mBuffer.substr(0, length);
    mBuffer.erase(0, length);
    return response;
  }
  // With neither chunking nor a length, the body runs to the end of the stream. A server that
  // keeps the connection open makes this wait the full timeout, and the reply then holds whatever
  // arrived.
  while (Fill(deadline))
  {
  }
  // A moved-from string is left in an unspecified state, so the clear makes mBuffer empty for any
  // later call.
  response.mBody = std::move(mBuffer);
  mBuffer.clear();
  return response;
}

bool TConnection::WaitForClose(std::chrono::milliseconds aTimeout)
{
  if (mFd < 0)
    return true;
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  for (;;)
  {
    switch (Receive(deadline))
    {
    case TReceived::Data:
      continue; // what still arrives is dropped
    case TReceived::Closed:
      return true;
    case TReceived::TimedOut:
      return false;
    }
  }
}

THttpResponse THttpClient::Request(const std::string& aMethod, const std::string& aTarget, const THeaders& aHeaders,
  const std::string& aBody)
{
  std::string request = aMethod + " " + aTarget + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(mPort) + "\r\n";
  request += "Connection: close\r\n";
  if (!mCookie.empty())
    request += "Cookie: " + std::string(CookieName) + "=" + mCookie + "\r\n";
  // A POST always states Content-Length, 0 for an empty body, so the server does not wait for a
  // body.
  if (!aBody.empty() || aMethod == "POST")
    request += "Content-Length: " + std::to_string(aBody.size()) + "\r\n";
  // The caller's headers come after the built ones; a repeated name is sent twice, not replaced.
  for (const auto& [name, value] : aHeaders)
    request += name + ": " + value + "\r\n";
  request += "\r\n";
  request += aBody;

  TConnection connection(mPort, mOptions);
  if (!connection.IsOpen())
    throw std::runtime_error("cannot connect to port " + std::to_string(mPort));
  if (!connection.Send(request))
    throw std::runtime_error("cannot send " + aMethod + " " + aTarget);
  // Passing true for HEAD stops the reader from waiting for a body the server will not send.
  std::optional<THttpResponse> response = connection.ReadResponse(aMethod == "HEAD");
  if (!response)
    throw std::runtime_error("no complete reply to " + aMethod + " " + aTarget);
  // mCookie changes only when the reply sets the cookie. A deletion yields an empty string and so
  // clears it; a reply without the cookie keeps the current value.
  if (const std::optional<std::string> cookie = SessionCookieOf(*response))
    mCookie = *cookie;
  return *response;
}

THttpResponse THttpClient::Get(const std::string& aTarget, const THeaders& aHeaders)
{
  return Request("GET", aTarget, aHeaders);
}

THttpResponse THttpClient::Head(const std::string& aTarget, const THeaders& aHeaders)
{
  return Request("HEAD", aTarget, aHeaders);
}

THttpResponse THttpClient::PostForm(const std::string& aTarget, const std::string& aBody)
{
  return Request("POST", aTarget, {{"Content-Type", "application/x-www-form-urlencoded"}}, aBody);
}

void THttpClient::StartSession(int aWidth, int aHeight)
{
  // Clearing the cookie makes the GET / cookieless, so the reply must issue a fresh session
  // cookie.
  mCookie.clear();
  const THttpResponse first = Get("/");
  if (first.mStatus != 200 || mCookie.empty())
    throw std::runtime_error("GET / without cookie gave " + std::to_string(first.mStatus) + " and no session cookie");
  // This request already carries the cookie that the first reply set.
  const THttpResponse start = Get("/$/start?w=" + std::to_string(aWidth) + "&h=" + std::to_string(aHeight));
  if (start.mStatus != 302)
    throw std::runtime_error("GET /$/start gave " + std::to_string(start.mStatus));
}

std::optional<std::string> SessionCookieOf(const THttpResponse& aResponse)
{
  // rfind(prefix, 0) == 0 is a starts-with test, and the first matching Set-Cookie wins.
  // "IW_MyApp=abc; Path=/" gives "abc". Without a ';', npos minus the prefix size is still huge,
  // so substr takes the rest of the value.
  const std::string prefix = std::string(THttpClient::CookieName) + "=";
  for (const std::string& value : aResponse.HeaderValues("Set-Cookie"))
    if (value.rfind(prefix, 0) == 0)
      return value.substr(prefix.size(), value.find(';') - prefix.size());
  return std::nullopt;
}

int ConnectFrom(const std::string& aSource, unsigned short aPort)
{
  // Plain IPv4 with no TLS. The local port stays 0, so the system picks it, and the caller must
  // close the descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, aSource.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(aPort);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

std::string OwnOutsideAddress()
{
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return {};
  std::string found;
  // Stops at the first non-loopback IPv4 interface in the order getifaddrs lists them.
  for (const ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next)
  {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127)
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text))
      found = text;
  }
  freeifaddrs(list);
  return found;
}

long StatusNumber(unsigned short aPort, const std::string& aName)
{
  // A fresh client with no cookie and plain TCP.
  THttpClient client(aPort);
  const THttpResponse status = client.Get("/$/status");
  std::smatch match;
  // aName goes into the pattern unescaped, so regex metacharacters in it keep their regex meaning.
  // "live sessions: 3\n" matches and gives 3.
  const std::regex line(aName + ": (\\d+)\n");
  return std::regex_search(status.mBody, match, line) ? std::stol(match[1]) : -1;
}

bool Contains(const std::string& aText, const std::string& aPart)
{
  return aText.find(aPart) != std::string::npos;
}
