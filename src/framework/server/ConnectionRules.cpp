#include "server/ConnectionRules.h"

#include "core/Strings.h"
#include "http/Html.h"
#include "http/SecurityPolicy.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <string>

namespace http = boost::beast::http;

namespace
{
TDecision Step(TNextStep aStep)
{
  TDecision decision;
  decision.step = aStep;
  return decision;
}

TDecision Refusal(const TParseReport& aReport, int aStatus, std::string_view aMessage, std::string_view aAllow = {})
{
  TDecision decision;
  decision.step = TNextStep::Refuse;
  decision.status = aStatus;
  decision.message = aMessage;
  decision.allow = aAllow;
  // Before the request line is known, the answer speaks HTTP/1.1.
  decision.version = aReport.headerDone && aReport.version == 10 ? 10 : 11;
  // A HEAD request gets the refusal's head alone, as any other answer.
  decision.headOnly = aReport.headerDone && aReport.head;
  return decision;
}

TDecision ForError(const TParseReport& aReport)
{
  const boost::beast::error_code& error = aReport.error;
  // A client that closed its side before its request was complete
  // (end_of_stream: before its first byte; partial_message: in the middle)
  // sent no request to answer: it is closed without an answer, as nginx
  // closes it.
  if (error == http::error::end_of_stream || error == http::error::partial_message ||
      error == boost::asio::error::operation_aborted)
    return Step(TNextStep::Close);
  if (error == http::error::header_limit || error == http::error::buffer_overflow)
    return Refusal(aReport, 431, "The request's header is too large.");
  if (error == http::error::body_limit)
    return Refusal(aReport, 413, "The request's body is too large.");
  // Any other complaint of the parser is a malformed request, which gets an
  // answer; a connection reset has no one to answer.
  if (error.category() == boost::beast::error_code(http::error::bad_target).category())
    return Refusal(aReport, 400, "The request is malformed.");
  return Step(TNextStep::Fail);
}
} // namespace

TParseReport ReportOf(const TRequestParser& aParser, const THttpRequest& aRequest, boost::beast::error_code aError,
                      bool aStopping)
{
  TParseReport report;
  report.error = aError;
  report.stopping = aStopping;
  report.headerDone = aParser.is_header_done();
  if (!report.headerDone)
    return report;
  report.done = aParser.is_done();
  report.version = aRequest.Version();
  report.head = aRequest.IsHead();
  report.keepAlive = aParser.keep_alive();
  if (!aError)
  {
    report.refusal = CheckRequest(aRequest);
    if (!report.refusal && report.done)
      report.refusal = CheckForm(aRequest);
    report.expectContinue = IEquals(TrimBlanks(aRequest.Header(http::field::expect)), "100-continue");
  }
  return report;
}

TDecision DecideAfterHeader(const TParseReport& aReport)
{
  if (aReport.error)
    return ForError(aReport);
  if (aReport.refusal)
    return Refusal(aReport, aReport.refusal->status, aReport.refusal->message, aReport.refusal->allow);
  if (aReport.done)
    return DecideAfterRead(aReport);
  // HTTP/1.0 knows no interim answers; its client sends the body anyway.
  if (aReport.expectContinue && aReport.version >= 11)
    return Step(TNextStep::SendContinue);
  return Step(TNextStep::ReadBody);
}

TDecision DecideAfterRead(const TParseReport& aReport)
{
  if (aReport.error)
    return ForError(aReport);
  if (aReport.refusal)
    return Refusal(aReport, aReport.refusal->status, aReport.refusal->message, aReport.refusal->allow);
  TDecision decision;
  decision.step = TNextStep::Dispatch;
  decision.version = aReport.version == 10 ? 10 : 11;
  decision.headOnly = aReport.head;
  decision.keepAlive = aReport.keepAlive && !aReport.stopping;
  return decision;
}

std::size_t LeadingLineEnds(std::string_view aBytes)
{
  std::size_t count = 0;
  while (count < aBytes.size() && (aBytes[count] == '\r' || aBytes[count] == '\n'))
    ++count;
  return count;
}

TFirstBytes ClassifyFirstBytes(std::string_view aBytes)
{
  // A TLS record starts with its type (22: handshake) and the protocol's
  // major version (3 for SSL 3 to TLS 1.3). Its length and the handshake
  // message inside are the TLS library's to judge: a ClientHello may be split
  // over records, or fill one larger than 16 KiB.
  if (aBytes.empty())
    return TFirstBytes::NeedMore;
  if (static_cast<unsigned char>(aBytes[0]) != 0x16)
    return TFirstBytes::NotTls;
  if (aBytes.size() < 2)
    return TFirstBytes::NeedMore;
  return static_cast<unsigned char>(aBytes[1]) == 3 ? TFirstBytes::Tls : TFirstBytes::NotTls;
}

void MakeRefusal(THttpReply& aReply, int aStatus, std::string_view aMessage, std::string_view aAllow)
{
  aReply.Reset();
  aReply.SetStatus(aStatus);
  aReply.AddHeader("Cache-Control", "no-cache");
  aReply.AddHeader("Pragma", "no-cache");
  aReply.AddHeader(NoSniffHeader, NoSniff);
  aReply.AddHeader(PolicyHeader, RefusalPolicy);
  if (!aAllow.empty())
    aReply.AddHeader("Allow", aAllow);
  aReply.SetBody(ErrorPage(std::string(http::obsolete_reason(static_cast<http::status>(aStatus))), aMessage));
}
