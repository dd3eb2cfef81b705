#pragma once

#include "http/IpAddress.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The text of one access-log line, in either of the two formats the server
// writes. Pure text: no I/O, no state, no allocation beyond aOut's growth;
// any thread.

enum class TAccessLogFormat
{
  // nginx's and Apache's combined format:
  //   addr - - [13/Dec/2026:13:05:44 +0000] "GET /a?b HTTP/1.1" 200 512 "referer" "agent"
  Combined,
  // One JSON object per line (see AppendJsonLine).
  Json
};

// What one answer's line says. Views into the request: they live as long as
// the call that writes the line.
struct TAccessRecord
{
  std::string_view address;     // the client's, as text; empty: unknown
  std::string_view method;      // empty when no request line was read
  std::string_view target;      // as sent: path and query
  unsigned version = 11;        // 10 or 11
  std::string_view rawLine;     // instead of method/target/version: bytes that were no HTTP request
  int status = 0;
  std::uint64_t bodyBytes = 0;  // body bytes sent (nginx's $body_bytes_sent)
  std::optional<std::string_view> referer;   // none: not sent (a field sent empty is "")
  std::optional<std::string_view> userAgent; // likewise
  bool secure = false;          // the listener: HTTPS or HTTP
  std::int64_t durationMillis = 0; // from the request's first byte to its answer written
};

// Appends the combined-format line of aRecord, newline included. aTime is
// the bracketed time's text (CombinedTime). The request line, referer and
// user agent are escaped as nginx escapes them: '"', '\', bytes below 0x20
// and bytes above 126 become "\xHH" (upper-case hex), so a line never
// breaks, never ends a quoted field early, and holds printable ASCII only.
// A field not sent is "-", one sent empty "" (as nginx writes them); no
// request line is "-"; the user is always "-".
void AppendCombinedLine(std::string& aOut, const TAccessRecord& aRecord, std::string_view aTime);

// Appends one JSON object and a newline:
//   {"time":"2026-12-13T13:05:44+00:00","addr":"192.0.2.1","listener":"https",
//    "request":"GET / HTTP/1.1","status":200,"bytes":512,"referer":"",
//    "user_agent":"curl/7.88.1","duration":0.003}
// aTime is IsoTime's text; duration is in seconds, to the millisecond.
// Absent text fields are "". Every string is valid JSON whatever the bytes
// (AppendJsonEscaped), so each line parses.
void AppendJsonLine(std::string& aOut, const TAccessRecord& aRecord, std::string_view aTime);

// The combined format's escaping of aText, appended (see AppendCombinedLine).
void AppendNginxEscaped(std::string& aOut, std::string_view aText);

// aText as the inside of a JSON string, appended: '"' and '\' escaped,
// control bytes as \n, \r, \t, \b, \f or \u00XX, DEL as \u007f; valid UTF-8
// stays as it is. A byte that is not part of a valid UTF-8 sequence
// (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, beyond U+10FFFF) is written as \u00XX of the byte's value: 0xFF
// becomes "\u00ff". The result is valid JSON text of valid UTF-8 for any
// input.
void AppendJsonEscaped(std::string& aOut, std::string_view aText);

// aTime as local time, the two formats' way: "13/Dec/2026:13:05:44 +0000"
// and "2026-12-13T13:05:44+00:00".
std::string CombinedTime(std::time_t aTime);
std::string IsoTime(std::time_t aTime);

// An address as its usual text, appended: IPv4 (also one that came as
// ::ffff:a.b.c.d on a dual-stack socket) dotted, IPv6 as RFC 5952 writes it.
void AppendAddress(std::string& aOut, const TIpAddress& aAddress);
