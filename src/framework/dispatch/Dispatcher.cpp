#include "dispatch/Dispatcher.h"

#include "core/ErrorLog.h"
#include "core/PrometheusText.h"
#include "core/Strings.h"
#include "dispatch/Compression.h"
#include "dispatch/FrameworkFiles.h"
#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "http/Html.h"
#include "http/RequestTarget.h"
#include "http/Url.h"
#include "pages/AppForm.h"
#include "pages/PageHandler.h"
#include "pages/SessionSnapshot.h"
#include "session/SessionLease.h"
#include "session/SessionStore.h"
#include "session/SessionTable.h"
#include "session/SessionWriter.h"

#include <charconv>
#include <mutex>

namespace http = boost::beast::http;

namespace
{
constexpr std::string_view StartAddress = "/$/start";
constexpr std::string_view PageAddress = "/$/page";
constexpr std::string_view HealthAddress = "/$/health";
constexpr std::string_view StatusAddress = "/$/status";
constexpr std::string_view MetricsAddress = "/$/metrics";

// Framework addresses that belong to a session.
enum class TFrameworkTarget { None, Start, Page };

} // namespace

// One request on its way through the dispatcher.
struct TDispatcher::TRoad
{
  THttpRequest& request;
  THttpReply& reply;
  TFrameworkTarget target = TFrameworkTarget::None;
  bool staticMissing = false;     // a static file that does not exist
  TContentBase* handler = nullptr;
  // The reply deletes the session cookie (the session ended, or the cookie
  // names none); so must an error answer that replaces the reply.
  bool deletesCookie = false;
  // The cookie names another instance's route (or none) for a session this
  // instance now owns: the reply sets it again with this one's, so that the
  // balancer sends the browser here from now on.
  bool renewsCookie = false;
};

TDispatcher::TDispatcher(TDispatcherSettings aSettings, const THandlers& aHandlers, TSessionTable& aSessions,
                         const TWebRoot& aWebRoot)
    : mSettings(std::move(aSettings)), mPages(mSettings.pageTexts, mSettings.styleSheetUrl),
      mCompressed(mSettings.compressionLevel, mSettings.keepCompressedBodies), mHandlers(aHandlers),
      mSessions(aSessions), mWebRoot(aWebRoot)
{
  std::string sources;
  mStartPage = std::make_shared<const std::string>(StartPage({}, &sources));
  mStartPagePolicy = mSettings.contentSecurityPolicy.For(sources);
}

// The road of a request. Each step either completes the reply or passes on.
void TDispatcher::Dispatch(THttpRequest& aRequest, THttpReply& aReply) const
{
  TRoad road{aRequest, aReply};
  try
  {
    TakeProxyWord(aRequest);
    if (!ServeOperatorAddress(road) && !AnswerPlainRequest(road) && NormalisePath(road) &&
        !ServeFrameworkAddress(road) && !ServeStaticFile(road))
    {
      FindHandler(road);
      std::optional<TSessionLease> lease;
      if (OpenSession(road, lease))
      {
        RunHandlerOrPage(road, lease->Session());
        if (road.renewsCookie && !road.deletesCookie && !lease->Session().Terminated())
          SetSessionCookie(aRequest, aReply, lease->Session());
      }
    }
  }
  catch (...)
  {
    Fail(road, "request failed");
  }
  try
  {
    FinishReply(aRequest, aReply);
  }
  catch (...)
  {
    Fail(road, "reply failed");
    AddSecurityHeaders(aReply);
  }
}

void TDispatcher::Fail(TRoad& aRoad, std::string_view aWhat) const
{
  aRoad.reply.Reset();
  aRoad.reply.SetStatus(500);
  aRoad.reply.SetBody(mPages.Page(mPages.Texts().error));
  // A session this request ended is gone whatever happened afterwards; the
  // browser must not keep sending its cookie.
  if (aRoad.deletesCookie)
    DeleteSessionCookie(aRoad.request, aRoad.reply);
  Report(aRoad.request, aWhat);
}

void TDispatcher::Report(const THttpRequest& aRequest, std::string_view aWhat) const
{
  if (!mSettings.errorLog)
    return;
  std::string message = "unknown exception";
  try
  {
    throw;
  }
  catch (const std::exception& e)
  {
    message = e.what();
  }
  catch (...)
  {
  }
  mSettings.errorLog->Report(aWhat, RequestLine(aRequest), message);
}

void TDispatcher::TakeProxyWord(THttpRequest& aRequest) const
{
  if (mSettings.trustedProxies.Empty() || !mSettings.trustedProxies.Contains(aRequest.PeerAddress()))
    return;
  if (IEquals(TrimBlanks(aRequest.Header(std::string_view("X-Forwarded-Proto"))), "https"))
    aRequest.SetSecure(true);
  // The proxy appends the address it saw to the list: the last one is its
  // word. Repeated fields make one list, in order (the client may send its
  // own line before the proxy's), so that is the last item of the last line.
  const std::string_view forwarded = aRequest.LastHeader("X-Forwarded-For");
  if (const std::optional<TIpAddress> client = ParseForwardedAddress(forwarded.substr(forwarded.rfind(',') + 1)))
    aRequest.SetClientAddress(*client);
}

bool TDispatcher::ServeOperatorAddress(TRoad& aRoad) const
{
  std::string_view path = OriginForm(aRoad.request.Target());
  path = path.substr(0, path.find('?'));
  if (path == HealthAddress)
  {
    // For load balancers' checks: answers without a session, over either listener.
    aRoad.reply.SetContentType("text/plain; charset=UTF-8");
    aRoad.reply.SetBody("OK\n");
    return true;
  }
  const bool metrics = path == MetricsAddress && mSettings.metrics;
  if (path != StatusAddress && !metrics)
    return false;
  // A balancer on this machine connects from a loopback address on behalf of
  // anyone: a request it passed on (it says so in X-Forwarded-For or
  // Forwarded, even empty, as a proxy passes on a client's empty one) is
  // not this machine's own.
  if (!IsLoopback(aRoad.request.PeerAddress()) || aRoad.request.HasHeader("X-Forwarded-For") ||
      aRoad.request.HasHeader("Forwarded"))
  {
    aRoad.reply.SetStatus(403);
    aRoad.reply.SetBody(mPages.Page(mPages.Texts().forbidden));
    return true;
  }
  if (metrics)
  {
    aRoad.reply.SetContentType(TPrometheusText::ContentType);
    aRoad.reply.AddHeader("Cache-Control", "no-store");
    aRoad.reply.SetBody(mSettings.metrics());
    return true;
  }
  aRoad.reply.SetContentType("text/plain; charset=UTF-8");
  aRoad.reply.SetBody(mSettings.status ? mSettings.status() : std::string("live sessions: ") +
                                                                  std::to_string(mSessions.Count()) + "\n");
  return true;
}

bool TDispatcher::AnswerPlainRequest(TRoad& aRoad) const
{
  if (aRoad.request.Secure() || mSettings.plainRequests == TPlainRequests::Accept)
    return false;
  if (mSettings.plainRequests == TPlainRequests::Block)
  {
    // The "HTTPS only" page links the application's style sheet by its
    // path on this server, so the sheet is served over plain HTTP too (it
    // is the same for everyone and holds nothing of a session); an
    // https:// link would be another origin, which the page's policy
    // refuses.
    if (IsStyleSheetRequest(aRoad.request))
      return false;
    // Its link leads to the start over HTTPS; "/" would be blocked too.
    aRoad.reply.SetStatus(403);
    aRoad.reply.SetBody(mPages.Page(mPages.Texts().httpsOnly, HttpsAddress(aRoad.request, "/").value_or("")));
    return true;
  }
  const std::optional<std::string> address = HttpsAddress(aRoad.request, OriginForm(aRoad.request.Target()));
  if (!address)
  {
    aRoad.reply.SetStatus(400);
    aRoad.reply.SetBody(ErrorPage("Bad request", "The request names no host to send it to over HTTPS."));
    return true;
  }
  const std::string& location = *address;
  const bool safeMethod = aRoad.request.Method() == http::verb::get || aRoad.request.Method() == http::verb::head;
  aRoad.reply.SetStatus(safeMethod ? 301 : 308);
  aRoad.reply.AddHeader("Location", location);
  aRoad.reply.SetBody("<!DOCTYPE HTML>\n<html><head><meta charset=\"UTF-8\"><title>Moved</title></head><body><p>"
                      "This application is served over HTTPS: <a href=\"" + HtmlEscape(location) + "\">" +
                      HtmlEscape(location) + "</a></p></body></html>\n");
  return true;
}

bool TDispatcher::IsStyleSheetRequest(const THttpRequest& aRequest) const
{
  const std::string_view sheet = mSettings.styleSheetUrl;
  if (sheet.empty() || sheet.front() != '/' || sheet.starts_with("//"))
    return false; // none, or on another server
  if (aRequest.Method() != http::verb::get && aRequest.Method() != http::verb::head)
    return false;
  std::string_view path = OriginForm(aRequest.Target());
  path = path.substr(0, path.find('?'));
  return path == sheet.substr(0, sheet.find('?'));
}

std::optional<std::string> TDispatcher::HttpsAddress(const THttpRequest& aRequest, std::string_view aPath) const
{
  const std::optional<std::string_view> host = HostName(aRequest.Header(http::field::host));
  if (!host)
    return std::nullopt;
  std::string address = "https://";
  address += *host;
  if (mSettings.sslPort != 443)
  {
    address += ':';
    address += std::to_string(mSettings.sslPort);
  }
  address += aPath;
  return address;
}

bool TDispatcher::NormalisePath(TRoad& aRoad) const
{
  std::string_view target = OriginForm(aRoad.request.Target());
  target = target.substr(0, target.find('?'));
  std::string& path = aRoad.request.MutablePath();
  if (!PercentDecode(target, path))
  {
    aRoad.reply.SetStatus(400);
    aRoad.reply.SetBody(ErrorPage("Bad request", "Malformed URL."));
    return false;
  }
  // The rule is about the decoded path: "%5C" is a backslash too.
  if (path.find('\\') != std::string::npos)
  {
    aRoad.reply.SetStatus(400);
    aRoad.reply.SetBody(ErrorPage("Bad request", "Invalid characters in URL."));
    return false;
  }
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  for (std::size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at))
    path.erase(at, 1);
  if (!TWebRoot::MapRequestPath(path, aRoad.request.MutableMappedPath()))
  {
    aRoad.reply.SetStatus(400);
    aRoad.reply.SetBody(ErrorPage("Bad request", "URL contains illegal characters."));
    return false;
  }
  mWebRoot.Pathname(aRoad.request.MappedPath(), aRoad.request.MutablePathname());
  return true;
}

bool TDispatcher::ServeFrameworkAddress(TRoad& aRoad) const
{
  const std::string& path = aRoad.request.Path();
  if (path == "/favicon.ico")
  {
    if (!mWebRoot.ServeFile(mWebRoot.Pathname("favicon.ico"), aRoad.request, aRoad.reply))
      aRoad.reply.SetStatus(404);
    return true;
  }
  if (!path.starts_with("/$/"))
    return false;
  if (path == StartAddress)
  {
    aRoad.target = TFrameworkTarget::Start;
    return false;
  }
  if (path == PageAddress)
  {
    aRoad.target = TFrameworkTarget::Page;
    return false;
  }
  if (const TFrameworkFile* file = FindFrameworkFile(path.substr(3)))
  {
    aRoad.reply.SetContentType(file->contentType);
    aRoad.reply.AddHeader("ETag", file->etag);
    if (aRoad.request.Header(http::field::if_none_match) == file->etag)
      aRoad.reply.SetStatus(304);
    else
      aRoad.reply.ShareBody(file->content);
    return true;
  }
  aRoad.reply.SetStatus(404);
  return true;
}

bool TDispatcher::ServeStaticFile(TRoad& aRoad) const
{
  if (aRoad.target != TFrameworkTarget::None || !TWebRoot::IsStaticPath(aRoad.request.Path()))
    return false;
  if (mWebRoot.ServeFile(aRoad.request.Pathname(), aRoad.request, aRoad.reply))
    return true;
  aRoad.staticMissing = true;
  aRoad.reply.SetStatus(404);
  aRoad.reply.SetContentType("text/html");
  return false;
}

void TDispatcher::FindHandler(TRoad& aRoad) const
{
  aRoad.handler = mHandlers.FindMatch(aRoad.request.Path());
}

bool TDispatcher::OpenSession(TRoad& aRoad, std::optional<TSessionLease>& aLease) const
{
  if (aRoad.request.Cookie(mSettings.cookieName).empty())
  {
    if (aRoad.staticMissing && !aRoad.handler)
      return false; // the 404 answer already set, without a session
    if (aRoad.target == TFrameworkTarget::Start)
    {
      // The start page's follow-up came back without the cookie: the browser
      // refuses cookies, and starting yet another session would loop.
      aRoad.reply.SetStatus(400);
      aRoad.reply.SetBody(ErrorPage("Cookies required", "This application needs cookies. Please allow them and reload."));
      return false;
    }
    return StartSession(aRoad, aLease);
  }

  // Of several cookies of our name (one may have been planted for another
  // path or domain), the first that names a live session is the browser's.
  std::shared_ptr<TIWApplication> session;
  std::unique_lock<TSessionLock> lock;
  for (std::size_t index = 0; !session; ++index)
  {
    const std::string_view value = aRoad.request.Cookie(mSettings.cookieName, index);
    if (value.empty())
      break;
    session = mSessions.Find(SessionIdOf(value));
    if (!session)
      continue;
    lock = std::unique_lock(session->Lock(), mSettings.sessionLockWait);
    if (!lock.owns_lock())
    {
      // Another request of the session has run for longer than any page
      // should. This one gives up; the session is left as it is, for its
      // holder to finish and for later requests.
      AnswerSessionBusy(aRoad);
      return false;
    }
    if (session->Dead())
    {
      FreeLostSession(session, lock);
      session.reset();
    }
  }
  if (!session)
  {
    switch (TakeUpStoredSession(aRoad, session, lock))
    {
    case TTakeUp::Answered:
      return false;
    case TTakeUp::Taken:
      aLease.emplace(mSessions, std::move(session), std::move(lock), false);
      return true;
    case TTakeUp::None:
      break;
    }
  }
  if (!session)
  {
    if (mSettings.restartExpiredSession && aRoad.target != TFrameworkTarget::Start)
      return StartSession(aRoad, aLease);
    // Never adopt an unknown identifier.
    aRoad.reply.Reset();
    aRoad.reply.SetStatus(500);
    aRoad.reply.SetBody(mPages.Page(mPages.Texts().sessionEnded));
    aRoad.deletesCookie = true;
    DeleteSessionCookie(aRoad.request, aRoad.reply);
    return false;
  }
  aLease.emplace(mSessions, std::move(session), std::move(lock), false);
  return true;
}

template <class TInsert>
bool TDispatcher::RaiseNewSessionAndInsert(TRoad& aRoad, TIWApplication& aSession, std::string_view aNotStored,
                                           TInsert&& aInsert) const
{
  bool eventRan = false;
  try
  {
    {
      TCurrentSessionGuard current(&aSession);
      if (mSettings.onNewSession)
        mSettings.onNewSession(aSession);
    }
    eventRan = true;
    aInsert();
    return true;
  }
  catch (...)
  {
    Report(aRoad.request, eventRan ? aNotStored : "new-session event failed");
    // The half-made session is dropped: no cookie names it. A failed insert
    // has given back its place itself.
    if (!eventRan)
      mSessions.Discard(aSession);
    DestroySession(aSession);
    aRoad.reply.Reset();
    aRoad.reply.SetStatus(500);
    aRoad.reply.SetBody(mPages.Page(mPages.Texts().error));
    return false;
  }
}

bool TDispatcher::StartSession(TRoad& aRoad, std::optional<TSessionLease>& aLease) const
{
  std::shared_ptr<TIWApplication> session = mSessions.Create(aRoad.request.ClientAddress());
  if (!session)
  {
    AnswerSessionLimit(aRoad);
    return false;
  }
  // Nobody else can reach the session before Insert; the lock is taken so
  // that the event runs under the same rules as every request. It stays
  // taken while the session goes into the table, so that a newcomer making
  // room cannot end it before this request has used it.
  std::unique_lock lock(session->Lock());
  if (!RaiseNewSessionAndInsert(aRoad, *session, "new session not stored", [&] { mSessions.Insert(session); }))
    return false;

  const TContentBase* handler = aRoad.target == TFrameworkTarget::None ? aRoad.handler : nullptr;
  if (handler && handler->mCanStartSession && !handler->mRequiresSessionStart)
  {
    // This handler starts its sessions itself: it answers this very request.
    SetSessionCookie(aRoad.request, aRoad.reply, *session);
    aLease.emplace(mSessions, std::move(session), std::move(lock), true);
    return true;
  }
  lock.unlock();
  // The start sequence, which leads to the main page, or back to this address
  // when its handler may start a session after it.
  const bool comeBack = handler && handler->mCanStartSession;
  aRoad.reply.Reset();
  if (comeBack)
  {
    std::string sources;
    aRoad.reply.SetBody(StartPage(aRoad.request.Target(), &sources));
    aRoad.reply.AddHeader(PolicyHeader, mSettings.contentSecurityPolicy.For(sources));
  }
  else
  {
    aRoad.reply.ShareBody(mStartPage);
    aRoad.reply.AddHeader(PolicyHeader, mStartPagePolicy);
  }
  SetSessionCookie(aRoad.request, aRoad.reply, *session);
  return false;
}

void TDispatcher::AnswerSessionLimit(TRoad& aRoad) const
{
  // Full, and no session that may make room: the newcomer is asked to
  // come back later, no live session is ended for it.
  CountEvent(mSettings.counters, TCounterIndex::BusyBy(TBusyCause::SessionLimit));
  aRoad.reply.Reset();
  aRoad.reply.SetStatus(503);
  aRoad.reply.AddHeader("Retry-After", "60");
  aRoad.reply.SetBody(mPages.Page(mPages.Texts().sessionLimit));
}

void TDispatcher::AnswerSessionBusy(TRoad& aRoad) const
{
  // Another request of the session has run for longer than any page
  // should. This one gives up; the session is left as it is, for its
  // holder to finish and for later requests.
  if (mSettings.errorLog)
    mSettings.errorLog->Report("session busy", RequestLine(aRoad.request),
                               "waited " + std::to_string(mSettings.sessionLockWait.count()) +
                                   " ms for another request of its session");
  CountEvent(mSettings.counters, TCounterIndex::BusyBy(TBusyCause::SessionBusy));
  aRoad.reply.Reset();
  aRoad.reply.SetStatus(503);
  aRoad.reply.AddHeader("Retry-After", "10");
  aRoad.reply.SetBody(mPages.Page(mPages.Texts().sessionBusy));
}

void TDispatcher::AnswerSessionUnreachable(TRoad& aRoad) const
{
  // The store could not answer, or the session could not be made from what
  // it holds: the session may well exist, so it is not declared ended.
  aRoad.reply.Reset();
  aRoad.reply.SetStatus(503);
  aRoad.reply.AddHeader("Retry-After", "5");
  aRoad.reply.SetBody(ErrorPage("Busy", "This session cannot be reached at the moment. Please try again in a "
                                        "moment."));
}

void TDispatcher::FreeLostSession(const std::shared_ptr<TIWApplication>& aSession,
                                  std::unique_lock<TSessionLock>& aLock) const
{
  // Dead and still in the table: another instance took it over (see
  // TSessionWriter::Lost). Whoever takes it out, holding its lock, frees it.
  if (mSessions.FindKey(aSession->Key()) != aSession)
  {
    aLock.unlock();
    return;
  }
  mSessions.Remove(*aSession);
  aLock.unlock();
  DestroySession(*aSession);
}

TDispatcher::TTakeUp TDispatcher::TakeUpStoredSession(TRoad& aRoad, std::shared_ptr<TIWApplication>& aSession,
                                                      std::unique_lock<TSessionLock>& aLock) const
{
  TSessionWriter* writer = mSessions.Writer();
  if (!writer)
    return TTakeUp::None;
  const bool shared = writer->Store().Shared();
  std::string_view id;
  std::optional<TSessionKey> key;
  bool foreign = false;
  for (std::size_t index = 0; !key; ++index)
  {
    const std::string_view value = aRoad.request.Cookie(mSettings.cookieName, index);
    if (value.empty())
      return TTakeUp::None;
    id = SessionIdOf(value);
    // A shared store holds the sessions of every instance: a cookie naming
    // another one's route names a session this one may take over.
    foreign = id.empty() && shared;
    if (foreign)
      id = value.substr(0, std::min(value.size(), value.rfind('.')));
    key = ParseSessionKey(id);
  }
  if (shared)
    return TakeOverInTurn(aRoad, *writer, id, *key, foreign, aSession, aLock);

  const std::string storeKey = SessionStoreKey(id);
  std::optional<std::string> bytes;
  try
  {
    if (!writer->MayLookUp(aRoad.request.ClientAddress()))
      return TTakeUp::None;
    bytes = writer->Store().Get(storeKey, limits::SessionStoreReadBound);
  }
  catch (const std::exception& e)
  {
    // The store cannot answer: the request goes on as if it held nothing.
    writer->StoreFailed("session read", e.what());
    return TTakeUp::None;
  }
  writer->StoreWorked();
  if (!bytes)
  {
    writer->LookedUpNothing(aRoad.request.ClientAddress());
    return TTakeUp::None;
  }
  const std::optional<TSessionRecord> record = DecodeSessionRecord(*bytes);
  if (!record)
  {
    if (mSettings.errorLog)
      mSettings.errorLog->Report("session record refused", RequestLine(aRoad.request),
                                 "the stored record does not decode or has an unknown version; deleted");
    writer->DeleteLater(storeKey);
    return TTakeUp::None;
  }
  // Its idle time ran out, perhaps while no process was running.
  const std::int64_t wallNow = SystemNowMillis();
  if (record->expiresAt <= wallNow)
    return TTakeUp::None;
  return RestoreStoredSession(aRoad, *writer, *key, *record, storeKey, record->generation, aSession, aLock);
}

TDispatcher::TTakeUp TDispatcher::TakeOverInTurn(TRoad& aRoad, TSessionWriter& aWriter, std::string_view aId,
                                                 const TSessionKey& aKey, bool aForeign,
                                                 std::shared_ptr<TIWApplication>& aSession,
                                                 std::unique_lock<TSessionLock>& aLock) const
{
  using TOutcome = TSessionWriter::TTakeOverOutcome;
  const auto end = std::chrono::steady_clock::now() + mSettings.sessionLockWait;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      end - std::chrono::steady_clock::now()));
  };
  for (int round = 0;; ++round)
  {
    const TSessionWriter::TTakeOverTurn turn = aWriter.BeginTakeOver(aKey, left());
    if (turn.turn == TSessionWriter::TTakeOverTurn::Lead)
    {
      TTakeUp result = TTakeUp::Answered;
      try
      {
        result = TakeOverSharedSession(aRoad, aWriter, aId, aKey, aForeign, aSession, aLock);
      }
      catch (...)
      {
        aWriter.EndTakeOver(aKey, TOutcome::Failed);
        throw;
      }
      aWriter.EndTakeOver(aKey, result == TTakeUp::Taken  ? TOutcome::Taken
                                : result == TTakeUp::None ? TOutcome::Nothing
                                                          : TOutcome::Failed);
      return result;
    }
    if (turn.turn == TSessionWriter::TTakeOverTurn::TimedOut)
    {
      AnswerSessionBusy(aRoad);
      return TTakeUp::Answered;
    }
    if (turn.outcome == TOutcome::Nothing)
      return TTakeUp::None;
    if (turn.outcome == TOutcome::Failed)
    {
      AnswerSessionUnreachable(aRoad);
      return TTakeUp::Answered;
    }
    // The leader put the session in the table, owned by this instance: it is
    // served as if this request had found it there.
    std::shared_ptr<TIWApplication> session = mSessions.FindKey(aKey);
    if (session)
    {
      std::unique_lock lock(session->Lock(), left());
      if (!lock.owns_lock())
      {
        AnswerSessionBusy(aRoad);
        return TTakeUp::Answered;
      }
      if (!session->Dead())
      {
        aRoad.renewsCookie = aForeign;
        aSession = std::move(session);
        aLock = std::move(lock);
        return TTakeUp::Taken;
      }
      FreeLostSession(session, lock);
    }
    // Ended, or lost to another instance, in the meantime: taken over once
    // more, then given up.
    if (round == 1)
    {
      AnswerSessionUnreachable(aRoad);
      return TTakeUp::Answered;
    }
  }
}

TDispatcher::TTakeUp TDispatcher::TakeOverSharedSession(TRoad& aRoad, TSessionWriter& aWriter, std::string_view aId,
                                                        const TSessionKey& aKey, bool aForeign,
                                                        std::shared_ptr<TIWApplication>& aSession,
                                                        std::unique_lock<TSessionLock>& aLock) const
{
  // A copy in memory under a cookie of another instance's: this instance
  // held the session, and may have lost it since (or the browser sent a
  // cookie older than the one that names this instance).
  std::shared_ptr<TIWApplication> held = aForeign ? mSessions.FindKey(aKey) : nullptr;
  std::unique_lock<TSessionLock> heldLock;
  if (held)
  {
    heldLock = std::unique_lock(held->Lock(), mSettings.sessionLockWait);
    if (!heldLock.owns_lock())
    {
      AnswerSessionBusy(aRoad);
      return TTakeUp::Answered;
    }
    if (held->Dead())
    {
      FreeLostSession(held, heldLock);
      held.reset();
    }
  }
  const auto serveHeld = [&] {
    aRoad.renewsCookie = true;
    aSession = std::move(held);
    aLock = std::move(heldLock);
    return TTakeUp::Taken;
  };
  const TIpAddress& address = aRoad.request.ClientAddress();
  if (!held && !aWriter.MayLookUp(address))
    return TTakeUp::None;

  TSessionStore& store = aWriter.Store();
  auto end = std::chrono::steady_clock::now() + limits::SessionStoreReadBound;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      end - std::chrono::steady_clock::now()));
  };
  std::string storeKey;
  std::optional<TStoredSession> stored;
  for (int pass = 0;; ++pass)
  {
    try
    {
      stored.reset();
      storeKey = store.KeyOf(aId);
      // The owner may write between the read and the takeover: then the
      // record is read again, a few times at most.
      for (int attempt = 0;; ++attempt)
      {
        stored = store.Read(storeKey, left());
        if (!stored)
          break;
        // Still this instance's: the copy in memory is the newest there is.
        if (held && stored->owner == aWriter.Owner())
          return serveHeld();
        if (held)
        {
          // Another instance's now: this copy is stale. No write of it
          // starts once it is marked, so none can land after the takeover.
          aWriter.MarkLost(*held);
          FreeLostSession(held, heldLock);
          held.reset();
        }
        const TSessionStore::TTakeOver taken =
            store.TakeOver(storeKey, aWriter.Owner(), stored->generation, aWriter.Claim(), left());
        if (taken == TSessionStore::TTakeOver::Taken)
        {
          aWriter.CountTakeOver();
          break;
        }
        if (taken == TSessionStore::TTakeOver::Gone)
        {
          stored.reset();
          break;
        }
        if (attempt == 2)
          throw TSessionStoreError("the session changed at each of three takeovers");
      }
      break;
    }
    catch (const std::exception& e)
    {
      // A session not held here is tried once more, within a longer bound
      // (see SessionStoreRetryBound). A takeover that went through on the
      // store's side but answered late is then found owned by this
      // instance already, and taken over again from itself, which tells
      // nobody.
      if (pass == 0 && !held)
      {
        end = std::chrono::steady_clock::now() + limits::SessionStoreRetryBound;
        continue;
      }
      // The store cannot answer: what this instance holds, it serves. Any
      // other session may well be there (its instance may hold it, or Redis
      // may be back in a moment), so it is not declared ended, its cookie not
      // deleted: the browser is asked to try again.
      aWriter.StoreFailed("session takeover", e.what());
      if (held)
        return serveHeld();
      AnswerSessionUnreachable(aRoad);
      return TTakeUp::Answered;
    }
  }
  aWriter.StoreWorked();
  if (!stored)
  {
    // Nothing there: a store that restarted empty (what is held is written
    // again), or the session ended elsewhere.
    if (held)
      return serveHeld();
    aWriter.LookedUpNothing(address);
    return TTakeUp::None;
  }
  const std::optional<TSessionRecord> record = DecodeSessionRecord(stored->record);
  if (!record)
  {
    if (mSettings.errorLog)
      mSettings.errorLog->Report("session record refused", RequestLine(aRoad.request),
                                 "the stored record does not decode or has an unknown version; deleted");
    aWriter.DeleteLater(storeKey);
    return TTakeUp::None;
  }
  if (record->expiresAt <= SystemNowMillis())
    return TTakeUp::None;
  const TTakeUp result = RestoreStoredSession(aRoad, aWriter, aKey, *record, storeKey, 0, aSession, aLock);
  if (result == TTakeUp::Taken)
  {
    aWriter.Owned(storeKey, aKey);
    aRoad.renewsCookie = aForeign;
  }
  return result;
}

TDispatcher::TTakeUp TDispatcher::RestoreStoredSession(TRoad& aRoad, TSessionWriter& aWriter, const TSessionKey& aKey,
                                                       const TSessionRecord& aRecord, const std::string& aStoreKey,
                                                       std::uint64_t aGeneration,
                                                       std::shared_ptr<TIWApplication>& aSession,
                                                       std::unique_lock<TSessionLock>& aLock) const
{
  const std::int64_t wallNow = SystemNowMillis();
  std::shared_ptr<TIWApplication> session;
  std::unique_lock<TSessionLock> lock;
  for (int attempt = 0;; ++attempt)
  {
    session = mSessions.CreateWithKey(aKey, aRoad.request.ClientAddress());
    if (!session)
    {
      AnswerSessionLimit(aRoad);
      return TTakeUp::Answered;
    }
    // As for a new session: the event runs under the session's lock as the
    // current session, so that the session object exists for the restore.
    lock = std::unique_lock(session->Lock());
    std::shared_ptr<TIWApplication> present;
    if (!RaiseNewSessionAndInsert(aRoad, *session, "taken-up session not stored",
                                  [&] { present = mSessions.InsertUnlessPresent(session); }))
      return TTakeUp::Answered;
    if (!present)
      break;
    // Another request of the same cookie took it up first: this one uses
    // that session, as if it had found it in the table.
    lock.unlock();
    DestroySession(*session);
    std::unique_lock presentLock(present->Lock(), mSettings.sessionLockWait);
    if (!presentLock.owns_lock())
    {
      AnswerSessionBusy(aRoad);
      return TTakeUp::Answered;
    }
    if (!present->Dead())
    {
      aSession = std::move(present);
      aLock = std::move(presentLock);
      return TTakeUp::Taken;
    }
    // A copy lost to another instance, not yet freed: older than the record
    // in hand, which the store now says is this instance's. The browser's
    // session exists, so it is never answered as ended: the copy is freed
    // and the record made a session again.
    FreeLostSession(present, presentLock);
    if (attempt == 2)
    {
      AnswerSessionUnreachable(aRoad);
      return TTakeUp::Answered;
    }
  }

  bool restored = false;
  {
    TCurrentSessionGuard current(session.get());
    restored = RestoreSession(*session, aRecord);
  }
  if (!restored)
  {
    // A record of another version of the program (a page or property it no
    // longer has): the session does not exist.
    if (mSettings.errorLog)
      mSettings.errorLog->Report("session record refused", RequestLine(aRoad.request),
                                 "the stored session names a page or property this program does not have; deleted");
    mSessions.Remove(*session, TSessionEnd::RestoreFailed);
    lock.unlock();
    DestroySession(*session);
    aWriter.DeleteLater(aStoreKey);
    return TTakeUp::None;
  }
  if (aRecord.returned)
    mSessions.Established(*session);
  // What the restore set is what the store holds already.
  session->TakeChanged();
  session->SetGeneration(aGeneration);
  session->SetStoredUntil(std::max<TMillis>(1, mSessions.Now() + (aRecord.expiresAt - wallNow)));
  aSession = std::move(session);
  aLock = std::move(lock);
  return TTakeUp::Taken;
}

void TDispatcher::RunHandlerOrPage(TRoad& aRoad, TIWApplication& aSession) const
{
  try
  {
    switch (aRoad.target)
    {
    case TFrameworkTarget::Start:
    {
      // A size the browser could really have; anything else counts as unknown.
      const auto size = [&](std::string_view aName) {
        const std::string_view text = aRoad.request.Param(aName);
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size() && value > 0 && value <= 100000 ? value : 0;
      };
      aSession.SetBrowserSize(size("w"), size("h"));
      aRoad.reply.Redirect(ReturnAddress(aRoad.request.Param("to")));
      return;
    }
    case TFrameworkTarget::Page:
      ShowForm(aSession, ActiveOrMainForm(aSession), aRoad.request, aRoad.reply);
      return;
    case TFrameworkTarget::None:
      break;
    }
    if (!aRoad.handler)
    {
      ServeWithoutHandler(aRoad, aSession);
    }
    else if (aRoad.handler->mFileMustExist && !mWebRoot.FileExists(aRoad.request.Pathname()))
    {
      aRoad.reply.SetStatus(404);
    }
    else
    {
      TStrings params;
      for (const auto& [name, value] : aRoad.request.Params())
        params.Add(name + "=" + value);
      if (aRoad.handler->mOnBeforeExecute)
        aRoad.handler->mOnBeforeExecute();
      if (!aRoad.handler->Execute(aRoad.request, aRoad.reply, aRoad.request.Pathname(), aSession, params) &&
          !mWebRoot.ServeFile(aRoad.request.Pathname(), aRoad.request, aRoad.reply))
        aRoad.reply.SetStatus(404);
    }
  }
  catch (const std::exception& e)
  {
    Report(aRoad.request, "page or handler failed");
    AnswerException(aRoad, aSession, e.what());
  }
  catch (...)
  {
    Report(aRoad.request, "page or handler failed");
    AnswerException(aRoad, aSession, "Unknown error.");
  }
  if (aSession.Terminated())
  {
    aRoad.deletesCookie = true;
    DeleteSessionCookie(aRoad.request, aRoad.reply);
  }
}

// An exception that escaped a page or a handler: an alert over the session's
// current page, or the error page when it has none (or the page itself fails).
void TDispatcher::AnswerException(TRoad& aRoad, TIWApplication& aSession, std::string_view aMessage) const
{
  aRoad.reply.Reset();
  if (TComponent* active = aSession.ActiveForm(); mSettings.alertExceptions && active)
  {
    try
    {
      // Made for this answer only, with the hash of its script that
      // carries the alert.
      std::string sources;
      aRoad.reply.SetBody(static_cast<TIWAppForm*>(active)->Render(aSession, aMessage, &sources));
      aRoad.reply.AddHeader(PolicyHeader, mSettings.contentSecurityPolicy.For(sources));
      return;
    }
    catch (...)
    {
      aRoad.reply.Reset();
    }
  }
  aRoad.reply.SetStatus(500);
  aRoad.reply.SetBody(mPages.Page({mPages.Texts().error.title, std::string(aMessage)}));
}

void TDispatcher::ServeWithoutHandler(TRoad& aRoad, TIWApplication&) const
{
  if (aRoad.request.Path() == "/")
  {
    if (!mWebRoot.ServeFile(mWebRoot.Pathname("index.html"), aRoad.request, aRoad.reply))
      aRoad.reply.Redirect(PageAddress);
    return;
  }
  if (!mWebRoot.ServeFile(aRoad.request.Pathname(), aRoad.request, aRoad.reply))
  {
    aRoad.reply.SetStatus(404);
    aRoad.reply.SetBody({});
  }
}

void TDispatcher::AddSecurityHeaders(THttpReply& aReply) const
{
  aReply.AddHeader(NoSniffHeader, NoSniff);
  if (!aReply.ContentType().starts_with("text/html"))
    return;
  if (aReply.HeaderValue(PolicyHeader).empty())
    aReply.AddHeader(PolicyHeader, mSettings.contentSecurityPolicy.WithoutScripts());
  aReply.AddHeader(ReferrerPolicyHeader, ReferrerPolicy);
}

void TDispatcher::FinishReply(const THttpRequest& aRequest, THttpReply& aReply) const
{
  AddSecurityHeaders(aReply);
  if (aReply.HeaderValue("Cache-Control").empty())
    aReply.AddHeader("Cache-Control", "no-cache");
  if (aReply.HeaderValue("Pragma").empty())
    aReply.AddHeader("Pragma", "no-cache");
  if (aRequest.Secure() && mSettings.plainRequests != TPlainRequests::Accept)
    aReply.AddHeader("Strict-Transport-Security", "max-age=31536000");
  if (aReply.Status() != 200)
    return;
  if (aReply.ContentType() == THttpReply::DefaultContentType && !mSettings.ieCompatibility.empty())
    aReply.AddHeader("X-UA-Compatible", mSettings.ieCompatibility);
  // A file sent from disk (larger than what is kept in memory) goes as it is,
  // and so does a body never sent twice (no-store: the metrics), which would
  // only crowd the cache of compressed bodies.
  if (mSettings.compression && !aReply.File() && aReply.Body().size() >= mSettings.compressionMinSize &&
      IsCompressibleType(aReply.ContentType()) && aReply.HeaderValue("Cache-Control") != "no-store")
  {
    aReply.AddHeader("Vary", "Accept-Encoding");
    const TContentEncoding encoding = ChooseEncoding(aRequest.Header(http::field::accept_encoding));
    if (encoding != TContentEncoding::Identity)
    {
      aReply.ShareBody(mCompressed.Compress(aReply.Body(), encoding));
      aReply.AddHeader("Content-Encoding", encoding == TContentEncoding::Gzip ? "gzip" : "deflate");
    }
  }
}

void TDispatcher::SetSessionCookie(const THttpRequest& aRequest, THttpReply& aReply, const TIWApplication& aSession) const
{
  std::string cookie = mSettings.cookieName + "=" + aSession.CookieValue();
  if (!mSettings.route.empty())
  {
    cookie += '.';
    cookie += mSettings.route;
  }
  cookie += "; Path=/; HttpOnly; SameSite=Lax";
  if (!mSettings.sessionCookies)
    cookie += "; Max-Age=" + std::to_string(mSessions.Timeouts().idle / 1000);
  if (aRequest.Secure())
    cookie += "; Secure";
  aReply.AddHeader("Set-Cookie", cookie);
}

std::string_view TDispatcher::SessionIdOf(std::string_view aCookieValue) const
{
  if (mSettings.route.empty())
    return aCookieValue;
  // Another instance's route, or none, names no session here.
  const std::size_t dot = aCookieValue.rfind('.');
  if (dot == std::string_view::npos || aCookieValue.substr(dot + 1) != mSettings.route)
    return {};
  return aCookieValue.substr(0, dot);
}

void TDispatcher::DeleteSessionCookie(const THttpRequest& aRequest, THttpReply& aReply) const
{
  std::string cookie =
      mSettings.cookieName + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
  if (aRequest.Secure())
    cookie += "; Secure";
  aReply.AddHeader("Set-Cookie", cookie);
}
