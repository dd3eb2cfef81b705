#include "AppWebContentService.h"

#include "AppWebAgent.h"
#include "http/FixedDocument.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "handlers/Handlers.h"
#include "session/Application.h"
#include "session/SessionServices.h"

namespace
{
std::string RedirectDocument(std::string_view aTarget)
{
  std::string document = "<html><head><script>window.location.replace(\"";
  document += aTarget;
  document += "\");</script></head><body></body></html>";
  return document;
}
} // namespace

std::string LoginRedirectDocument()
{
  return RedirectDocument("/page/TLogin");
}

std::string LogoutDocument()
{
  return RedirectDocument(std::string(ForumSiteAddress) + "/topic.asp?topicid=478609");
}

std::string NotFoundDocument()
{
  return "<html><head><title>页面不存在</title></head><body><img src=\"/images/404.jpg\" /></body></html>";
}

namespace
{
// Each document is made once and sent as it is, with the hashes of its
// scripts in the reply's security policy.
const TFixedDocument& FixedLoginRedirect()
{
  static const TFixedDocument document(LoginRedirectDocument());
  return document;
}

const TFixedDocument& FixedLogout()
{
  static const TFixedDocument document(LogoutDocument());
  return document;
}

const TFixedDocument& FixedNotFound()
{
  static const TFixedDocument document(NotFoundDocument());
  return document;
}
} // namespace

TCustomContent::TCustomContent()
{
  mFileMustExist = false;
}

bool TContentPageMove::Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string&,
                               TIWApplication& aSession, const TStrings&)
{
  // Only the part of the mapped path that came from the browser counts: the
  // web-root folder's own path is the server's and must not log anyone out.
  if (aRequest.MappedPath().find("TBye") != std::string::npos)
  {
    aSession.Terminate();
    FixedLogout().WriteTo(aReply, aSession.Services().contentSecurityPolicy);
    return true;
  }
  const TAgent* agent = CurrentAgent();
  if (agent->ForceLogin() && !agent->Logined())
  {
    FixedLoginRedirect().WriteTo(aReply, aSession.Services().contentSecurityPolicy);
    return true;
  }
  aSession.Terminate(TSessionEnd::NotFound);
  FixedNotFound().WriteTo(aReply, aSession.Services().contentSecurityPolicy);
  return true;
}

bool TContentPage404::Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication& aSession,
                              const TStrings&)
{
  aSession.Terminate(TSessionEnd::NotFound);
  FixedNotFound().WriteTo(aReply, aSession.Services().contentSecurityPolicy);
  return true;
}

void AppWebContentServiceInitialization()
{
  THandlers::Add("/page/", "", std::make_unique<TContentPageMove>());
  THandlers::Add("/", "", std::make_unique<TContentPage404>());
}
