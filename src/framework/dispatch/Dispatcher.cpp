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
#include "session/SessionDirectory.h"
#include "session/SessionLease.h"
#include "session/SessionTable.h"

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
                         TSessionDirectory& aDirectory, const TWebRoot& aWebRoot)
    : mSettings(std::move(aSettings)), mPages(mSettings.pageTexts, mSettings.styleSheetUrl),
      mCompressed(mSettings.compressionLevel, mSettings.keepCompressedBodies), mHandlers(aHandlers),
      mSessions(aSessions), mDirectory(aDirectory), mWebRoot(aWebRoot)
{
  std::string sources;
  mStartPage = std::make_shared<const std::string>(StartPage({}, &sources));
  mStartPagePolicy = mSettings.contentSecurityPolicy.For(sources);
}

// The road of a request. Each step either completes the reply or passes on.
bool TDispatcher::Dispatch(THttpRequest& aRequest, THttpReply& aReply, TParking& aParking) const
{
  if (aParking.Runs() > 0)
  {
    // Resumed: a reply made before the request parked goes as it is; any
    // other request runs its road again from the start (every step before
    // the session is cheap and gives the same result).
    if (aParking.ReplyReady())
      return true;
    aReply.Reset();
  }
  TRoad road{aRequest, aReply};
  bool parked = false;
  try
  {
    TakeProxyWord(aRequest);
    if (!ServeOperatorAddress(road) && !AnswerPlainRequest(road) && NormalisePath(road) &&
        !ServeFrameworkAddress(road) && !ServeStaticFile(road))
    {
      FindHandler(road);
      std::optional<TSessionLease> lease;
      switch (OpenSession(road, aParking, lease))
      {
      case TSessionStep::Parked:
        return false;
      case TSessionStep::Answered:
        break;
      case TSessionStep::Leased:
        RunHandlerOrPage(road, lease->Session());
        if (road.renewsCookie && !road.deletesCookie && !lease->Session().Terminated())
          SetSessionCookie(aRequest, aReply, lease->Session());
        // The reply waits when the store must first have what this request
        // did (a logout's end).
        parked = mDirectory.Close(lease, aParking);
        break;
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
  if (parked)
    aParking.SetReplyReady();
  return !parked;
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

TDispatcher::TSessionStep TDispatcher::OpenSession(TRoad& aRoad, TParking& aParking,
                                                  std::optional<TSessionLease>& aLease) const
{
  using TKind = TSessionDirectory::TOpened::TKind;
  const TSessionDirectory::TOpened opened = mDirectory.Open(aRoad.request, aParking, aLease);
  switch (opened.kind)
  {
  case TKind::Leased:
    aRoad.renewsCookie = opened.renewCookie;
    return TSessionStep::Leased;
  case TKind::Parked:
    return TSessionStep::Parked;
  case TKind::NoCookie:
    if (aRoad.staticMissing && !aRoad.handler)
      return TSessionStep::Answered; // the 404 answer already set, without a session
    if (aRoad.target == TFrameworkTarget::Start)
    {
      // The start page's follow-up came back without the cookie: the browser
      // refuses cookies, and starting yet another session would loop.
      aRoad.reply.SetStatus(400);
      aRoad.reply.SetBody(ErrorPage("Cookies required", "This application needs cookies. Please allow them and reload."));
      return TSessionStep::Answered;
    }
    return StartSession(aRoad, aLease);
  case TKind::Ended:
    // A browser in its start sequence whose new session is gone (its first
    // answer came from an instance that stopped before this request came)
    // has nothing to lose: it starts again instead of seeing an error.
    if (aRoad.target == TFrameworkTarget::Start || mSettings.restartExpiredSession)
      return StartSession(aRoad, aLease);
    // Never adopt an unknown identifier.
    aRoad.reply.Reset();
    aRoad.reply.SetStatus(500);
    aRoad.reply.SetBody(mPages.Page(mPages.Texts().sessionEnded));
    aRoad.deletesCookie = true;
    DeleteSessionCookie(aRoad.request, aRoad.reply);
    return TSessionStep::Answered;
  case TKind::Unavailable:
    AnswerSessionUnreachable(aRoad);
    return TSessionStep::Answered;
  case TKind::Busy:
    AnswerSessionBusy(aRoad);
    return TSessionStep::Answered;
  case TKind::Limit:
    AnswerSessionLimit(aRoad);
    return TSessionStep::Answered;
  case TKind::Failed:
    break;
  }
  aRoad.reply.Reset();
  aRoad.reply.SetStatus(500);
  aRoad.reply.SetBody(mPages.Page(mPages.Texts().error));
  return TSessionStep::Answered;
}

TDispatcher::TSessionStep TDispatcher::StartSession(TRoad& aRoad, std::optional<TSessionLease>& aLease) const
{
  using TKind = TSessionDirectory::TOpened::TKind;
  switch (mDirectory.StartNew(aRoad.request, aLease).kind)
  {
  case TKind::Leased:
    break;
  case TKind::Limit:
    AnswerSessionLimit(aRoad);
    return TSessionStep::Answered;
  default:
    aRoad.reply.Reset();
    aRoad.reply.SetStatus(500);
    aRoad.reply.SetBody(mPages.Page(mPages.Texts().error));
    return TSessionStep::Answered;
  }
  const TContentBase* handler = aRoad.target == TFrameworkTarget::None ? aRoad.handler : nullptr;
  if ((handler && handler->mCanStartSession && !handler->mRequiresSessionStart) ||
      aRoad.target == TFrameworkTarget::Start)
  {
    // This handler starts its sessions itself, or the start sequence goes
    // on with a new session: it answers this very request.
    aRoad.deletesCookie = false;
    SetSessionCookie(aRoad.request, aRoad.reply, aLease->Session());
    return TSessionStep::Leased;
  }
  // The start sequence, which leads to the main page, or back to this
  // address when its handler may start a session after it.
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
  SetSessionCookie(aRoad.request, aRoad.reply, aLease->Session());
  aLease.reset();
  return TSessionStep::Answered;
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
  CountEvent(mSettings.counters, TCounterIndex::BusyBy(TBusyCause::SessionStore));
  aRoad.reply.Reset();
  aRoad.reply.SetStatus(503);
  aRoad.reply.AddHeader("Retry-After", "5");
  aRoad.reply.SetBody(ErrorPage("Busy", "This session cannot be reached at the moment. Please try again in a "
                                        "moment."));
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
  std::string cookie = mSettings.cookieName + "=" + mDirectory.CookieValue(aSession);
  cookie += "; Path=/; HttpOnly; SameSite=Lax";
  if (!mSettings.sessionCookies)
    cookie += "; Max-Age=" + std::to_string(mSessions.Timeouts().idle / 1000);
  if (aRequest.Secure())
    cookie += "; Secure";
  aReply.AddHeader("Set-Cookie", cookie);
}

void TDispatcher::DeleteSessionCookie(const THttpRequest& aRequest, THttpReply& aReply) const
{
  std::string cookie =
      mSettings.cookieName + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
  if (aRequest.Secure())
    cookie += "; Secure";
  aReply.AddHeader("Set-Cookie", cookie);
}
