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
class TSessionLease;
class TSessionTable;
class TSessionWriter;
struct TSessionRecord;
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
  std::function<void(TIWApplication&)> onNewSession;
  // How long a request waits for its session while another request of it
  // runs; then it gets 503 and the session is left as it is.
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
              const TWebRoot& aWebRoot);

  // Never throws: every fault becomes an error answer. Blocks while another
  // request of the same session runs, for at most sessionLockWait.
  void Dispatch(THttpRequest& aRequest, THttpReply& aReply) const;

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
  // The request's live session, held in aLease; false when the reply is
  // complete without one (a new session's start page, an error page, 503
  // when the session stayed busy for sessionLockWait).
  bool OpenSession(TRoad& aRoad, std::optional<TSessionLease>& aLease) const;
  // A new session for a request without one. Answers with the start page and
  // returns false, or, for a handler that starts its sessions itself, holds
  // the new session for this request in aLease.
  bool StartSession(TRoad& aRoad, std::optional<TSessionLease>& aLease) const;
  // What asking the session store for the request's session came to.
  enum class TTakeUp
  {
    None,     // the store holds no usable record: the session does not exist
    Answered, // the reply is complete (503 at a session limit, 500 when the event failed)
    Taken     // aSession is the session, locked in aLock
  };
  // A cookie that names no session in memory may name one the session store
  // holds (written by an earlier run of the program): the first cookie that
  // can name a session is looked up once, within SessionStoreReadBound. A
  // record found there, that decodes and has not expired, is made a live
  // session again under the same identifier: counted against the limits,
  // the new-session event run, then its pages restored. Of two requests
  // taking up one session at once, the table's insert decides; the other
  // uses the winner's session. A record that cannot be used is reported on
  // the error log and deleted. Without a store: None at once. Look-ups
  // that find nothing count against the client address's limit
  // (TSessionWriter::MayLookUp); past it, None without asking the store.
  TTakeUp TakeUpStoredSession(TRoad& aRoad, std::shared_ptr<TIWApplication>& aSession,
                              std::unique_lock<TSessionLock>& aLock) const;
  // The same with a store several instances share, where a cookie of any
  // route may name a session: read, then taken over (a compare-and-set on
  // the generation read; the old owner is told and drops its copy), then
  // restored, all within SessionStoreReadBound (a session not held here,
  // when that fails, once more within SessionStoreRetryBound). A session this instance
  // holds under another route's cookie (aForeign) is served as it is while
  // the store names this instance its owner, or while the store cannot
  // answer or holds nothing; else that copy is stale, and is dropped before
  // the takeover. The reply then sets the cookie with this instance's
  // route. A store that cannot answer about a session not held here gets
  // 503 with Retry-After, the cookie kept: the session may well exist.
  TTakeUp TakeOverSharedSession(TRoad& aRoad, TSessionWriter& aWriter, std::string_view aId, const TSessionKey& aKey,
                                bool aForeign, std::shared_ptr<TIWApplication>& aSession,
                                std::unique_lock<TSessionLock>& aLock) const;
  // TakeOverSharedSession, one request at a time per session (see
  // TSessionWriter::BeginTakeOver): the others wait for the first, at most
  // sessionLockWait, then use the session it put in the table. When it found
  // nothing, so do they; when the store could not answer, they get 503 as it
  // did; a session lost again before they reached it is taken over once more.
  TTakeUp TakeOverInTurn(TRoad& aRoad, TSessionWriter& aWriter, std::string_view aId, const TSessionKey& aKey,
                         bool aForeign, std::shared_ptr<TIWApplication>& aSession,
                         std::unique_lock<TSessionLock>& aLock) const;
  // A live session made from a stored record (the tail of the two above).
  TTakeUp RestoreStoredSession(TRoad& aRoad, TSessionWriter& aWriter, const TSessionKey& aKey,
                               const TSessionRecord& aRecord, const std::string& aStoreKey, std::uint64_t aGeneration,
                               std::shared_ptr<TIWApplication>& aSession, std::unique_lock<TSessionLock>& aLock) const;
  // A session found dead while still in the table (lost to another
  // instance), whose lock aLock holds: taken out and freed, unless that was
  // done already. Unlocks.
  void FreeLostSession(const std::shared_ptr<TIWApplication>& aSession, std::unique_lock<TSessionLock>& aLock) const;
  // Runs the new-session event on aSession (locked by the caller, not yet
  // in the table) as the thread's current session, then aInsert. When
  // either throws, the half-made session is reported (aNotStored names a
  // failed insert), dropped, and a 500 answered: false.
  template <class TInsert>
  bool RaiseNewSessionAndInsert(TRoad& aRoad, TIWApplication& aSession, std::string_view aNotStored,
                                TInsert&& aInsert) const;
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
  // The session identifier a cookie value carries; empty when it carries this
  // instance's route (if any) and nothing else.
  std::string_view SessionIdOf(std::string_view aCookieValue) const;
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
  const TWebRoot& mWebRoot;
};
