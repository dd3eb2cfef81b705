#include "server/RequestChecks.h"

#include "core/Limits.h"
#include "core/Strings.h"

namespace http = boost::beast::http;

std::optional<TRefusal> CheckRequest(const THttpRequest& aRequest)
{
  const bool http11 = aRequest.Version() >= 11;
  const http::verb method = aRequest.Method();
  if (method == http::verb::unknown)
    return TRefusal{501, "This method is not implemented.", {}};
  if (method != http::verb::get && method != http::verb::head && method != http::verb::post)
    return TRefusal{405, "This method is not allowed.", "GET, HEAD, POST"};

  const std::size_t hosts = aRequest.FieldCount(http::field::host);
  if (hosts > 1 || (http11 && hosts == 0))
    return TRefusal{400, "A request must name exactly one host.", {}};

  // Boost 1.74 frames any Transfer-Encoding as chunked: anything else would
  // let a request smuggle another past a proxy.
  const std::size_t codings = aRequest.FieldCount(http::field::transfer_encoding);
  if (codings > 0)
  {
    if (!http11)
      return TRefusal{400, "Transfer-Encoding is not allowed in HTTP/1.0.", {}};
    if (codings > 1 || !IEquals(TrimBlanks(aRequest.Header(http::field::transfer_encoding)), "chunked"))
      return TRefusal{501, "This transfer coding is not implemented.", {}};
    if (aRequest.FieldCount(http::field::content_length) > 0)
      return TRefusal{400, "Transfer-Encoding and Content-Length exclude each other.", {}};
  }
  if (aRequest.FieldCount(http::field::content_encoding) > 0 &&
      !IEquals(TrimBlanks(aRequest.Header(http::field::content_encoding)), "identity"))
    return TRefusal{415, "Compressed request bodies are not accepted.", {}};
  return std::nullopt;
}

std::optional<TRefusal> CheckForm(const THttpRequest& aRequest)
{
  static_assert(limits::MaxFormFields == 1000, "the message names the limit");
  if (aRequest.ParamCount() > limits::MaxFormFields)
    return TRefusal{413, "The form has too many fields: at most 1000 are taken.", {}};
  return std::nullopt;
}
