#include "pages/PageHandler.h"

#include "core/Strings.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/SecurityPolicy.h"
#include "pages/AppForm.h"
#include "pages/SessionSnapshot.h"
#include "session/Application.h"


#include <stdexcept>

TPageHandler::TPageHandler(const TClassInfo& aClass) : mClass(aClass)
{
  mFileMustExist = false;
}

bool TPageHandler::Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string&, TIWApplication& aSession,
                           const TStrings&)
{
  ShowForm(aSession, FindOrCreateForm(aSession, mClass), aRequest, aReply);
  return true;
}

TIWAppForm& FindOrCreateForm(TIWApplication& aSession, const TClassInfo& aClass)
{
  for (const auto& form : aSession.Forms())
    if (IEquals(form->ClassName(), aClass.name))
      return static_cast<TIWAppForm&>(*form);
  std::unique_ptr<TIWAppForm> form = TIWAppForm::Create(aClass, aSession.Services().designs);
  NotePageMade(*form);
  return static_cast<TIWAppForm&>(*aSession.AddForm(std::move(form)));
}

TIWAppForm& ActiveOrMainForm(TIWApplication& aSession)
{
  if (TComponent* active = aSession.ActiveForm())
    return static_cast<TIWAppForm&>(*active);
  const TClassInfo* main = aSession.Services().pages.mainForm;
  if (!main)
    throw std::runtime_error("No main form is defined.");
  return FindOrCreateForm(aSession, *main);
}

void ShowForm(TIWApplication& aSession, TIWAppForm& aForm, const THttpRequest& aRequest, THttpReply& aReply)
{
  // Only the active page keeps its document, so a session that has seen every
  // page holds one.
  if (TComponent* previous = aSession.ActiveForm(); previous != nullptr && previous != &aForm)
    static_cast<TIWAppForm*>(previous)->DropRenderCache();
  aSession.SetActiveForm(&aForm);
  if (aRequest.Method() == boost::beast::http::verb::post)
    aForm.ApplySubmission(aRequest.Params());
  aReply.ShareBody(aForm.CachedRender(aSession));
  aReply.AddHeader(PolicyHeader, *aForm.KeptPolicy());
}
