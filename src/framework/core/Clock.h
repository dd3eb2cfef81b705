#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// Milliseconds on a monotonic clock. Sessions take their time from a TClock so
// that tests can move time forward instead of waiting.
using TMillis = std::int64_t;
using TClock = std::function<TMillis()>;

inline TMillis SteadyNowMillis()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
