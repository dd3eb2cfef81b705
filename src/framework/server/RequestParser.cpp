#include "server/RequestParser.h"

TRequestParser::TRequestParser(THttpRequest& aRequest, std::size_t aHeaderLimit, std::size_t aBodyLimit)
    : mRequest(aRequest), mHeaderLimit(aHeaderLimit)
{
  mRequest.Reset();
  header_limit(static_cast<std::uint32_t>(aHeaderLimit));
  body_limit(aBodyLimit);
}

void TRequestParser::on_request_impl(verb aMethod, string_view aMethodText, string_view aTarget, int aVersion,
                                     error_code&)
{
  // The request line, method to "HTTP/1.x" CR LF, lies in the parser's input
  // as one piece; the fields get what it left of the limit.
  static constexpr std::size_t VersionAndLineEnd = sizeof(" HTTP/1.1\r\n") - 1;
  const std::size_t lineBytes =
      static_cast<std::size_t>(aTarget.data() + aTarget.size() - aMethodText.data()) + VersionAndLineEnd;
  header_limit(static_cast<std::uint32_t>(lineBytes < mHeaderLimit ? mHeaderLimit - lineBytes : 0));
  mRequest.SetRequestLine(aMethod, aTarget, static_cast<unsigned>(aVersion), aMethodText);
}

void TRequestParser::on_response_impl(int, string_view, int, error_code&)
{
  // A request parser never sees a status line.
}

void TRequestParser::on_field_impl(field aName, string_view aNameText, string_view aValue, error_code&)
{
  mRequest.AddField(aName, aNameText, aValue);
}

void TRequestParser::on_header_impl(error_code&)
{
}

void TRequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& aContentLength, error_code&)
{
  // The body limit has been checked against the length already.
  if (aContentLength)
    mRequest.MutableBody().reserve(static_cast<std::size_t>(*aContentLength));
}

std::size_t TRequestParser::on_body_impl(string_view aBody, error_code&)
{
  mRequest.MutableBody().append(aBody.data(), aBody.size());
  return aBody.size();
}

void TRequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&)
{
}

std::size_t TRequestParser::on_chunk_body_impl(std::uint64_t, string_view aBody, error_code&)
{
  mRequest.MutableBody().append(aBody.data(), aBody.size());
  return aBody.size();
}

void TRequestParser::on_finish_impl(error_code&)
{
}
