#pragma once

#include <iosfwd>
#include <mutex>
#include <string_view>

// Where the server reports faults it recovers from: an exception caught at a
// request's boundary, a failing expiry check, an I/O error other than a peer
// going away. One line each, "<date> <time> <what>: <where>: <message>", on
// the stream given (standard error, so that journald or a log collector has
// them). Callers pass no secret, cookie value or form field: a request is
// named by its method and path alone.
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
