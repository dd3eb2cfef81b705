#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// HTTP dates, in whole seconds: the precision of the text, and the unit in
// which Last-Modified and If-Modified-Since are compared.
using TSeconds = std::chrono::sys_seconds;

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
std::string HttpDate(TSeconds aTime);

// The same text as HttpDate writes, read back. Nothing for any other form, a
// field out of range (day 32, hour 24) or a year outside 1 to 9999; every
// value it returns is safe to compare and to convert.
std::optional<TSeconds> ParseHttpDate(std::string_view aText);

// The Date header's text for now, formatted at most once a second per thread.
const std::string& HttpDateNow();
