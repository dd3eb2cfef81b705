#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

// Where the server reports faults it recovers from: an exception caught at a
// request's boundary, a failing expiry check, an I/O error other than a peer
// going away. One line each, "<date> <time> <what>: <where>: <message>", on
// the stream given (standard error, so that journald or a log collector has
// them). Callers pass no secret, cookie value or form field: a request is
// named by its method and path alone.
//
// Every part may hold any bytes (an exception's text, a file name): control
// characters are escaped (EscapeControls), so that an entry is always one
// line and no part can forge another entry.
//
// Threads: any thread; lines never interleave.
class TErrorLog
{
public:
  explicit TErrorLog(std::ostream& aOut) : mOut(aOut) {}

  void Report(std::string_view aWhat, std::string_view aWhere, std::string_view aMessage);

private:
  std::ostream& mOut;
  std::mutex mLock;
};

// aText with every control character written out, so that it stays on one
// line: CR, LF and tab as "\r", "\n", "\t", other bytes below 0x20 and DEL
// as "\xHH", and the backslash itself as "\\" (so that an escape in the text
// cannot pass for one made here). Other bytes, UTF-8 included, stay as they
// are.
std::string EscapeControls(std::string_view aText);
