#include "AppTestServices.h"
#include "AppWebAgent.h"
#include "AppWebContentService.h"
#include "ServerController.h"

#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "design/Designs.h"
#include "session/Application.h"

#include <gtest/gtest.h>

namespace http = boost::beast::http;

namespace
{
struct TOutcome
{
  std::string body;
  bool terminated;
};

// Runs a handler the way the framework does: a live session, current, with its agent.
TOutcome RunHandler(TContentBase& aHandler, const std::string& aRequestPath, const std::string& aPathname)
{
  TIWApplication session(NewSessionKey(), 0, 60'000, AppServices());
  session.SetData(std::make_unique<TAgent>(nullptr, &session));
  TCurrentSessionGuard current(&session);
  THttpRequest request(THttpRequest::TMessage{http::verb::get, aRequestPath, 11});
  request.MutablePath() = aRequestPath;
  request.MutableMappedPath() = aRequestPath.substr(1);
  THttpReply reply;
  EXPECT_TRUE(aHandler.Execute(request, reply, aPathname, session, TStrings()));
  EXPECT_EQ(reply.Status(), 200);
  return {std::string(reply.Body()), session.Terminated()};
}
} // namespace

TEST(ContentPageMove, LogsOutOnTByeAndSendsOthersToLogin)
{
  TContentPageMove handler;
  struct Case
  {
    const char* path;
    const char* webRoot;
    bool logout;
  };
  const Case cases[] = {
    {"/page/TBye", "/srv/wwwroot", true},
    {"/page/TByeNow", "/srv/wwwroot", true},
    {"/page/x/TBye", "/srv/wwwroot", true},
    {"/page/tbye", "/srv/wwwroot", false},   // the search is case-sensitive
    {"/page/Nothing", "/srv/wwwroot", false},
    {"/page/", "/srv/wwwroot", false},
    {"/page/a/b", "/srv/wwwroot", false},
    {"/page/Nothing", "/opt/TBye/wwwroot", false}, // only the browser's part of the path counts
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string(c.webRoot) + c.path);
    const TOutcome outcome = RunHandler(handler, c.path, std::string(c.webRoot) + c.path);
    EXPECT_EQ(outcome.terminated, c.logout);
    EXPECT_EQ(outcome.body, c.logout ? LogoutDocument() : LoginRedirectDocument());
  }
}

TEST(ContentPage404, EndsTheSessionWithTheNotFoundDocument)
{
  TContentPage404 handler;
  const TOutcome outcome = RunHandler(handler, "/x", "/srv/wwwroot/x");
  EXPECT_TRUE(outcome.terminated);
  EXPECT_EQ(outcome.body, NotFoundDocument());
}

// The application supplies every text of the framework's own pages, in its
// own language.
TEST(ApplicationDesign, SuppliesTheFrameworkPagesTextsInItsLanguage)
{
  TIWServerController controller;
  AppServices().designs.Load(controller);
  const TFrameworkPageTexts defaults;
  const TFrameworkPageTexts& texts = controller.FrameworkPages;
  EXPECT_EQ(texts.language, "zh-CN");
  EXPECT_NE(texts.startAgain, defaults.startAgain);
  const std::pair<const TFrameworkText*, const TFrameworkText*> pages[] = {
    {&texts.error, &defaults.error},
    {&texts.sessionEnded, &defaults.sessionEnded},
    {&texts.sessionLimit, &defaults.sessionLimit},
    {&texts.sessionBusy, &defaults.sessionBusy},
    {&texts.httpsOnly, &defaults.httpsOnly},
    {&texts.forbidden, &defaults.forbidden},
  };
  for (const auto& [text, english] : pages)
  {
    SCOPED_TRACE(english->title);
    EXPECT_NE(text->title, english->title);
    EXPECT_NE(text->message, english->message);
  }
}
