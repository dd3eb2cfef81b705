#pragma once

#include "core/Counters.h"
#include "core/Limits.h"
#include "dispatch/CompressionCache.h"
#include "dispatch/FrameworkPages.h"
#include "http/AddressRanges.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "session/SessionId.h"
#include "http/SecurityPolicy.h"
#include "session/SessionLock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TContentBase;
class TErrorLog;
class THandlers;
class TIWApplication;
class TParking;
class TSessionDirectory;
class TSessionLease;
class TSessionTable;
class TWebRoot;

// What a plain HTTP request gets while an HTTPS listener is open.
enum class TPlainRequests
{
  Accept,   // served as over HTTPS
  Redirect, // sent to the same address over HTTPS
  Block     // refused with 403
};

// What the dispatcher takes from the server controller.
struct TDispatcherSettings
{
  std::string cookieName = "IW_MyApp";
  bool compression = true;
  std::size_t compressionMinSize = 1024;
  int compressionLevel = 1;
  bool keepCompressedBodies = true; // see TCompressionCache
  std::string ieCompatibility = "IE=EDGE";
  bool alertExceptions = true; // show a page's exception as an alert over it
  bool restartExpiredSession = false; // a cookie naming no live session starts a new one
  bool sessionCookies = true;         // false: the cookie lasts the session timeout
  int sslPort = 0;                    // the HTTPS listener's port; 0: none
  // This instance's name among several behind a balancer: the session
  // cookie's value is the identifier + "." + route. Empty: no route.
  std::string route;
  // Proxies whose X-Forwarded-Proto and X-Forwarded-For are believed.
  TAddressRanges trustedProxies;
  // The text of the status address ("/$/status", loopback clients only).
  std::function<std::string()> status;
  // The page of the metrics address ("/$/metrics", to the same clients as
  // the status address), in Prometheus's text format; none: 404.
  std::function<std::string()> metrics;
  // Where 503s are counted, by cause; none: nowhere.
  TCounters* counters = nullptr;
  TErrorLog* errorLog = nullptr;      // where recovered faults are reported; none: nowhere
  TPlainRequests plainRequests = TPlainRequests::Accept;
  // How long a request waits for its session while another request of it
  // runs (parked); then it gets 503 and the session is left as it is. For
  // the message only: the directory keeps the time.
  std::chrono::milliseconds sessionLockWait = limits::SessionLockWait;
  // The Content-Security-Policy of every HTML answer; a document with
  // inline scripts (a page, the start page, a fixed document) is sent with
  // their hashes added, any other with the policy as it is.
  TContentSecurityPolicy contentSecurityPolicy;
  // The words of the framework's own pages, and the application's style
  // sheet they use.
  TFrameworkPageTexts pageTexts;
  std::string styleSheetUrl;
};

// Answers one request, start to finish, on the calling thread. Read-only
// after construction, so every worker thread shares one.
class TDispatcher
{
public:
  TDispatcher(TDispatcherSettings aSettings, const THandlers& aHandlers, TSessionTable& aSessions,
              TSessionDirectory& aDirectory, const TWebRoot& aWebRoot);

  // Never throws: every fault becomes an error answer; never waits. True
  // when aReply is the answer; false when the request is parked (aParking:
  // its connection's), and its connection calls Dispatch again when it is
  // woken or its bound has passed.
  bool Dispatch(THttpRequest& aRequest, THttpReply& aReply, TParking& aParking) const;

private:
  struct TRoad;

  // What a trusted proxy says of the client: its address and whether it came over HTTPS.
  void TakeProxyWord(THttpRequest& aRequest) const;
  // The health, status and metrics addresses, for load balancers and operators.
  bool ServeOperatorAddress(TRoad& aRoad) const;
  // With an HTTPS listener that takes no plain requests: redirects or refuses one.
  bool AnswerPlainRequest(TRoad& aRoad) const;
  bool NormalisePath(TRoad& aRoad) const;
  bool ServeFrameworkAddress(TRoad& aRoad) const;
  bool ServeStaticFile(TRoad& aRoad) const;
  void FindHandler(TRoad& aRoad) const;
  // How the session step of a request ended.
  enum class TSessionStep
  {
    Leased,   // aLease holds the request's session
    Answered, // the reply is complete without one (a new session's start
              // page, the "session ended" page, 503 ...)
    Parked    // the request waits (see TSessionDirectory)
  };
  // The request's session, from the directory, or the answer without one.
  TSessionStep OpenSession(TRoad& aRoad, TParking& aParking, std::optional<TSessionLease>& aLease) const;
  // A new session for a request without one. Answers with the start page, or,
  // for a handler that starts its sessions itself (or the start sequence's
  // follow-up), holds the new session for this request in aLease.
  TSessionStep StartSession(TRoad& aRoad, std::optional<TSessionLease>& aLease) const;
  void AnswerSessionLimit(TRoad& aRoad) const;
  void AnswerSessionBusy(TRoad& aRoad) const;
  // 503 for a session the store may hold but could not hand over now: the
  // cookie is kept, the browser asked to try again.
  void AnswerSessionUnreachable(TRoad& aRoad) const;
  void RunHandlerOrPage(TRoad& aRoad, TIWApplication& aSession) const;
  void ServeWithoutHandler(TRoad& aRoad, TIWApplication& aSession) const;
  void AnswerException(TRoad& aRoad, TIWApplication& aSession, std::string_view aMessage) const;
  void FinishReply(const THttpRequest& aRequest, THttpReply& aReply) const;
  // X-Content-Type-Options on every answer; on an HTML one the
  // Referrer-Policy and, unless its document brought its own, the
  // Content-Security-Policy without scripts.
  void AddSecurityHeaders(THttpReply& aReply) const;
  // A GET or HEAD of the application's style sheet, when it is a path on
  // this server.
  bool IsStyleSheetRequest(const THttpRequest& aRequest) const;
  // The https:// address of aPath on the host the request named; nothing
  // when it names none that can stand in a URL.
  std::optional<std::string> HttpsAddress(const THttpRequest& aRequest, std::string_view aPath) const;
  // The request failed: the error page (deleting the session cookie when the
  // reply did), and the exception being handled reported.
  void Fail(TRoad& aRoad, std::string_view aWhat) const;
  // Reports the exception being handled.
  void Report(const THttpRequest& aRequest, std::string_view aWhat) const;

  void SetSessionCookie(const THttpRequest& aRequest, THttpReply& aReply, const TIWApplication& aSession) const;
  void DeleteSessionCookie(const THttpRequest& aRequest, THttpReply& aReply) const;

  TDispatcherSettings mSettings;
  TFrameworkPages mPages;
  // The start page of a new session that goes on to the main page, the same
  // for all, and its policy: made once.
  std::shared_ptr<const std::string> mStartPage;
  std::string mStartPagePolicy;
  TCompressionCache mCompressed;
  const THandlers& mHandlers;
  TSessionTable& mSessions;
  TSessionDirectory& mDirectory;
  const TWebRoot& mWebRoot;
};
