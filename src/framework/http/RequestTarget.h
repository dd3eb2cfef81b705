#pragma once

#include "http/HttpRequest.h"

#include <optional>
#include <string>
#include <string_view>

// The path and query of a request target. A request may name the whole
// address ("http://host/page/TAbout", as to a proxy); a server must accept
// that form, and routes it on its path. An empty path ("http://host" or
// "http://host?x") stands for "/".
std::string_view OriginForm(std::string_view aTarget);

// The host name of a Host header ("example.org:8080" gives "example.org"),
// when it is a name or an address that can stand in a URL; nothing else.
std::optional<std::string_view> HostName(std::string_view aHost);

// How a request is named in an error report: its method and path (at most
// 200 bytes, control bytes escaped), never its query (it may carry form
// fields), headers or cookies.
std::string RequestLine(const THttpRequest& aRequest);

// Where a start sequence may lead: aWanted when it is a path on this server
// ("/x", never "//host" or "http://host") of printable ASCII, else "/". A
// start address can thus never send a browser elsewhere.
std::string_view ReturnAddress(std::string_view aWanted);
