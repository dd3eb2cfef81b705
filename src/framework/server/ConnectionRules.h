#pragma once

#include "http/HttpReply.h"
#include "server/RequestChecks.h"
#include "server/RequestParser.h"

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

// The decisions of a connection, as plain functions of what it has seen, so
// that they are tested without sockets and the request fuzzer takes the same
// road as a real connection. No state, no allocation; any thread.

// What the parser reported after a read: its error (none when the part read
// is complete) and, once the header is in, what the request asked for.
struct TParseReport
{
  boost::beast::error_code error;
  bool headerDone = false;     // basic_parser::is_header_done()
  bool done = false;           // basic_parser::is_done(): the body too, if any
  // Valid when headerDone:
  unsigned version = 11;       // 10 or 11
  bool head = false;           // a HEAD request
  bool keepAlive = false;      // basic_parser::keep_alive()
  bool expectContinue = false; // "Expect: 100-continue"
  std::optional<TRefusal> refusal; // CheckRequest's verdict, and CheckForm's once done
  bool stopping = false;       // the server is shutting down
};

// What the connection does next.
enum class TNextStep
{
  Refuse,       // answer status/message/allow, then linger and close
  SendContinue, // send "100 Continue", then read the body
  ReadBody,     // read the body
  Dispatch,     // the request is complete: answer it
  Close,        // close at once, nothing to answer (the client left, or we stop)
  Fail          // an I/O error: report it unless usual, then close
};

struct TDecision
{
  TNextStep step = TNextStep::Close;
  int status = 0;             // Refuse
  std::string_view message;   // Refuse; static text
  std::string_view allow;     // Refuse: the Allow header of a 405
  unsigned version = 11;      // the answer's HTTP version (10 or 11)
  bool headOnly = false;      // Refuse, Dispatch: send the head without the body
  bool keepAlive = false;     // Dispatch: the connection may stay for another request
};

// What aParser reported after a read that ended with aError (none: the
// header, or with aWholeRequest the whole request, is in). With the header
// in and no error, it runs CheckRequest and looks for "Expect: 100-continue".
TParseReport ReportOf(const TRequestParser& aParser, const THttpRequest& aRequest, boost::beast::error_code aError,
                      bool aStopping);

// After async_read_header completed (with or without an error).
TDecision DecideAfterHeader(const TParseReport& aReport);
// After the body was read (async_read), or right after the header when the
// request has no body.
TDecision DecideAfterRead(const TParseReport& aReport);

// A refusal's reply (TNextStep::Refuse): the framework's short error page,
// not to be cached, with the Allow header of a 405, nosniff and a policy
// that lets it load nothing.
void MakeRefusal(THttpReply& aReply, int aStatus, std::string_view aMessage, std::string_view aAllow = {});

// Drops the empty lines (CR LF, or a bare LF; any run of CR and LF bytes)
// that may come before a request line: a server should ignore them. Returns
// how many leading bytes of aBytes are such line ends.
std::size_t LeadingLineEnds(std::string_view aBytes);

// What the first bytes on the HTTPS port are.
enum class TFirstBytes
{
  NeedMore, // too few bytes to tell
  Tls,      // a TLS handshake record (type 22, protocol version 3.x): the handshake goes on
  NotTls    // cannot start a TLS record: plain HTTP, or garbage
};
// Looks at the record header only (its first two bytes): a ClientHello may
// span several records, or one record larger than a network packet.
TFirstBytes ClassifyFirstBytes(std::string_view aBytes);
