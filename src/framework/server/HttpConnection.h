#pragma once

#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "server/Connection.h"
#include "server/RequestParser.h"
#include "server/Socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

class TConnectionSet;
struct TConnectionLimits;
class TDispatcher;
class TWorker;
class TErrorLog;

// The HTTP conversation of one connection, written once for both kinds of
// stream: reads requests one after another (keep-alive), hands each to the
// dispatcher on the reading thread, writes the reply. Derived supplies
// Stream() (a plain TCP stream or a TLS stream over one) and
// CloseGracefully(), which ends the stream's own protocol before the TCP
// connection closes.
//
// Every async call binds a shared pointer to the connection, so it lives
// exactly as long as an operation is pending. All its handlers run on the
// one thread of its I/O context, so they never overlap.
//
// Timing (deadlines its worker watches): a request's headers must arrive within HeaderTimeout of the
// connection's accept (TLS handshake included) or, on a kept-alive
// connection, of the request's first byte; the whole request within
// RequestTimeout of its first byte; a kept-alive connection waits
// KeepAliveTimeout for its next request.
template <class Derived>
class THttpConnection : public TConnection
{
public:
  void Shutdown() override;
  void CloseIfIdle() override;

protected:
  THttpConnection(TWorker& aWorker, const TDispatcher& aDispatcher, TConnectionSet& aConnections, bool aSecure,
               std::uint32_t aPeerAddress);
  ~THttpConnection() override;

  // Hands the connection's deadline to its worker; on its thread, first.
  void Watch();
  // The current step must end within aTime, else the connection closes.
  void ExpiresAfter(std::chrono::milliseconds aTime);
  void OnDeadline() override;
  // Starts the request cycle; the stream is ready for HTTP.
  void BeginRequests();
  // Closes the TCP connection at once.
  void Close();
  // An I/O operation failed: reported unless it is the peer going away (or
  // the like), then closed.
  void Fail(boost::beast::error_code aError, std::string_view aWhat);
  // Answers with a short error page and closes the connection after it.
  void Refuse(unsigned aStatus, std::string_view aMessage, std::string_view aAllow = {});
  // Stops sending, then reads and drops what still comes, briefly, and closes.
  void LingerAndClose();
  // The TCP socket under Derived's stream.
  TSocket& Tcp() { return boost::beast::get_lowest_layer(Self().Stream()); }
  std::shared_ptr<Derived> SharedSelf() { return std::static_pointer_cast<Derived>(shared_from_this()); }
  void MarkIdle(bool aIdle);

  boost::beast::flat_buffer mBuffer;
  const TConnectionLimits& mLimits; // its timeouts among them
  bool mStopping = false; // server shutdown: no further request

private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  void DoRead();
  void OnFirstBytes(boost::beast::error_code aError, std::size_t aBytes);
  void DoReadHeader();
  void OnReadHeader(boost::beast::error_code aError, std::size_t aBytes);
  void DoReadBody();
  void OnRead(boost::beast::error_code aError, std::size_t aBytes);
  void Handle();
  // Sends mReply: its head and bytes in one gathered write, or its head and
  // then its file a piece at a time. Closes afterwards when aClose.
  void Write(unsigned aVersion, bool aClose);
  void DoWriteFile(bool aClose);
  void OnWrite(bool aClose, boost::beast::error_code aError, std::size_t aBytes);
  void DoDrain(std::size_t aDrained);

  // The request, the reply and its head: reused from request to request
  // (the reply and head alive until the write that sends them completes).
  THttpRequest mRequest;
  std::optional<TRequestParser> mParser; // fresh per request, filling mRequest
  THttpReply mReply;
  std::string mHead;
  bool mHeadOnly = false;       // a HEAD request: no body bytes
  std::size_t mFileSent = 0;    // of a file body
  std::unique_ptr<char[]> mFileChunk; // made on the first file body
  TWorker& mWorker;
  const TDispatcher& mDispatcher;
  TConnectionSet& mConnections;
  const bool mSecure;
  const std::uint32_t mPeerAddress;
  TErrorLog* const mErrors;
  bool mFirstRequest = true; // its header deadline runs from the accept
  std::int64_t mRequestStart = 0; // when the current request's first byte came (steady, ms)
  bool mWaiting = false;     // waiting for the first byte of a request
};

// A connection of the HTTP listener.
class TPlainConnection final : public THttpConnection<TPlainConnection>
{
public:
  TPlainConnection(TSocket&& aSocket, std::uint32_t aPeerAddress, TWorker& aWorker, const TDispatcher& aDispatcher,
                TConnectionSet& aConnections);

  void Start() override;

  TSocket& Stream() { return mStream; }
  template <class F>
  void CloseGracefully(F&& aThen)
  {
    aThen();
  }

private:
  TSocket mStream;
};

// A connection of the HTTPS listener. It first looks at the client's first
// bytes: a TLS handshake goes on to HTTP over TLS; plain HTTP sent to this
// port gets a plain 400 page saying so, and the connection closes.
class TTlsConnection final : public THttpConnection<TTlsConnection>
{
public:
  TTlsConnection(TSocket&& aSocket, std::uint32_t aPeerAddress, TWorker& aWorker,
              std::shared_ptr<boost::asio::ssl::context> aContext, const TDispatcher& aDispatcher,
              TConnectionSet& aConnections);

  void Start() override;

  boost::beast::ssl_stream<TSocket>& Stream() { return mStream; }
  // Sends TLS's close_notify (waiting at most for the linger timeout) when a
  // TLS connection was established.
  template <class F>
  void CloseGracefully(F&& aThen);

private:
  void OnDetect(boost::beast::error_code aError, bool aIsTls);
  void OnHandshake(boost::beast::error_code aError, std::size_t aUsed);
  void AnswerPlainRequest();

  std::shared_ptr<boost::asio::ssl::context> mContext; // the pair this connection started with
  boost::beast::ssl_stream<TSocket> mStream;
  std::string mPlainAnswer;
  bool mEstablished = false;
};
