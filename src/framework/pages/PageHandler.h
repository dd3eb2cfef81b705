#pragma once

#include "handlers/ContentBase.h"

class TClassInfo;
class TIWAppForm;

// The handler SetURL registers for a page class. It cannot start a session
// and needs no file: it shows the session's page object of its class,
// creating it on the session's first visit, after taking what the request
// submitted for the page's controls.
class TPageHandler : public TContentBase
{
public:
  explicit TPageHandler(const TClassInfo& aClass);

  bool Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string& aPathname, TIWApplication& aSession,
               const TStrings& aParams) override;

private:
  const TClassInfo& mClass;
};

// The session's page object of aClass (class names compared without regard
// to case), created if the session has none. The first page of each class
// made in the process is what a saved session's pages are compared with
// (NotePageMade).
TIWAppForm& FindOrCreateForm(TIWApplication& aSession, const TClassInfo& aClass);
// The session's active page; a new main page when it has none.
TIWAppForm& ActiveOrMainForm(TIWApplication& aSession);
// Makes aForm the session's active page, takes a POST's values and renders it.
void ShowForm(TIWApplication& aSession, TIWAppForm& aForm, const THttpRequest& aRequest, THttpReply& aReply);
