#pragma once

#include <chrono>
#include <string>
#include <vector>

// One reply of Redis, as the protocol has it: a status ("OK"), an error, an
// integer, a bulk string, nil, or an array of replies.
struct TRedisReply
{
  enum class TKind
  {
    Status,
    Error,
    Integer,
    Bulk,
    Nil,
    Array
  };
  TKind kind = TKind::Nil;
  std::string text;      // Status, Error, Bulk
  long long integer = 0; // Integer
  std::vector<TRedisReply> elements; // Array
};

// One command to a Redis or a Sentinel on a loopback port, on a fresh
// connection, after AUTH when aPassword is not empty: a small client of the
// Redis protocol of the tests' own, so that they need neither hiredis nor
// redis-cli. aTimeout bounds each send and each receive (a stopped process
// accepts the connection and never answers). Throws std::runtime_error when
// the server cannot be reached, does not answer in time, or refuses AUTH.
TRedisReply RespCommand(unsigned short aPort, const std::vector<std::string>& aArguments,
                        const std::string& aPassword = {},
                        std::chrono::milliseconds aTimeout = std::chrono::seconds(5));
