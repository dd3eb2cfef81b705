#pragma once

#include <chrono>

// Limits of the framework that bound how long or how much one request may
// take. Each states its reason.
namespace limits
{
// How long a request waits for its session's lock while another request of
// the same session holds it. Longer than any page a user would wait for, so
// a slow but working handler is never cut short by it; short enough that a
// stuck handler cannot pile up its session's later requests (and the
// workers they wait on) for ever. Past it the request gets 503.
constexpr std::chrono::seconds SessionLockWait{30};
} // namespace limits
