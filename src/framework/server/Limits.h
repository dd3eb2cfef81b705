#pragma once

#include <chrono>
#include <cstddef>

// Limits of one HTTP connection. A form-based application sends small
// requests; everything here is generous for a browser and tight for abuse.
namespace limits
{
// Request line and headers together. Well below 64 KiB, where Boost 1.74's
// field parser would throw instead of failing.
constexpr std::size_t MaxHeaderBytes = 16 * 1024;
// A request body: form posts of a few fields.
constexpr std::size_t MaxBodyBytes = 64 * 1024;
// The read buffer never grows past this, whatever a client sends.
constexpr std::size_t ReadBufferBytes = 32 * 1024;
// Time for a whole request to arrive, counted from the start of the read: a
// client that sends nothing or trickles its request is cut off after this.
constexpr std::chrono::seconds ReadTimeout{15};
// Time for a reply to leave.
constexpr std::chrono::seconds WriteTimeout{30};
// After a last reply, how long and how much of what the client still sends is
// read and dropped before the connection closes.
constexpr std::chrono::seconds LingerTimeout{2};
constexpr std::size_t MaxLingerBytes = 1024 * 1024;
// Pause before accepting again after accept failed (out of file descriptors).
constexpr std::chrono::milliseconds AcceptBackoff{100};
// How long shutdown waits for requests in flight.
constexpr std::chrono::seconds ShutdownGrace{5};
} // namespace limits
