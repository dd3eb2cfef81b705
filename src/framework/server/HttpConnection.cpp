#include "server/HttpConnection.h"

#include "core/Clock.h"
#include "core/ErrorLog.h"
#include "core/Limits.h"
#include "core/Strings.h"
#include "dispatch/Dispatcher.h"
#include "http/Html.h"
#include "http/HttpDate.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "server/ConnectionSet.h"
#include "server/RequestChecks.h"
#include "server/Worker.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;


namespace
{
// Files are sent in pieces of this size.
constexpr std::size_t FileChunkBytes = 64 * 1024;

} // namespace

template <class Derived>
THttpConnection<Derived>::THttpConnection(TWorker& aWorker, const TDispatcher& aDispatcher,
                                          TConnectionSet& aConnections, bool aSecure, const TIpAddress& aPeerAddress)
    : mBuffer(limits::ReadBufferBytes), mLimits(aConnections.Limits()), mConnections(aConnections), mWorker(aWorker),
      mDispatcher(aDispatcher), mSecure(aSecure), mPeerAddress(aPeerAddress), mErrors(aConnections.Errors())
{
}

template <class Derived>
TMillis THttpConnection<Derived>::Now() const
{
  return mWorker.Now();
}

template <class Derived>
void THttpConnection<Derived>::ExpiresAfter(std::chrono::milliseconds aTime)
{
  SetDeadline(Now() + aTime.count());
}

template <class Derived>
void THttpConnection<Derived>::OnDeadline()
{
  // Waiting for a request is no fault of the client's: it is told in order.
  // Any other step that took too long ends at once; its pending operation
  // completes with an error.
  if (mState == TState::Idle || (mState == TState::Waiting && Self().Established()))
    return CloseWaiting();
  if (mState == TState::Parked)
  {
    // Its bound passed: it is answered as the wait's end decides, unless a
    // wake came first (its resumption is on its way).
    SetDeadline(0);
    if (mParking.Claim(mParking.Ticket()))
      Resume(true);
    return;
  }
  Close();
}

template <class Derived>
void THttpConnection<Derived>::Watch()
{
  mWorker.Watch(shared_from_this());
  mParking.SetSelf(std::shared_ptr<TWakeable>(shared_from_this(), static_cast<TWakeable*>(this)));
}

template <class Derived>
bool THttpConnection<Derived>::Wake(std::uint64_t aTicket)
{
  if (!mParking.Claim(aTicket))
    return false;
  net::post(Tcp().get_executor(), [self = SharedSelf()] { self->Resume(false); });
  return true;
}

template <class Derived>
void THttpConnection<Derived>::Resume(bool aTimedOut)
{
  mWorker.Unpark(this);
  mParking.Resume(aTimedOut);
  Run();
}

template <class Derived>
THttpConnection<Derived>::~THttpConnection()
{
  if (mToldBytes > 0)
    mConnections.AddRequestBytes(-static_cast<std::int64_t>(mToldBytes));
  mConnections.Remove(this);
}

template <class Derived>
std::size_t THttpConnection<Derived>::RetainedBytes() const
{
  const std::size_t head = mHead.capacity() > std::string().capacity() ? mHead.capacity() : 0;
  return mRequest.RetainedBytes() + mReply.RetainedBytes() + head + (mFileChunk ? FileChunkBytes : 0);
}

template <class Derived>
TCounterBlock& THttpConnection<Derived>::Counters()
{
  return mWorker.Counters();
}

template <class Derived>
void THttpConnection<Derived>::MarkIdle(bool aIdle)
{
  mWaiting = aIdle;
  SetIdleSince(aIdle ? Now() : 0);
}

template <class Derived>
void THttpConnection<Derived>::Shutdown()
{
  net::post(Tcp().get_executor(), [self = SharedSelf()] {
    self->mStopping = true;
    if (!self->mWaiting)
      return;
    // One that has sent nothing yet was accepted a moment ago, and its
    // client is sending its first request: closed now, the request would be
    // lost (a reset, or a close the client cannot tell from a failure),
    // though the listening socket may outlive this process. It gets a short
    // while; its answer then closes it.
    if (self->mFirstRequest)
      self->ExpiresAfter(limits::FirstRequestAtShutdown);
    else
      self->CloseWaiting();
  });
}

template <class Derived>
void THttpConnection<Derived>::CloseIfIdle()
{
  // Taken off the list of idle connections at once, so that the next
  // newcomer does not pick it again before it has closed.
  SetIdleSince(-1);
  net::post(Tcp().get_executor(), [self = SharedSelf()] {
    if (!self->mWaiting)
      return;
    self->mClosedForRoom = true;
    self->CloseWaiting();
  });
}

template <class Derived>
void THttpConnection<Derived>::CloseWaiting()
{
  if (mState == TState::Lingering || mState == TState::Closed || mCloseWhenAborted)
    return Close();
  if (!Self().Established())
    return Close();
  // The pending read is cancelled; its handler then ends the TLS connection
  // in order.
  mCloseWhenAborted = true;
  beast::error_code ignored;
  Tcp().cancel(ignored);
}

template <class Derived>
void THttpConnection<Derived>::BeginRequests()
{
  DoRead();
}

template <class Derived>
void THttpConnection<Derived>::DoRead()
{
  if (mStopping)
  {
    if (!mFirstRequest)
      return CloseWaiting();
    ExpiresAfter(limits::FirstRequestAtShutdown); // see Shutdown
  }
  // Empty lines before a request line are ignored.
  mBuffer.consume(LeadingLineEnds({static_cast<const char*>(mBuffer.data().data()), mBuffer.size()}));
  if (mBuffer.size() > 0)
    return DoReadHeader(); // the next request has begun to arrive already
  // Waiting for a request: the connection is idle until its first byte.
  MarkIdle(true);
  if (!mFirstRequest)
  {
    mState = TState::Idle;
    ExpiresAfter(mLimits.keepAliveTimeout);
  }
  WaitForBytes();
}

template <class Derived>
void THttpConnection<Derived>::WaitForBytes()
{
  Self().Stream().async_read_some(mBuffer.prepare(mBuffer.max_size()),
                                  beast::bind_front_handler(&THttpConnection::OnFirstBytes, SharedSelf()));
}

template <class Derived>
void THttpConnection<Derived>::OnFirstBytes(beast::error_code aError, std::size_t aBytes)
{
  // Closed to make room, or at shutdown, after the read had completed but
  // before this handler ran: its bytes are for no one.
  if (mState == TState::Closed)
    return;
  if (mCloseWhenAborted)
  {
    // CloseWaiting: close_notify, then close, within a linger's time.
    MarkIdle(false);
    mState = TState::Lingering;
    ExpiresAfter(mLimits.lingerTimeout);
    return Self().CloseGracefully([self = SharedSelf()] { self->Close(); });
  }
  if (aError == net::error::eof && Self().Established())
  {
    // The client ended TLS in order (its close_notify came): answering in
    // kind keeps its TLS session resumable, where a bare close would make
    // OpenSSL drop it from the cache.
    MarkIdle(false);
    mState = TState::Lingering;
    ExpiresAfter(mLimits.lingerTimeout);
    return Self().CloseGracefully([self = SharedSelf()] { self->Close(); });
  }
  if (aError)
  {
    MarkIdle(false);
    return Fail(aError, "read");
  }
  mBuffer.commit(aBytes);
  // Only empty lines so far: still waiting, under the same deadline.
  mBuffer.consume(LeadingLineEnds({static_cast<const char*>(mBuffer.data().data()), mBuffer.size()}));
  if (mBuffer.size() == 0)
    return WaitForBytes();
  MarkIdle(false);
  DoReadHeader();
}

template <class Derived>
void THttpConnection<Derived>::DoReadHeader()
{
  MarkIdle(false);
  // A fresh parser per request, its limits set before the first byte is read.
  mParser.emplace(mRequest);
  mRequestStart = Now();
  mRequestBegan = std::chrono::steady_clock::now();
  if (!mFirstRequest)
    ExpiresAfter(mLimits.headerTimeout);
  mFirstRequest = false;
  mState = TState::ReadingHeader;
  mHeaderBuffer.emplace(mBuffer, *mParser);
  http::async_read_header(Self().Stream(), *mHeaderBuffer, *mParser,
                          beast::bind_front_handler(&THttpConnection::OnReadHeader, SharedSelf()));
}

template <class Derived>
void THttpConnection<Derived>::OnReadHeader(beast::error_code aError, std::size_t)
{
  const TDecision decision = DecideAfterHeader(ReportOf(*mParser, mRequest, aError, mStopping));
  switch (decision.step)
  {
  case TNextStep::Refuse:
    return Refuse(decision);
  case TNextStep::Dispatch:
    return Handle(decision);
  case TNextStep::Close:
    return Close();
  case TNextStep::Fail:
    return Fail(aError, "read");
  case TNextStep::ReadBody:
  case TNextStep::SendContinue:
    break;
  }
  // The body has the rest of the request's time.
  mState = TState::ReadingBody;
  SetDeadline(mRequestStart + mLimits.requestTimeout.count());
  // Room for the whole body now (the parser would take it as the body
  // begins; its length is within the limit), so that what a request holds
  // is told while it is read: many large bodies read at once are what the
  // server may have to give back.
  if (const boost::optional<std::uint64_t> length = mParser->content_length())
    mRequest.MutableBody().reserve(static_cast<std::size_t>(*length));
  TellRequestBytes();
  if (decision.step == TNextStep::ReadBody)
    return DoReadBody();
  // The client waits for a go-ahead before it sends the body.
  static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(Self().Stream(), net::buffer(Continue.data(), Continue.size()),
                   [self = SharedSelf()](beast::error_code aError, std::size_t) {
                     if (aError)
                       return self->Close();
                     self->DoReadBody();
                   });
}

template <class Derived>
void THttpConnection<Derived>::DoReadBody()
{
  http::async_read(Self().Stream(), mBuffer, *mParser,
                   beast::bind_front_handler(&THttpConnection::OnRead, SharedSelf()));
}

template <class Derived>
void THttpConnection<Derived>::OnRead(beast::error_code aError, std::size_t)
{
  const TDecision decision = DecideAfterRead(ReportOf(*mParser, mRequest, aError, mStopping));
  switch (decision.step)
  {
  case TNextStep::Refuse:
    return Refuse(decision);
  case TNextStep::Dispatch:
    return Handle(decision);
  case TNextStep::Fail:
    return Fail(aError, "read");
  default:
    return Close();
  }
}

template <class Derived>
void THttpConnection<Derived>::Handle(const TDecision& aDecision)
{
  mRequest.SetSecure(mSecure);
  mRequest.SetPeerAddress(mPeerAddress);
  mReply.Reset();
  mParking.Reset();
  mDecision = aDecision;
  Run();
}

template <class Derived>
void THttpConnection<Derived>::Run()
{
  if (!mDispatcher.Dispatch(mRequest, mReply, mParking))
  {
    // It waits, without the worker: kept alive by the worker until it is
    // woken or its bound passes.
    mState = TState::Parked;
    ExpiresAfter(mParking.Bound());
    mWorker.Park(SharedSelf());
    return;
  }
  mHeadOnly = mDecision.headOnly;
  Write(mDecision.version, !mDecision.keepAlive || mStopping);
}

template <class Derived>
void THttpConnection<Derived>::Refuse(const TDecision& aDecision)
{
  MakeRefusal(mReply, aDecision.status, aDecision.message, aDecision.allow);
  mHeadOnly = aDecision.headOnly;
  Write(aDecision.version, true);
}

template <class Derived>
void THttpConnection<Derived>::RefuseOnTcp(int aStatus, std::string_view aMessage)
{
  MakeRefusal(mReply, aStatus, aMessage);
  FormatHead(mHead, 11, mReply, false);
  mState = TState::Writing;
  mRequestStart = Now();
  mRequestBegan = std::chrono::steady_clock::now();
  ExpiresAfter(mLimits.writeTimeout);
  mAnswerBytes = mHead.size() + mReply.BodySize();
  const std::string_view body = mReply.Body();
  const std::array<net::const_buffer, 2> buffers{net::buffer(mHead), net::buffer(body.data(), body.size())};
  net::async_write(Tcp(), buffers, [self = SharedSelf()](beast::error_code aError, std::size_t aBytes) {
    self->FinishAnswer(aError ? aBytes : self->mAnswerBytes, aBytes - std::min(aBytes, self->mHead.size()));
    if (aError)
      return self->Close();
    self->LingerAndClose();
  });
}

template <class Derived>
void THttpConnection<Derived>::Write(unsigned aVersion, bool aClose)
{
  TellRequestBytes(); // what answering made grow: parameters, the reply's body
  FormatHead(mHead, aVersion == 10 ? 10 : 11, mReply, !aClose);
  mState = TState::Writing;
  mFileSent = 0;
  ExpiresAfter(mLimits.writeTimeout);
  const bool withBody = !mHeadOnly && !IsBodylessStatus(mReply.Status());
  mAnswerBytes = mHead.size() + (withBody ? mReply.BodySize() : 0);
  if (withBody && mReply.File())
  {
    net::async_write(Self().Stream(), net::buffer(mHead),
                     [self = SharedSelf(), aClose](beast::error_code aError, std::size_t aBytes) {
                       if (aError)
                         return self->OnWrite(aClose, aError, aBytes);
                       self->DoWriteFile(aClose);
                     });
    return;
  }
  const std::string_view body = withBody ? mReply.Body() : std::string_view();
  const std::array<net::const_buffer, 2> buffers{net::buffer(mHead), net::buffer(body.data(), body.size())};
  net::async_write(Self().Stream(), buffers,
                   beast::bind_front_handler(&THttpConnection::OnWrite, SharedSelf(), aClose));
}

template <class Derived>
void THttpConnection<Derived>::DoWriteFile(bool aClose)
{
  const TOpenFile& file = *mReply.File();
  if (mFileSent == file.Size())
    return OnWrite(aClose, {}, 0);
  if (!mFileChunk)
  {
    mFileChunk = std::make_unique<char[]>(FileChunkBytes);
    TellRequestBytes();
  }
  const std::size_t wanted = std::min(FileChunkBytes, file.Size() - mFileSent);
  const ssize_t read = ::pread(file.Fd(), mFileChunk.get(), wanted, static_cast<off_t>(mFileSent));
  if (read <= 0)
  {
    // The reply's length is promised and its head sent: the client can
    // only be cut off. The cause (a file that shrank, an I/O error) is the
    // operator's to see.
    const int error = read < 0 ? errno : 0;
    if (mErrors)
    {
      const std::string_view method = http::to_string(mRequest.Method());
      mErrors->Report("file read failed", std::string(method) + " " + mRequest.Path(),
                      error != 0 ? std::system_category().message(error)
                                 : "the file ended at byte " + std::to_string(mFileSent) + " of " +
                                       std::to_string(file.Size()));
    }
    FinishAnswer(mHead.size() + mFileSent, mFileSent);
    mReply.Reset();
    mFileChunk.reset();
    return Close();
  }
  // Each piece gets the write timeout anew: a large file on a slow link is
  // not cut off, a reader that stops is.
  ExpiresAfter(mLimits.writeTimeout);
  net::async_write(Self().Stream(), net::buffer(mFileChunk.get(), static_cast<std::size_t>(read)),
                   [self = SharedSelf(), aClose](beast::error_code aError, std::size_t aBytes) {
                     self->mFileSent += aBytes; // counted as sent, for the access log too
                     if (aError)
                       return self->OnWrite(aClose, aError, aBytes);
                     self->DoWriteFile(aClose);
                   });
}

template <class Derived>
void THttpConnection<Derived>::TrimBetweenRequests()
{
  // The reply's shared bytes or file are let go as soon as they are sent,
  // and what one large request or reply made grow is given back: an idle
  // connection keeps small buffers only. Small ones stay, so that a warm
  // connection allocates nothing per request.
  mReply.Reset();
  mFileChunk.reset();
  if (mHead.capacity() > limits::KeptBufferBytes)
    std::string().swap(mHead);
  mHeaderBuffer.reset();
  mParser.reset();
  mRequest.Reset();
  TellRequestBytes();
}

template <class Derived>
void THttpConnection<Derived>::TellRequestBytes()
{
  const std::size_t held = RetainedBytes();
  if (held == mToldBytes)
    return; // a warm connection's requests, most of them
  mConnections.AddRequestBytes(static_cast<std::int64_t>(held) - static_cast<std::int64_t>(mToldBytes));
  mToldBytes = held;
}

template <class Derived>
void THttpConnection<Derived>::FinishAnswer(std::size_t aSentBytes, std::uint64_t aBodyBytes)
{
  Counters().CountAnswer(mSecure, mReply.Status(), aSentBytes, std::chrono::steady_clock::now() - mRequestBegan);
  TAccessLogBuffer& log = mWorker.AccessLog();
  if (!log.Enabled())
    return;
  const TMillis took = Now() - mRequestStart;
  // Refused before a request line was read (malformed, too large, or no
  // HTTP at all): its line is logged as its bytes came, as nginx logs it.
  // The parser consumes nothing of a line it refuses.
  if (mRequest.Target().empty())
    return log.AddUnparsed({static_cast<const char*>(mBuffer.data().data()), mBuffer.size()}, mReply.Status(),
                           aBodyBytes, mSecure, mPeerAddress, took);
  log.Add(mRequest, mReply, aBodyBytes, mSecure, mPeerAddress, took);
}

template <class Derived>
void THttpConnection<Derived>::OnWrite(bool aClose, beast::error_code aError, std::size_t aBytes)
{
  // Written, or the client went away during it. A file's pieces went out
  // after the head, aBytes being the last piece's.
  const bool file = mReply.File() && mFileSent > 0;
  const std::uint64_t body = file ? mFileSent : aBytes - std::min(aBytes, mHead.size());
  FinishAnswer(!aError ? mAnswerBytes : file ? mHead.size() + mFileSent : aBytes, body);
  TrimBetweenRequests();
  if (aError)
    return Fail(aError, "write");
  if (aClose || mStopping)
    return LingerAndClose();
  DoRead();
}

template <class Derived>
void THttpConnection<Derived>::LingerAndClose()
{
  // Closing with unread request bytes (a refused body, say) would make the
  // system reset the connection, and the client could lose the answer
  // before reading it. End the stream's protocol, stop sending, then read
  // and drop what still comes, for a short while, before closing.
  mState = TState::Lingering;
  ExpiresAfter(mLimits.lingerTimeout);
  // Answered: it may make room for a newcomer, and shutdown need not wait.
  // Its idle time counts from its last answer.
  MarkIdle(true);
  Self().CloseGracefully([self = SharedSelf()] {
    beast::error_code ignored;
    self->Tcp().shutdown(TSocket::shutdown_send, ignored);
    self->DoDrain(0);
  });
}

template <class Derived>
void THttpConnection<Derived>::DoDrain(std::size_t aDrained)
{
  if (aDrained > limits::MaxLingerBytes)
    return Close();
  mBuffer.clear();
  Tcp().async_read_some(mBuffer.prepare(mBuffer.max_size()),
                        [self = SharedSelf(), aDrained](beast::error_code aError, std::size_t aBytes) {
                          if (aError)
                            return self->Close();
                          self->DoDrain(aDrained + aBytes);
                        });
}

template <class Derived>
void THttpConnection<Derived>::Fail(beast::error_code aError, std::string_view aWhat)
{
  // A peer going away, a timeout, our own shutdown, or TLS the peer got
  // wrong are part of a server's life; anything else is reported.
  const bool usual = aError == net::error::eof || aError == net::error::connection_reset ||
                     aError == net::error::connection_aborted || aError == net::error::broken_pipe ||
                     aError == net::error::not_connected || aError == net::error::timed_out ||
                     aError == net::error::operation_aborted || aError == beast::error::timeout ||
                     aError == http::error::end_of_stream || aError == http::error::partial_message ||
                     aError.category() == net::error::get_ssl_category() ||
                     aError == net::ssl::error::stream_truncated;
  if (!usual && mErrors)
  {
    mErrors->Report(std::string("connection ") + std::string(aWhat) + " failed", "client " + mPeerAddress.ToString(),
                    aError.message());
  }
  Close();
}

template <class Derived>
void THttpConnection<Derived>::Close()
{
  MarkIdle(false);
  mState = TState::Closed;
  beast::error_code ignored;
  SetDeadline(0);
  Tcp().shutdown(TSocket::shutdown_both, ignored);
  Tcp().close(ignored);
}

TPlainConnection::TPlainConnection(TSocket&& aSocket, const TIpAddress& aPeerAddress, TWorker& aWorker,
                             const TDispatcher& aDispatcher, TConnectionSet& aConnections)
    : THttpConnection(aWorker, aDispatcher, aConnections, false, aPeerAddress), mStream(std::move(aSocket))
{
}

void TPlainConnection::Start()
{
  net::dispatch(mStream.get_executor(), [self = SharedSelf()] {
    self->Watch();
    self->ExpiresAfter(self->mLimits.headerTimeout);
    self->BeginRequests();
  });
}

TTlsConnection::TTlsConnection(TSocket&& aSocket, const TIpAddress& aPeerAddress, TWorker& aWorker,
                         std::shared_ptr<net::ssl::context> aContext, const TDispatcher& aDispatcher,
                         TConnectionSet& aConnections)
    : THttpConnection(aWorker, aDispatcher, aConnections, true, aPeerAddress), mContext(std::move(aContext)), mStream(std::move(aSocket), *mContext)
{
}

void TTlsConnection::Start()
{
  net::dispatch(Tcp().get_executor(), [self = SharedSelf()] {
    self->Watch();
    // The handshake shares the first request's header deadline.
    self->ExpiresAfter(self->mLimits.headerTimeout);
    self->MarkIdle(true);
    self->DoDetect();
  });
}

void TTlsConnection::DoDetect()
{
  Tcp().async_read_some(mBuffer.prepare(mBuffer.max_size() - mBuffer.size()),
                        beast::bind_front_handler(&TTlsConnection::OnDetect, SharedSelf()));
}

void TTlsConnection::OnDetect(beast::error_code aError, std::size_t aBytes)
{
  // At shutdown too its handshake goes on: its first request is answered
  // (see Shutdown).
  if (aError)
  {
    MarkIdle(false);
    return Close();
  }
  mBuffer.commit(aBytes);
  const TFirstBytes kind = ClassifyFirstBytes({static_cast<const char*>(mBuffer.data().data()), mBuffer.size()});
  if (kind == TFirstBytes::NeedMore)
    return DoDetect();
  if (kind == TFirstBytes::NotTls)
  {
    // Whatever the client sent, it is not TLS: it gets a plain HTTP answer
    // that says where it went wrong, instead of a hang or a reset.
    MarkIdle(false);
    return RefuseOnTcp(400, "This port speaks HTTPS, and the request was sent as plain HTTP. Use an https:// address.");
  }
  // Still idle: a handshake that has not finished may go to make room.
  mStream.async_handshake(net::ssl::stream_base::server, mBuffer.data(),
                          beast::bind_front_handler(&TTlsConnection::OnHandshake, SharedSelf()));
}

void TTlsConnection::OnHandshake(beast::error_code aError, std::size_t aUsed)
{
  if (aError)
  {
    // Closed by our own shutdown or to make room, it is no client's
    // failure; any other end (bad TLS, a client that gave up or stalled past
    // the deadline) is.
    if (!mStopping && !mClosedForRoom)
    {
      mConnections.CountFailedHandshake();
      Counters().Add(TCounterIndex::HandshakesFailed);
    }
    return Close();
  }
  Counters().Add(TCounterIndex::HandshakesCompleted);
  mEstablished = true;
  mBuffer.consume(aUsed);
  BeginRequests();
}

template <class F>
void TTlsConnection::CloseGracefully(F&& aThen)
{
  if (!mEstablished)
    return aThen();
  mEstablished = false;
  mStream.async_shutdown([self = SharedSelf(), then = std::forward<F>(aThen)](beast::error_code) mutable { then(); });
}

template class THttpConnection<TPlainConnection>;
template class THttpConnection<TTlsConnection>;
