#pragma once

#include <chrono>
#include <cstddef>

// Limits of one HTTP connection and of one request's wait for its session.
// A form-based application sends small requests; everything here is
// generous for a browser and tight for abuse.
namespace limits
{
// Request line and headers together. Well below 64 KiB, where Boost 1.74's
// field parser would throw instead of failing.
constexpr std::size_t MaxHeaderBytes = 16 * 1024;
// A request body: form posts of a few fields.
constexpr std::size_t MaxBodyBytes = 64 * 1024;
// Query parameters and form fields of one request together, as
// body-parser's parameterLimit and PHP's max_input_vars: a page posts a
// few, and each costs far more decoded than its two bytes in the body
// ("a&"), so a body within its limit could still make a request hold a
// megabyte. Past it the request gets 413 before any field is decoded.
constexpr std::size_t MaxFormFields = 1000;
// The read buffer never grows past this, whatever a client sends.
constexpr std::size_t ReadBufferBytes = 32 * 1024;
// Between requests a connection gives back any buffer of its request or
// reply that grew past this, and a parameter or field list longer than
// KeptListEntries: one large form must not stay in memory as long as its
// connection. Smaller ones are kept, so that a warm connection allocates
// nothing per request.
constexpr std::size_t KeptBufferBytes = 4 * 1024;
constexpr std::size_t KeptListEntries = 64;
// Time for a request's headers, from a new connection's accept (TLS
// handshake included) or from the first byte of a later request: a browser
// sends them in one or two packets, a slow-header client is cut off here.
constexpr std::chrono::seconds HeaderTimeout{5};
// Time for the whole request, headers and body, from its first byte.
constexpr std::chrono::seconds RequestTimeout{15};
// How long a keep-alive connection may wait for its next request.
constexpr std::chrono::seconds KeepAliveTimeout{15};
// Time for a reply to leave.
constexpr std::chrono::seconds WriteTimeout{30};
// After a last reply, how long and how much of what the client still sends is
// read and dropped before the connection closes.
constexpr std::chrono::seconds LingerTimeout{2};
constexpr std::size_t MaxLingerBytes = 1024 * 1024;
// Pause before accepting again after accept failed (out of file descriptors).
constexpr std::chrono::milliseconds AcceptBackoff{100};
// How long shutdown waits for requests under way.
constexpr std::chrono::seconds ShutdownGrace{5};
// At shutdown, how long the access log's writer may take for the lines
// still queued (at most 8 MiB: well under a second on a working disk)
// before it is left behind, so that a device that takes no writes (a pipe
// no one reads, a hung mount) cannot keep the process from ending.
constexpr std::chrono::milliseconds AccessLogStopWait{2000};
// At shutdown, how long a connection that has not sent its first request
// yet is still waited for: its client sends it right after connecting.
constexpr std::chrono::milliseconds FirstRequestAtShutdown{500};
// How long a request waits for its session's lock while another request of
// the same session holds it. Longer than any page a user would wait for, so
// a slow but working handler is never cut short by it; short enough that a
// stuck handler cannot pile up its session's later requests (and the
// workers they wait on) for ever. Past it the request gets 503.
constexpr std::chrono::seconds SessionLockWait{30};
// The idle time of a session under SessionTimeout 0 ("no timeout"): a
// session then lasts until its browser has been away this long, and a
// session store keeps it as long (every record and marker has an expiry).
constexpr std::chrono::hours UnlimitedSessionIdle{30 * 24};
// How long a request whose cookie names a session this process does not
// hold waits, parked (its worker serves others meanwhile), for the session
// store and the session's owner: the read, the owner's handover of its
// latest state, or, from an owner that died, the takeover once its silence
// has lasted TakeOverSilence. Longer than a dead owner's check-in lasts
// plus that silence; past it the request gets 503 with Retry-After, its
// cookie kept. A request for a session this process is handing over waits
// as long, for a handover the store has not yet answered.
constexpr std::chrono::milliseconds SessionTakeOverBound{5000};
// Each store call of a takeover waits at most this long: the store is
// local or on a private network, so this bounds one that is stuck or lost.
constexpr std::chrono::milliseconds SessionStoreCallBound{250};
// How long an owner that stopped checking in must stay silent before a
// taker takes its sessions without its handover: longer than an owner
// back from a store outage takes to check in again (its reconnect backoff,
// RedisRetryMost, and a writer's round), so that a live owner's changes
// made during the outage are handed over, not overwritten.
constexpr std::chrono::milliseconds TakeOverSilence{1500};
// A taker asks a live owner again this often until it answers.
constexpr std::chrono::milliseconds TakeOverAskAgain{250};
// A cookie naming a session the store has no record of is asked about
// (every TakeOverAskAgain) among the instances: its owner may hold it
// unwritten (a session whose first write has not come yet, or could not be
// made while the store was away: its writer is back within RedisRetryMost
// and a round) or its record may have been evicted. No answer within this,
// and the session is taken as ended. Only cookies the site made get this
// far (see SessionId.h), of sessions that ended without a marker: those
// idle past their timeout.
constexpr std::chrono::milliseconds MissingSessionAskWait{2000};
// How long a logout's reply waits for the end of its session to be in the
// store (the writer's call, within RedisCommandTimeout), and a reply at
// shutdown for its session's write.
constexpr std::chrono::milliseconds SessionEndBound{2000};
// How often the session writer writes the sessions changed since its last
// round: changes within it are written together, so a busy session costs
// one write per interval, and a crash loses at most this much of it.
constexpr std::chrono::milliseconds SessionWriteInterval{250};
// Cookies that carry a valid tag but name sessions the store does not hold
// (ended long ago), per client address and interval: past this many, a
// request from that address with such a cookie gets 503 with Retry-After
// without asking the store, its cookie kept (it may name a session that
// does exist). Made-up cookies never get this far: their tag does not hold.
// Look-ups that find a session (a restart, a takeover) are never counted,
// so a whole office behind one address moving to another instance is not
// held back. Addresses tracked at once are bounded; past that bound, new
// ones share one count.
constexpr std::size_t StoreMissesPerAddress = 32;
constexpr std::chrono::milliseconds StoreMissWindow{1000};
constexpr std::size_t StoreMissAddresses = 4096;
// A Redis store's commands from the writer's thread (writes, deletions,
// its checks), and how long it waits to connect: long enough for a busy
// Redis on a private network, short enough that a lost one holds the
// writer's round, never a request, for no longer.
constexpr std::chrono::milliseconds RedisCommandTimeout{1000};
// After a Redis store failed, it is tried again after the first pause,
// doubled at each failure up to the last, so that a Redis back from a
// restart is used again (and its sessions written again) within about a
// second, and one that stays down costs a connection attempt a second.
constexpr std::chrono::milliseconds RedisRetryFirst{100};
constexpr std::chrono::milliseconds RedisRetryMost{1000};
} // namespace limits
