#pragma once

#include "core/Clock.h"
#include "core/Counters.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "server/Connection.h"
#include "server/ConnectionRules.h"
#include "server/RequestParser.h"
#include "server/Socket.h"
#include "session/Parking.h"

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
// Stream() (a plain TCP stream or a TLS stream over one), Established()
// (whether the stream's own protocol is up) and CloseGracefully(), which ends
// that protocol before the TCP connection closes.
//
// Every async call binds a shared pointer to the connection, so it lives
// exactly as long as an operation is pending. All its handlers run on the
// one thread of its worker's I/O context, so they never overlap; "now" is
// its worker's clock.
//
// States, and the deadline of each (its worker's sweep closes a connection
// whose deadline has passed; the times are TConnectionLimits'):
//
//   state                        entered                      must end within
//   ---------------------------  ---------------------------  ---------------------------------------
//   Waiting (first request,      accept                       headerTimeout from the accept, for the
//     TLS handshake included)                                 handshake and the first request's header
//   Idle (kept alive)            a reply fully sent           keepAliveTimeout from then
//   ReadingHeader                a later request's 1st byte   headerTimeout from that byte
//   ReadingBody                  header complete              requestTimeout from the request's 1st byte
//   Parked                       the request must wait        the bound its waker gave (a session
//                                  (Parking.h)                 another request holds, the store)
//   Writing                      the reply begins; each       writeTimeout for each write (a file is
//                                  piece of a file            written a piece at a time)
//   Lingering                    the last reply sent          lingerTimeout, then closed whatever comes
//
// An idle connection, and a waiting one with its TLS up, closes in order at
// its deadline (TLS close_notify first, so the client may resume its TLS
// session); any other deadline closes the TCP connection at once.
//
// Memory: besides its fixed read buffer (limits::ReadBufferBytes), an idle
// connection keeps only small buffers (RetainedBytes): what grew past
// limits::KeptBufferBytes for one request is given back after its reply.
template <class Derived>
class THttpConnection : public TConnection, public TWakeable
{
public:
  void Shutdown() override;
  void CloseIfIdle() override;
  // TWakeable: any thread.
  bool Wake(std::uint64_t aTicket) override;

  // What the connection holds between requests beyond its read buffer,
  // in bytes of heap. On the connection's thread.
  std::size_t RetainedBytes() const;

protected:
  enum class TState
  {
    Waiting,
    Idle,
    ReadingHeader,
    ReadingBody,
    Parked,
    Writing,
    Lingering,
    Closed
  };

  THttpConnection(TWorker& aWorker, const TDispatcher& aDispatcher, TConnectionSet& aConnections, bool aSecure,
                  const TIpAddress& aPeerAddress);
  ~THttpConnection() override;

  // Hands the connection's deadline to its worker; on its thread, first.
  void Watch();
  TMillis Now() const;
  // The current step must end within aTime, else the connection closes.
  void ExpiresAfter(std::chrono::milliseconds aTime);
  void OnDeadline() override;
  // Starts the request cycle; the stream is ready for HTTP.
  void BeginRequests();
  // Closes the TCP connection at once.
  void Close();
  // Closes a connection that waits for a request (no operation but its read
  // pending): in order (close_notify) when its stream's protocol is up.
  void CloseWaiting();
  // An I/O operation failed: reported unless it is the peer going away (or
  // the like), then closed.
  void Fail(boost::beast::error_code aError, std::string_view aWhat);
  // Answers with a short error page and closes the connection after it.
  void Refuse(const TDecision& aDecision);
  // Answers aStatus with a short error page on the TCP connection itself,
  // outside the stream's protocol (plain HTTP sent to the HTTPS port), and
  // closes. The answer is finished as any other (FinishAnswer).
  void RefuseOnTcp(int aStatus, std::string_view aMessage);
  // Stops sending, then reads and drops what still comes, briefly, and closes.
  void LingerAndClose();
  // The TCP socket under Derived's stream.
  TSocket& Tcp() { return boost::beast::get_lowest_layer(Self().Stream()); }
  std::shared_ptr<Derived> SharedSelf() { return std::static_pointer_cast<Derived>(shared_from_this()); }
  void MarkIdle(bool aIdle);
  // The counters of the connection's worker, on its thread.
  TCounterBlock& Counters();

  boost::beast::flat_buffer mBuffer;
  const TConnectionLimits& mLimits; // its timeouts among them
  TConnectionSet& mConnections;
  TState mState = TState::Waiting;
  bool mStopping = false; // server shutdown: no further request
  // When the current request's first byte came, to the nanosecond, for the
  // duration histogram (mRequestStart is the deadline clock's millisecond).
  std::chrono::steady_clock::time_point mRequestBegan{};
  // CloseIfIdle closed it to make room: no fault of the client's.
  bool mClosedForRoom = false;

private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  void DoRead();
  void WaitForBytes();
  void OnFirstBytes(boost::beast::error_code aError, std::size_t aBytes);
  void DoReadHeader();
  void OnReadHeader(boost::beast::error_code aError, std::size_t aBytes);
  void DoReadBody();
  void OnRead(boost::beast::error_code aError, std::size_t aBytes);
  void Handle(const TDecision& aDecision);
  // Dispatches the request (again, when it was parked), then writes its
  // answer, or parks it.
  void Run();
  void Resume(bool aTimedOut);
  // Sends mReply: its head and bytes in one gathered write, or its head and
  // then its file a piece at a time. Closes afterwards when aClose.
  void Write(unsigned aVersion, bool aClose);
  void DoWriteFile(bool aClose);
  void OnWrite(bool aClose, boost::beast::error_code aError, std::size_t aBytes);
  // The one exit of every answer, whatever ended it (written whole, cut
  // off by the client, a file that could not be read on): aSentBytes of it
  // left, head included, aBodyBytes of its body. Counts it for the metrics
  // and gives it its access-log line, so that the two never disagree.
  void FinishAnswer(std::size_t aSentBytes, std::uint64_t aBodyBytes);
  // Tells the connection set how much heap the request and its reply hold
  // now (RetainedBytes), when that changed since the last time: the server
  // gives memory back to the system after a large fall of it.
  void TellRequestBytes();
  void DoDrain(std::size_t aDrained);
  // Gives back what the last request made grow; keeps small buffers.
  void TrimBetweenRequests();

  // The request, the reply and its head: reused from request to request
  // (the reply and head alive until the write that sends them completes).
  // Views into the request (its target, fields, body, parameters) die when
  // the next request begins: nothing may keep one past its reply.
  THttpRequest mRequest;
  std::optional<TRequestParser> mParser; // fresh per request, filling mRequest
  std::optional<THeaderReadBuffer> mHeaderBuffer; // mBuffer while the header is read
  THttpReply mReply;
  TParking mParking;
  TDecision mDecision; // of the request being dispatched
  std::string mHead;
  bool mHeadOnly = false;       // a HEAD request: no body bytes
  std::size_t mFileSent = 0;    // of a file body
  std::size_t mAnswerBytes = 0; // head and body of the answer being written
  std::unique_ptr<char[]> mFileChunk; // while a file body is sent
  TWorker& mWorker;
  const TDispatcher& mDispatcher;
  const bool mSecure;
  const TIpAddress mPeerAddress;
  TErrorLog* const mErrors;
  bool mFirstRequest = true; // its header deadline runs from the accept
  TMillis mRequestStart = 0; // when the current request's first byte came
  std::size_t mToldBytes = 0; // what TellRequestBytes last told the set
  bool mWaiting = false;          // waiting for a request's first byte, or lingering
  bool mCloseWhenAborted = false; // CloseWaiting cancelled the read: end in order
};

// A connection of the HTTP listener.
class TPlainConnection final : public THttpConnection<TPlainConnection>
{
public:
  TPlainConnection(TSocket&& aSocket, const TIpAddress& aPeerAddress, TWorker& aWorker, const TDispatcher& aDispatcher,
                   TConnectionSet& aConnections);

  void Start() override;

  TSocket& Stream() { return mStream; }
  bool Established() const { return false; }
  template <class F>
  void CloseGracefully(F&& aThen)
  {
    aThen();
  }

private:
  TSocket mStream;
};

// A connection of the HTTPS listener. It first looks at the client's first
// bytes: a TLS handshake record goes on to the handshake and HTTP over TLS;
// bytes that cannot start a TLS record (plain HTTP sent to this port) get a
// plain 400 page saying so, and the connection closes. Until its handshake
// is done it counts as idle (IdleSince since its accept): at a connection
// limit it may be asked to close to make room, as a kept-alive connection
// waiting for its next request is, and a client that sent a ClientHello,
// or part of one, holds no place for ever. A handshake that fails is
// counted (TConnectionSet::CountFailedHandshake); one closed to make room
// or at shutdown is not.
class TTlsConnection final : public THttpConnection<TTlsConnection>
{
public:
  TTlsConnection(TSocket&& aSocket, const TIpAddress& aPeerAddress, TWorker& aWorker,
                 std::shared_ptr<boost::asio::ssl::context> aContext, const TDispatcher& aDispatcher,
                 TConnectionSet& aConnections);

  void Start() override;

  boost::beast::ssl_stream<TSocket>& Stream() { return mStream; }
  bool Established() const { return mEstablished; }
  // Sends TLS's close_notify (waiting for the peer's at most until the
  // current deadline) when the TLS connection was established.
  template <class F>
  void CloseGracefully(F&& aThen);

private:
  void DoDetect();
  void OnDetect(boost::beast::error_code aError, std::size_t aBytes);
  void OnHandshake(boost::beast::error_code aError, std::size_t aUsed);

  std::shared_ptr<boost::asio::ssl::context> mContext; // the pair this connection started with
  boost::beast::ssl_stream<TSocket> mStream;
  bool mEstablished = false;
};
