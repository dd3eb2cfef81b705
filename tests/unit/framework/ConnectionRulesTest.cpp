#include "server/ConnectionRules.h"

#include "core/Limits.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "server/RequestParser.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace
{
TParseReport HeaderIn(unsigned aVersion = 11, bool aDone = true)
{
  TParseReport report;
  report.headerDone = true;
  report.done = aDone;
  report.version = aVersion;
  report.keepAlive = aVersion == 11;
  return report;
}

TEST(ConnectionRules, EachParserReportHasItsStep)
{
  struct TCase
  {
    const char* name;
    TParseReport report;
    bool afterBody; // DecideAfterRead instead of DecideAfterHeader
    TNextStep step;
    int status;
    unsigned version;
    bool headOnly;
    bool keepAlive;
    std::string_view allow;
  };
  const TRefusal notAllowed{405, "This method is not allowed.", "GET, HEAD, POST"};
  const TRefusal tooManyFields{413, "The form has too many fields.", {}};
  auto with = [](TParseReport aReport, auto aChange) {
    aChange(aReport);
    return aReport;
  };
  const TCase cases[] = {
    {"header too large, request line unknown", with(TParseReport{}, [](auto& r) { r.error = http::error::header_limit; }),
     false, TNextStep::Refuse, 431, 11, false, false, {}},
    {"read buffer full", with(TParseReport{}, [](auto& r) { r.error = http::error::buffer_overflow; }), false,
     TNextStep::Refuse, 431, 11, false, false, {}},
    {"declared body too large, HTTP/1.0 HEAD",
     with(HeaderIn(10, false), [](auto& r) { r.error = http::error::body_limit; r.head = true; }), false,
     TNextStep::Refuse, 413, 10, true, false, {}},
    {"chunked body too large", with(HeaderIn(11, false), [](auto& r) { r.error = http::error::body_limit; }), true,
     TNextStep::Refuse, 413, 11, false, false, {}},
    {"malformed request line", with(TParseReport{}, [](auto& r) { r.error = http::error::bad_method; }), false,
     TNextStep::Refuse, 400, 11, false, false, {}},
    // A client that left in the middle of its request has no one to answer.
    {"client closed within the header", with(TParseReport{}, [](auto& r) { r.error = http::error::partial_message; }),
     false, TNextStep::Close, 0, 11, false, false, {}},
    {"client closed within the body", with(HeaderIn(11, false), [](auto& r) { r.error = http::error::partial_message; }),
     true, TNextStep::Close, 0, 11, false, false, {}},
    {"client closed between requests", with(TParseReport{}, [](auto& r) { r.error = http::error::end_of_stream; }),
     false, TNextStep::Close, 0, 11, false, false, {}},
    {"closed by us", with(TParseReport{}, [](auto& r) { r.error = net::error::operation_aborted; }), false,
     TNextStep::Close, 0, 11, false, false, {}},
    {"connection reset", with(TParseReport{}, [](auto& r) { r.error = net::error::connection_reset; }), true,
     TNextStep::Fail, 0, 11, false, false, {}},
    {"refused method, HEAD", with(HeaderIn(), [&](auto& r) { r.refusal = notAllowed; r.head = true; }), false,
     TNextStep::Refuse, 405, 11, true, false, "GET, HEAD, POST"},
    {"refusal before a go-ahead",
     with(HeaderIn(11, false), [&](auto& r) { r.refusal = notAllowed; r.expectContinue = true; }), false,
     TNextStep::Refuse, 405, 11, false, false, "GET, HEAD, POST"},
    {"complete, kept alive", HeaderIn(), false, TNextStep::Dispatch, 0, 11, false, true, {}},
    {"complete HEAD", with(HeaderIn(), [](auto& r) { r.head = true; }), false, TNextStep::Dispatch, 0, 11, true, true,
     {}},
    {"complete while the server stops", with(HeaderIn(), [](auto& r) { r.stopping = true; }), false,
     TNextStep::Dispatch, 0, 11, false, false, {}},
    {"HTTP/1.0 without keep-alive", HeaderIn(10), false, TNextStep::Dispatch, 0, 10, false, false, {}},
    {"body read", HeaderIn(), true, TNextStep::Dispatch, 0, 11, false, true, {}},
    {"body read, too many form fields", with(HeaderIn(), [&](auto& r) { r.refusal = tooManyFields; }), true,
     TNextStep::Refuse, 413, 11, false, false, {}},
    {"no body, too many query parameters", with(HeaderIn(), [&](auto& r) { r.refusal = tooManyFields; }), false,
     TNextStep::Refuse, 413, 11, false, false, {}},
    {"Expect: 100-continue", with(HeaderIn(11, false), [](auto& r) { r.expectContinue = true; }), false,
     TNextStep::SendContinue, 0, 11, false, false, {}},
    {"Expect: 100-continue on HTTP/1.0", with(HeaderIn(10, false), [](auto& r) { r.expectContinue = true; }), false,
     TNextStep::ReadBody, 0, 11, false, false, {}},
    {"a body to read", HeaderIn(11, false), false, TNextStep::ReadBody, 0, 11, false, false, {}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    const TDecision decision = c.afterBody ? DecideAfterRead(c.report) : DecideAfterHeader(c.report);
    EXPECT_EQ(decision.step, c.step);
    if (c.step != TNextStep::Refuse && c.step != TNextStep::Dispatch)
      continue;
    EXPECT_EQ(decision.status, c.status);
    EXPECT_EQ(decision.version, c.version);
    EXPECT_EQ(decision.headOnly, c.headOnly);
    EXPECT_EQ(decision.keepAlive, c.keepAlive);
    EXPECT_EQ(decision.allow, c.allow);
    if (c.step == TNextStep::Refuse)
    {
      EXPECT_FALSE(decision.message.empty());
    }
  }
}

TEST(ConnectionRules, EmptyLinesBeforeARequestAreSkipped)
{
  EXPECT_EQ(LeadingLineEnds(""), 0u);
  EXPECT_EQ(LeadingLineEnds("GET / HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(LeadingLineEnds("\r\nGET /"), 2u);
  EXPECT_EQ(LeadingLineEnds("\nGET /"), 1u);
  EXPECT_EQ(LeadingLineEnds("\r\n\n\r\n"), 5u);
}

TEST(ConnectionRules, OnlyBytesThatCannotStartATlsRecordAreNotTls)
{
  using namespace std::string_view_literals;
  EXPECT_EQ(ClassifyFirstBytes(""), TFirstBytes::NeedMore);
  EXPECT_EQ(ClassifyFirstBytes("\x16"), TFirstBytes::NeedMore);
  // A first record too short for a whole ClientHello (the rest follows in
  // another record) is still a handshake.
  EXPECT_EQ(ClassifyFirstBytes("\x16\x03\x01\x00\x05\x01\x00\x01\x00"sv), TFirstBytes::Tls);
  EXPECT_EQ(ClassifyFirstBytes("\x16\x03"sv), TFirstBytes::Tls);
  EXPECT_EQ(ClassifyFirstBytes("\x16\x02"sv), TFirstBytes::NotTls);
  EXPECT_EQ(ClassifyFirstBytes("GET / HTTP/1.1\r\n"), TFirstBytes::NotTls);
  EXPECT_EQ(ClassifyFirstBytes("\x15\x03\x03"sv), TFirstBytes::NotTls);
}

// A client's bytes handed out in pieces of the given sizes (the last size
// repeats), as a socket delivers them.
class TPieces
{
public:
  TPieces(std::string_view aBytes, std::vector<std::size_t> aSizes) : mBytes(aBytes), mSizes(std::move(aSizes)) {}

  template <class TBuffers>
  std::size_t read_some(const TBuffers& aBuffers, beast::error_code& aError)
  {
    if (mAt == mBytes.size())
    {
      aError = net::error::eof;
      return 0;
    }
    aError = {};
    const std::size_t size = mSizes[std::min(mPiece++, mSizes.size() - 1)];
    const std::size_t piece = std::min({size, mBytes.size() - mAt, net::buffer_size(aBuffers)});
    net::buffer_copy(aBuffers, net::buffer(mBytes.data() + mAt, piece));
    mAt += piece;
    return piece;
  }

  template <class TBuffers>
  std::size_t read_some(const TBuffers& aBuffers)
  {
    beast::error_code error;
    const std::size_t read = read_some(aBuffers, error);
    if (error)
      throw beast::system_error(error);
    return read;
  }

private:
  std::string_view mBytes;
  std::vector<std::size_t> mSizes;
  std::size_t mAt = 0;
  std::size_t mPiece = 0;
};

// A GET whose header section (request line to the empty line) is aBytes
// long, its target aTargetBytes of it.
std::string HeaderOfSize(std::size_t aBytes, std::size_t aTargetBytes)
{
  std::string head = "GET /" + std::string(aTargetBytes - 1, 't') + " HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const std::size_t rest = aBytes - head.size() - 4;
  return head + std::string(rest, 'f') + "\r\n\r\n";
}

TEST(RequestParser, HeaderLimitHoldsForTheWholeHeaderHoweverItArrives)
{
  struct TCase
  {
    const char* name;
    std::size_t target;
    std::vector<std::size_t> pieces;
  };
  const TCase cases[] = {
    {"in one piece, long fields", 100, {1 << 20}},
    {"in one piece, long target", 9000, {1 << 20}},
    {"request line first, then the fields", 9000, {9000 + 16, 1 << 20}},
    {"a segment at a time", 9000, {1460}},
    {"a segment at a time, long fields", 100, {1460}},
    {"a byte at a time", 100, {1}},
    {"half, then half", 100, {limits::MaxHeaderBytes / 2, 1 << 20}},
  };
  for (const TCase& c : cases)
    for (const std::size_t size : {limits::MaxHeaderBytes, limits::MaxHeaderBytes + 1})
    {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const std::string bytes = HeaderOfSize(size, c.target);
      ASSERT_EQ(bytes.size(), size);
      TPieces stream(bytes, c.pieces);
      beast::flat_buffer buffer(limits::ReadBufferBytes);
      THttpRequest request;
      TRequestParser parser(request);
      THeaderReadBuffer headerBuffer(buffer, parser);
      beast::error_code error;
      http::read_header(stream, headerBuffer, parser, error);
      if (size <= limits::MaxHeaderBytes)
      {
        EXPECT_FALSE(error) << error.message();
        EXPECT_TRUE(parser.is_done());
        EXPECT_EQ(request.Target().size(), c.target);
      }
      else
        EXPECT_TRUE(error == http::error::header_limit || error == http::error::buffer_overflow) << error.message();
    }
}

TEST(RequestParser, BodyLimitIsExactPlainOrChunked)
{
  for (const std::size_t size : {limits::MaxBodyBytes, limits::MaxBodyBytes + 1})
    for (const bool chunked : {false, true})
    {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " bytes chunked" : " bytes"));
      const std::string body(size, 'b');
      std::string bytes = "POST / HTTP/1.1\r\nHost: x\r\n";
      if (chunked)
      {
        char length[32];
        std::snprintf(length, sizeof length, "%zx", size);
        bytes += "Transfer-Encoding: chunked\r\n\r\n" + std::string(length) + "\r\n" + body + "\r\n0\r\n\r\n";
      }
      else
        bytes += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
      TPieces stream(bytes, {1460});
      beast::flat_buffer buffer(limits::ReadBufferBytes);
      THttpRequest request;
      TRequestParser parser(request);
      beast::error_code error;
      http::read(stream, buffer, parser, error);
      if (size <= limits::MaxBodyBytes)
      {
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(request.Body().size(), size);
      }
      else
        EXPECT_EQ(error, http::error::body_limit);
    }
}

// Parses aBytes, one whole request, into aRequest.
void Parse(THttpRequest& aRequest, const std::string& aBytes)
{
  TRequestParser parser(aRequest);
  std::string_view rest = aBytes;
  while (!parser.is_done() && !rest.empty())
  {
    beast::error_code error;
    rest.remove_prefix(parser.put(net::buffer(rest.data(), rest.size()), error));
    ASSERT_FALSE(error) << error.message();
  }
  ASSERT_TRUE(parser.is_done());
}

TEST(HttpRequest, ResetGivesBackWhatALargeFormMadeGrowAndKeepsSmallBuffers)
{
  std::string form = "a"; // 30,000 parameters in 60 KB
  for (int i = 1; i < 30'000; ++i)
    form += "&a";
  const std::string large = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
  THttpRequest request;
  Parse(request, large);
  ASSERT_EQ(request.Params().size(), 30'000u);
  EXPECT_GT(request.RetainedBytes(), 1'000'000u);
  request.Reset();
  EXPECT_LE(request.RetainedBytes(), limits::KeptBufferBytes);

  // A warm request reuses its memory: the same request again allocates
  // nothing new, and keeps what it had.
  const std::string small = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 40\r\n\r\n" + std::string(19, 'n') + "=" + std::string(20, 'v');
  Parse(request, small);
  ASSERT_EQ(request.Params().size(), 1u);
  request.Reset();
  const std::size_t warm = request.RetainedBytes();
  EXPECT_GT(warm, 0u);
  EXPECT_LE(warm, limits::KeptBufferBytes);
  Parse(request, small);
  const char* const body = request.Body().data();
  ASSERT_EQ(request.Params().size(), 1u);
  request.Reset();
  Parse(request, small);
  EXPECT_EQ(request.Body().data(), body);
  request.Reset();
  EXPECT_EQ(request.RetainedBytes(), warm);
}

TEST(HttpRequest, ParamCountIsWhatParamsHoldWithoutDecodingThem)
{
  struct TCase
  {
    const char* name;
    std::string target;
    std::string contentType;
    std::string body;
    std::size_t fields;
  };
  const TCase cases[] = {
    {"none", "/", "", "", 0},
    {"query only", "/?a=1&b=&c", "", "", 3},
    {"empty parts are no fields", "/?&&a=1&&", "application/x-www-form-urlencoded", "&&b=2&&c&", 3},
    {"query and form body", "/?a=1", "application/x-www-form-urlencoded; charset=UTF-8", "b=2&c=%26&d=+", 4},
    {"a body that is not a form", "/?a=1", "text/plain", "b=2&c=3", 1},
    {"many fields without values", "/", "application/x-www-form-urlencoded", "a&a&a&a&a&a&a&a&a&a&a", 11},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string bytes = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\n";
    if (!c.contentType.empty())
      bytes += "Content-Type: " + c.contentType + "\r\n";
    bytes += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    THttpRequest request;
    Parse(request, bytes);
    const std::size_t counted = request.ParamCount(); // before Params decodes them
    EXPECT_EQ(counted, c.fields);
    EXPECT_EQ(request.Params().size(), c.fields);
  }
}

TEST(RequestChecks, AFormOfMoreThanTheLimitOfFieldsIs413)
{
  for (const std::size_t fields : {limits::MaxFormFields, limits::MaxFormFields + 1})
  {
    SCOPED_TRACE(fields);
    std::string body = "f";
    for (std::size_t i = 1; i < fields; ++i)
      body += "&f";
    THttpRequest::TMessage message{http::verb::post, "/", 11};
    message.set(http::field::content_type, "application/x-www-form-urlencoded");
    message.body() = body;
    const THttpRequest request(message);
    const std::optional<TRefusal> refusal = CheckForm(request);
    EXPECT_EQ(refusal.has_value(), fields > limits::MaxFormFields);
    if (refusal)
    {
      EXPECT_EQ(refusal->status, 413);
      EXPECT_NE(refusal->message.find(std::to_string(limits::MaxFormFields)), std::string_view::npos);
    }
  }
}

// A reply keeps a small written body's memory for the next request and gives
// back a large one.
TEST(ConnectionMemory, ReplyGivesBackALargeWrittenBodyAndKeepsASmallOne)
{
  THttpReply reply;
  reply.SetBody(std::string(limits::KeptBufferBytes + 1, 'x'));
  EXPECT_GT(reply.RetainedBytes(), limits::KeptBufferBytes);
  reply.Reset();
  EXPECT_LE(reply.RetainedBytes(), 1024u);

  reply.SetBody(std::string(limits::KeptBufferBytes, 'x'));
  const char* const kept = reply.Body().data();
  reply.Reset();
  EXPECT_GT(reply.RetainedBytes(), limits::KeptBufferBytes);
  reply.SetBody(std::string(100, 'y'));
  EXPECT_EQ(reply.Body().data(), kept) << "a small body was not written into the kept memory";
}
} // namespace
