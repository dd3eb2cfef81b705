#include "server/HttpConnection.h"

#include "core/Strings.h"
#include "dispatch/Dispatcher.h"
#include "http/Html.h"
#include "http/HttpDate.h"
#include "server/Limits.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace
{
std::size_t CountFields(const http::fields& aFields, http::field aField)
{
  std::size_t count = 0;
  for (auto it = aFields.find(aField); it != aFields.end() && it->name() == aField; ++it)
    ++count;
  return count;
}
} // namespace

THttpConnection::THttpConnection(net::ip::tcp::socket&& aSocket, const TDispatcher& aDispatcher,
                                 TConnectionSet& aConnections)
    : mStream(std::move(aSocket)), mBuffer(limits::ReadBufferBytes), mDispatcher(aDispatcher), mConnections(aConnections)
{
}

THttpConnection::~THttpConnection()
{
  mConnections.Remove(this);
}

void THttpConnection::Start()
{
  mConnections.Add(shared_from_this());
  net::dispatch(mStream.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

void THttpConnection::Shutdown()
{
  net::post(mStream.get_executor(), [self = shared_from_this()] {
    self->mStopping = true;
    if (self->mReading)
      self->Close();
  });
}

void THttpConnection::DoRead()
{
  if (mStopping)
    return Close();
  // A fresh parser per request, its limits set before the first byte is read.
  mParser.emplace();
  mParser->header_limit(limits::MaxHeaderBytes);
  mParser->body_limit(limits::MaxBodyBytes);
  mReading = true;
  mStream.expires_after(limits::ReadTimeout);
  http::async_read_header(mStream, mBuffer, *mParser,
                          beast::bind_front_handler(&THttpConnection::OnReadHeader, shared_from_this()));
}

void THttpConnection::OnReadHeader(beast::error_code aError, std::size_t aBytes)
{
  if (aError)
    return OnRead(aError, aBytes);
  if (!CheckHeader())
    return;
  if (mParser->is_done())
    return OnRead({}, 0);
  const auto& request = mParser->get();
  if (request.version() >= 11 && beast::iequals(TrimBlanks(request[http::field::expect]), "100-continue"))
  {
    // The client waits for a go-ahead before it sends the body.
    static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(mStream, net::buffer(Continue.data(), Continue.size()),
                     [self = shared_from_this()](beast::error_code aError, std::size_t) {
                       if (aError)
                         return self->Close();
                       self->DoReadBody();
                     });
    return;
  }
  DoReadBody();
}

void THttpConnection::DoReadBody()
{
  // The body shares the header's deadline: the whole request must arrive in time.
  http::async_read(mStream, mBuffer, *mParser, beast::bind_front_handler(&THttpConnection::OnRead, shared_from_this()));
}

bool THttpConnection::CheckHeader()
{
  const auto& request = mParser->get();
  const bool http11 = request.version() >= 11;

  if (request.method() == http::verb::unknown)
    return Refuse(501, "This method is not implemented."), false;
  if (request.method() != http::verb::get && request.method() != http::verb::head &&
      request.method() != http::verb::post)
  {
    return Refuse(405, "This method is not allowed.", "GET, HEAD, POST"), false;
  }
  const std::size_t hosts = CountFields(request, http::field::host);
  if (hosts > 1 || (http11 && hosts == 0))
    return Refuse(400, "A request must name exactly one host."), false;

  const std::size_t codings = CountFields(request, http::field::transfer_encoding);
  if (codings > 0)
  {
    if (!http11)
      return Refuse(400, "Transfer-Encoding is not allowed in HTTP/1.0."), false;
    if (codings > 1 || !beast::iequals(TrimBlanks(request[http::field::transfer_encoding]), "chunked"))
      return Refuse(501, "This transfer coding is not implemented."), false;
    if (request.count(http::field::content_length) > 0)
      return Refuse(400, "Transfer-Encoding and Content-Length exclude each other."), false;
  }
  const auto encoding = request.find(http::field::content_encoding);
  if (encoding != request.end() && !beast::iequals(TrimBlanks(encoding->value()), "identity"))
    return Refuse(415, "Compressed request bodies are not accepted."), false;
  return true;
}

void THttpConnection::OnRead(beast::error_code aError, std::size_t)
{
  mReading = false;
  if (aError == http::error::end_of_stream || aError == net::error::operation_aborted)
    return Close();
  if (aError == beast::error::timeout)
    return Close();
  if (aError == http::error::header_limit || aError == http::error::buffer_overflow)
    return Refuse(431, "The request's header is too large.");
  if (aError == http::error::body_limit)
    return Refuse(413, "The request's body is too large.");
  if (aError)
  {
    // A connection reset or a malformed request. If nothing of a request
    // arrived, there is no one to answer.
    if (aError.category() == beast::error_code(http::error::bad_target).category())
      return Refuse(400, "The request is malformed.");
    return Close();
  }
  Handle();
}

void THttpConnection::Handle()
{
  const unsigned version = mParser->get().version();
  const bool keepAlive = mParser->get().keep_alive();
  THttpRequest request(mParser->release());
  THttpReply reply;
  mDispatcher.Dispatch(request, reply);

  mResponse = {};
  mResponse.version(version);
  mResponse.result(static_cast<unsigned>(reply.Status()));
  mResponse.set(http::field::date, HttpDateNow());
  mResponse.set(http::field::content_type, reply.ContentType());
  for (const auto& [name, value] : reply.Headers())
    mResponse.insert(name, value);
  const bool bodyless = reply.Status() == 304 || reply.Status() == 204 || reply.Status() < 200;
  if (!bodyless)
  {
    mResponse.content_length(reply.Body().size());
    if (!request.IsHead())
      mResponse.body() = std::move(reply.MutableBody());
  }
  mResponse.keep_alive(keepAlive && !mStopping);
  Write(!mResponse.keep_alive());
}

void THttpConnection::Refuse(unsigned aStatus, std::string_view aMessage, std::string_view aAllow)
{
  mReading = false;
  const unsigned version = mParser && mParser->is_header_done() ? mParser->get().version() : 11;
  mResponse = {};
  mResponse.version(version == 10 ? 10 : 11);
  mResponse.result(aStatus);
  mResponse.set(http::field::date, HttpDateNow());
  mResponse.set(http::field::content_type, THttpReply::DefaultContentType);
  mResponse.set(http::field::cache_control, "no-cache");
  mResponse.set(http::field::pragma, "no-cache");
  if (!aAllow.empty())
    mResponse.set(http::field::allow, aAllow);
  mResponse.body() = ErrorPage(std::string(http::obsolete_reason(static_cast<http::status>(aStatus))), aMessage);
  mResponse.prepare_payload();
  mResponse.keep_alive(false);
  Write(true);
}

void THttpConnection::Write(bool aClose)
{
  mStream.expires_after(limits::WriteTimeout);
  http::async_write(mStream, mResponse,
                    beast::bind_front_handler(&THttpConnection::OnWrite, shared_from_this(), aClose));
}

void THttpConnection::OnWrite(bool aClose, beast::error_code aError, std::size_t)
{
  if (aError)
    return Close();
  if (aClose || mStopping)
    return LingerAndClose();
  mResponse = {};
  DoRead();
}

void THttpConnection::LingerAndClose()
{
  // Closing with unread request bytes (a refused body, say) would make the
  // system reset the connection, and the client could lose the answer
  // before reading it. Stop sending, then read and drop what still comes,
  // for a short while, before closing.
  beast::error_code ignored;
  mStream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  mStream.expires_after(limits::LingerTimeout);
  DoDrain(0);
}

void THttpConnection::DoDrain(std::size_t aDrained)
{
  if (aDrained > limits::MaxLingerBytes)
    return Close();
  mBuffer.clear();
  mStream.async_read_some(mBuffer.prepare(mBuffer.max_size()),
                          [self = shared_from_this(), aDrained](beast::error_code aError, std::size_t aBytes) {
                            if (aError)
                              return self->Close();
                            self->DoDrain(aDrained + aBytes);
                          });
}

void THttpConnection::Close()
{
  beast::error_code ignored;
  mStream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  mStream.socket().close(ignored);
}

void TConnectionSet::Add(const std::shared_ptr<THttpConnection>& aConnection)
{
  std::lock_guard lock(mLock);
  mConnections.emplace(aConnection.get(), aConnection);
}

void TConnectionSet::Remove(THttpConnection* aConnection)
{
  std::lock_guard lock(mLock);
  mConnections.erase(aConnection);
}

void TConnectionSet::ShutdownAll()
{
  std::vector<std::shared_ptr<THttpConnection>> open;
  {
    std::lock_guard lock(mLock);
    for (auto& [raw, weak] : mConnections)
      if (auto connection = weak.lock())
        open.push_back(std::move(connection));
  }
  for (const auto& connection : open)
    connection->Shutdown();
}

std::size_t TConnectionSet::Count() const
{
  std::lock_guard lock(mLock);
  return mConnections.size();
}
