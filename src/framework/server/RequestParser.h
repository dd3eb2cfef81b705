#pragma once

#include "core/Limits.h"
#include "http/HttpRequest.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

// Beast's HTTP/1 request parser, writing what it finds into a THttpRequest:
// the request line and the fields are copied into the request's own text
// (no allocation per field, and none at all once the request's buffers have
// grown to the size of what a client sends), the body into its body.
//
// The limits are set before the first byte is read: Beast checks them as it
// reads. Boost 1.74 checks the header limit against what one put() sees, and
// a put() consumes the request line and each complete field: so the parser
// gives the fields only what the request line left of the limit, and a
// header that arrives in pieces is read through a THeaderReadBuffer.
class TRequestParser : public boost::beast::http::basic_parser<true>
{
public:
  // aRequest is emptied and filled; it must outlive the parser.
  explicit TRequestParser(THttpRequest& aRequest, std::size_t aHeaderLimit = limits::MaxHeaderBytes,
                          std::size_t aBodyLimit = limits::MaxBodyBytes);

private:
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb aMethod, string_view aMethodText, string_view aTarget, int aVersion,
                       error_code& aError) override;
  void on_response_impl(int aCode, string_view aReason, int aVersion, error_code& aError) override;
  void on_field_impl(field aName, string_view aNameText, string_view aValue, error_code& aError) override;
  void on_header_impl(error_code& aError) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& aContentLength, error_code& aError) override;
  std::size_t on_body_impl(string_view aBody, error_code& aError) override;
  void on_chunk_header_impl(std::uint64_t aSize, string_view aExtensions, error_code& aError) override;
  std::size_t on_chunk_body_impl(std::uint64_t aRemain, string_view aBody, error_code& aError) override;
  void on_finish_impl(error_code& aError) override;

  THttpRequest& mRequest;
  const std::size_t mHeaderLimit;
};

// The connection's read buffer as a header read sees it (pass it to
// http::read_header or async_read_header instead of the buffer itself). It
// counts the header bytes the parser has taken and offers room only up to
// the header limit: once those and the buffered bytes reach the limit
// without a complete header, the read ends with http::error::buffer_overflow
// (431), however the header was split. Once the header is complete it is
// the buffer itself. Both must outlive the read; one per request.
class THeaderReadBuffer
{
public:
  using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

  THeaderReadBuffer(boost::beast::flat_buffer& aBuffer, const TRequestParser& aParser,
                    std::size_t aLimit = limits::MaxHeaderBytes)
      : mBuffer(&aBuffer), mParser(&aParser), mLimit(aLimit)
  {
  }

  std::size_t size() const { return mBuffer->size(); }
  std::size_t max_size() const
  {
    return mParser->is_header_done() ? mBuffer->max_size() : std::min(mBuffer->max_size(), mLimit - mTaken);
  }
  std::size_t capacity() const { return mBuffer->capacity(); }
  const_buffers_type data() const { return mBuffer->data(); }
  mutable_buffers_type prepare(std::size_t aBytes)
  {
    if (aBytes > max_size() - std::min(max_size(), size()))
      throw std::length_error("THeaderReadBuffer: header limit");
    return mBuffer->prepare(aBytes);
  }
  void commit(std::size_t aBytes) { mBuffer->commit(aBytes); }
  void consume(std::size_t aBytes)
  {
    mTaken = std::min(mLimit, mTaken + aBytes);
    mBuffer->consume(aBytes);
  }

private:
  boost::beast::flat_buffer* mBuffer;
  const TRequestParser* mParser;
  std::size_t mLimit;
  std::size_t mTaken = 0; // header bytes the parser took
};
