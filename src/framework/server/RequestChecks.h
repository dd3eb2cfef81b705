#pragma once

#include "http/HttpRequest.h"

#include <optional>
#include <string_view>

// Why a request is refused before it reaches the dispatcher.
struct TRefusal
{
  int status;
  std::string_view message;
  std::string_view allow; // the Allow header of a 405; empty otherwise
};

// What Boost's parser lets through and this server refuses, looked at once
// the header is complete: unknown methods (501), methods other than GET,
// HEAD and POST (405), HTTP/1.1 without exactly one Host, or two Hosts (400),
// a Transfer-Encoding other than one "chunked" (501), chunked on HTTP/1.0 or
// beside Content-Length (400), a compressed body (415). Nothing when the
// request may go on.
std::optional<TRefusal> CheckRequest(const THttpRequest& aRequest);

// Looked at once the whole request is in: more query parameters and form
// fields than limits::MaxFormFields (413). Counts them without decoding.
std::optional<TRefusal> CheckForm(const THttpRequest& aRequest);
