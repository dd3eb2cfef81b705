#include "server/HttpSession.h"

#include "core/Clock.h"
#include "core/ErrorLog.h"
#include "core/Strings.h"
#include "dispatch/Dispatcher.h"
#include "http/Html.h"
#include "http/HttpDate.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "server/ConnectionSet.h"
#include "server/Limits.h"
#include "server/RequestChecks.h"
#include "server/Worker.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;


namespace
{
// Files are sent in pieces of this size.
constexpr std::size_t FileChunkBytes = 64 * 1024;

// A short error reply: the framework's error page, no caching.
void MakeRefusal(THttpReply& aReply, int aStatus, std::string_view aMessage, std::string_view aAllow)
{
  aReply.Reset();
  aReply.SetStatus(aStatus);
  aReply.AddHeader("Cache-Control", "no-cache");
  aReply.AddHeader("Pragma", "no-cache");
  if (!aAllow.empty())
    aReply.AddHeader("Allow", aAllow);
  aReply.SetBody(ErrorPage(std::string(http::obsolete_reason(static_cast<http::status>(aStatus))), aMessage));
}
} // namespace

template <class Derived>
THttpSession<Derived>::THttpSession(TWorker& aWorker, const TDispatcher& aDispatcher, TConnectionSet& aConnections,
                                    bool aSecure, std::uint32_t aPeerAddress)
    : mBuffer(limits::ReadBufferBytes), mLimits(aConnections.Limits()), mWorker(aWorker), mDispatcher(aDispatcher),
      mConnections(aConnections), mSecure(aSecure),
      mPeerAddress(aPeerAddress), mErrors(aConnections.Errors())
{
}

template <class Derived>
void THttpSession<Derived>::ExpiresAfter(std::chrono::milliseconds aTime)
{
  SetDeadline(SteadyNowMillis() + aTime.count());
}

template <class Derived>
void THttpSession<Derived>::OnDeadline()
{
  // A step took too long: its pending operation ends with an error and the
  // connection closes.
  Close();
}

template <class Derived>
void THttpSession<Derived>::Watch()
{
  mWorker.Watch(shared_from_this());
}

template <class Derived>
THttpSession<Derived>::~THttpSession()
{
  mConnections.Remove(this);
}

template <class Derived>
void THttpSession<Derived>::MarkIdle(bool aIdle)
{
  mWaiting = aIdle;
  SetIdleSince(aIdle ? SteadyNowMillis() : 0);
}

template <class Derived>
void THttpSession<Derived>::Shutdown()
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
      self->Close();
  });
}

template <class Derived>
void THttpSession<Derived>::CloseIfIdle()
{
  // Taken off the list of idle connections at once, so that the next
  // newcomer does not pick it again before it has closed.
  SetIdleSince(-1);
  net::post(Tcp().get_executor(), [self = SharedSelf()] {
    if (self->mWaiting)
      self->Close();
  });
}

template <class Derived>
void THttpSession<Derived>::BeginRequests()
{
  DoRead();
}

template <class Derived>
void THttpSession<Derived>::DoRead()
{
  if (mStopping)
  {
    if (!mFirstRequest)
      return Close();
    ExpiresAfter(limits::FirstRequestAtShutdown); // see Shutdown
  }
  if (mBuffer.size() > 0)
    return DoReadHeader(); // the next request has begun to arrive already
  // Waiting for a request: the connection is idle until its first byte.
  MarkIdle(true);
  if (!mFirstRequest)
    ExpiresAfter(mLimits.keepAliveTimeout);
  Self().Stream().async_read_some(mBuffer.prepare(mBuffer.max_size()),
                                  beast::bind_front_handler(&THttpSession::OnFirstBytes, SharedSelf()));
}

template <class Derived>
void THttpSession<Derived>::OnFirstBytes(beast::error_code aError, std::size_t aBytes)
{
  MarkIdle(false);
  if (aError)
    return Fail(aError, "read");
  mBuffer.commit(aBytes);
  DoReadHeader();
}

template <class Derived>
void THttpSession<Derived>::DoReadHeader()
{
  MarkIdle(false);
  // A fresh parser per request, its limits set before the first byte is read.
  mParser.emplace(mRequest);
  mParser->header_limit(limits::MaxHeaderBytes);
  mParser->body_limit(limits::MaxBodyBytes);
  mRequestStart = SteadyNowMillis();
  if (!mFirstRequest)
    ExpiresAfter(mLimits.headerTimeout);
  mFirstRequest = false;
  http::async_read_header(Self().Stream(), mBuffer, *mParser,
                          beast::bind_front_handler(&THttpSession::OnReadHeader, SharedSelf()));
}

template <class Derived>
void THttpSession<Derived>::OnReadHeader(beast::error_code aError, std::size_t aBytes)
{
  if (aError)
    return OnRead(aError, aBytes);
  if (const std::optional<TRefusal> refusal = CheckRequest(mRequest))
    return Refuse(static_cast<unsigned>(refusal->status), refusal->message, refusal->allow);
  if (mParser->is_done())
    return OnRead({}, 0);
  // The body has the rest of the request's time.
  SetDeadline(mRequestStart + mLimits.requestTimeout.count());
  if (mRequest.Version() >= 11 && IEquals(TrimBlanks(mRequest.Header(http::field::expect)), "100-continue"))
  {
    // The client waits for a go-ahead before it sends the body.
    static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(Self().Stream(), net::buffer(Continue.data(), Continue.size()),
                     [self = SharedSelf()](beast::error_code aError, std::size_t) {
                       if (aError)
                         return self->Close();
                       self->DoReadBody();
                     });
    return;
  }
  DoReadBody();
}

template <class Derived>
void THttpSession<Derived>::DoReadBody()
{
  http::async_read(Self().Stream(), mBuffer, *mParser, beast::bind_front_handler(&THttpSession::OnRead, SharedSelf()));
}

template <class Derived>
void THttpSession<Derived>::OnRead(beast::error_code aError, std::size_t)
{
  if (aError == http::error::end_of_stream || aError == net::error::operation_aborted)
    return Close();
  if (aError == http::error::header_limit || aError == http::error::buffer_overflow)
    return Refuse(431, "The request's header is too large.");
  if (aError == http::error::body_limit)
    return Refuse(413, "The request's body is too large.");
  if (aError)
  {
    // A malformed request gets an answer; a connection reset has no one to answer.
    if (aError.category() == beast::error_code(http::error::bad_target).category())
      return Refuse(400, "The request is malformed.");
    return Fail(aError, "read");
  }
  Handle();
}

template <class Derived>
void THttpSession<Derived>::Handle()
{
  const bool keepAlive = mParser->keep_alive();
  mRequest.SetSecure(mSecure);
  mRequest.SetPeerAddress(mPeerAddress);
  mReply.Reset();
  mDispatcher.Dispatch(mRequest, mReply);
  mHeadOnly = mRequest.IsHead();
  Write(mRequest.Version(), !keepAlive || mStopping);
}

template <class Derived>
void THttpSession<Derived>::Refuse(unsigned aStatus, std::string_view aMessage, std::string_view aAllow)
{
  const unsigned version = mParser && mParser->is_header_done() ? mRequest.Version() : 11;
  MakeRefusal(mReply, static_cast<int>(aStatus), aMessage, aAllow);
  // A HEAD request gets the refusal's head alone, as any other answer.
  mHeadOnly = mParser && mParser->is_header_done() && mRequest.IsHead();
  Write(version, true);
}

template <class Derived>
void THttpSession<Derived>::Write(unsigned aVersion, bool aClose)
{
  FormatHead(mHead, aVersion == 10 ? 10 : 11, mReply, !aClose);
  ExpiresAfter(mLimits.writeTimeout);
  const bool withBody = !mHeadOnly && !IsBodylessStatus(mReply.Status());
  if (withBody && mReply.File())
  {
    mFileSent = 0;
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
  net::async_write(Self().Stream(), buffers, beast::bind_front_handler(&THttpSession::OnWrite, SharedSelf(), aClose));
}

template <class Derived>
void THttpSession<Derived>::DoWriteFile(bool aClose)
{
  const TOpenFile& file = *mReply.File();
  if (mFileSent == file.Size())
    return OnWrite(aClose, {}, 0);
  if (!mFileChunk)
    mFileChunk = std::make_unique<char[]>(FileChunkBytes);
  const std::size_t wanted = std::min(FileChunkBytes, file.Size() - mFileSent);
  const ssize_t read = ::pread(file.Fd(), mFileChunk.get(), wanted, static_cast<off_t>(mFileSent));
  // A file that shrank meanwhile cannot make up its promised length.
  if (read <= 0)
    return Close();
  mFileSent += static_cast<std::size_t>(read);
  // Each piece gets the write timeout anew: a large file on a slow link is
  // not cut off, a reader that stops is.
  ExpiresAfter(mLimits.writeTimeout);
  net::async_write(Self().Stream(), net::buffer(mFileChunk.get(), static_cast<std::size_t>(read)),
                   [self = SharedSelf(), aClose](beast::error_code aError, std::size_t aBytes) {
                     if (aError)
                       return self->OnWrite(aClose, aError, aBytes);
                     self->DoWriteFile(aClose);
                   });
}

template <class Derived>
void THttpSession<Derived>::OnWrite(bool aClose, beast::error_code aError, std::size_t)
{
  // The reply's shared bytes or file are let go as soon as they are sent.
  mReply.Reset();
  if (aError)
    return Fail(aError, "write");
  if (aClose || mStopping)
    return LingerAndClose();
  DoRead();
}

template <class Derived>
void THttpSession<Derived>::LingerAndClose()
{
  // Closing with unread request bytes (a refused body, say) would make the
  // system reset the connection, and the client could lose the answer
  // before reading it. End the stream's protocol, stop sending, then read
  // and drop what still comes, for a short while, before closing.
  ExpiresAfter(mLimits.lingerTimeout);
  // Answered: it may make room for a newcomer, and shutdown need not wait.
  MarkIdle(true);
  Self().CloseGracefully([self = SharedSelf()] {
    beast::error_code ignored;
    self->Tcp().shutdown(TSocket::shutdown_send, ignored);
    self->DoDrain(0);
  });
}

template <class Derived>
void THttpSession<Derived>::DoDrain(std::size_t aDrained)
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
void THttpSession<Derived>::Fail(beast::error_code aError, std::string_view aWhat)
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
    char peer[INET_ADDRSTRLEN] = "?";
    const std::uint32_t address = htonl(mPeerAddress);
    inet_ntop(AF_INET, &address, peer, sizeof peer);
    mErrors->Report(std::string("connection ") + std::string(aWhat) + " failed", std::string("client ") + peer,
                    aError.message());
  }
  Close();
}

template <class Derived>
void THttpSession<Derived>::Close()
{
  MarkIdle(false);
  beast::error_code ignored;
  SetDeadline(0);
  Tcp().shutdown(TSocket::shutdown_both, ignored);
  Tcp().close(ignored);
}

TPlainSession::TPlainSession(TSocket&& aSocket, std::uint32_t aPeerAddress, TWorker& aWorker,
                             const TDispatcher& aDispatcher, TConnectionSet& aConnections)
    : THttpSession(aWorker, aDispatcher, aConnections, false, aPeerAddress), mStream(std::move(aSocket))
{
}

void TPlainSession::Start()
{
  net::dispatch(mStream.get_executor(), [self = SharedSelf()] {
    self->Watch();
    self->ExpiresAfter(self->mLimits.headerTimeout);
    self->BeginRequests();
  });
}

TTlsSession::TTlsSession(TSocket&& aSocket, std::uint32_t aPeerAddress, TWorker& aWorker,
                         std::shared_ptr<net::ssl::context> aContext, const TDispatcher& aDispatcher,
                         TConnectionSet& aConnections)
    : THttpSession(aWorker, aDispatcher, aConnections, true, aPeerAddress), mContext(std::move(aContext)), mStream(std::move(aSocket), *mContext)
{
}

void TTlsSession::Start()
{
  net::dispatch(Tcp().get_executor(), [self = SharedSelf()] {
    self->Watch();
    // The handshake shares the first request's header deadline.
    self->ExpiresAfter(self->mLimits.headerTimeout);
    self->MarkIdle(true);
    beast::async_detect_ssl(self->Tcp(), self->mBuffer, beast::bind_front_handler(&TTlsSession::OnDetect, self));
  });
}

void TTlsSession::OnDetect(beast::error_code aError, bool aIsTls)
{
  MarkIdle(false);
  // At shutdown too: its first request is answered (see Shutdown).
  if (aError)
    return Close();
  if (!aIsTls)
    return AnswerPlainRequest();
  mStream.async_handshake(net::ssl::stream_base::server, mBuffer.data(),
                          beast::bind_front_handler(&TTlsSession::OnHandshake, SharedSelf()));
}

void TTlsSession::OnHandshake(beast::error_code aError, std::size_t aUsed)
{
  if (aError)
    return Close();
  mEstablished = true;
  mBuffer.consume(aUsed);
  BeginRequests();
}

void TTlsSession::AnswerPlainRequest()
{
  // Whatever the client sent, it is not TLS: it gets a plain HTTP answer
  // that says where it went wrong, instead of a hang or a reset.
  THttpReply reply;
  MakeRefusal(reply, 400, "This port speaks HTTPS, and the request was sent as plain HTTP. Use an https:// address.",
              {});
  FormatHead(mPlainAnswer, 11, reply, false);
  mPlainAnswer += reply.Body();
  ExpiresAfter(mLimits.writeTimeout);
  net::async_write(Tcp(), net::buffer(mPlainAnswer), [self = SharedSelf()](beast::error_code aError, std::size_t) {
    if (aError)
      return self->Close();
    self->LingerAndClose();
  });
}

template <class F>
void TTlsSession::CloseGracefully(F&& aThen)
{
  if (!mEstablished)
    return aThen();
  mEstablished = false;
  mStream.async_shutdown([self = SharedSelf(), then = std::forward<F>(aThen)](beast::error_code) mutable { then(); });
}

template class THttpSession<TPlainSession>;
template class THttpSession<TTlsSession>;
