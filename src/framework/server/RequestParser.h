#pragma once

#include "core/Limits.h"
#include "http/HttpRequest.h"

#include <boost/beast/http/basic_parser.hpp>

// Beast's HTTP/1 request parser, writing what it finds into a THttpRequest:
// the request line and the fields are copied into the request's own text
// (no allocation per field, and none at all once the request's buffers have
// grown to the size of what a client sends), the body into its body.
//
// The limits are set before the first byte is read: Beast checks them as it
// reads. The header limit holds for the request line and the fields
// together, however the bytes arrive: Boost 1.74 counts it from the start of
// what one put() sees, and a request line taken by one read would otherwise
// give the fields a limit of their own.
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
