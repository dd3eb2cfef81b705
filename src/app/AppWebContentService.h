#pragma once

#include "handlers/ContentBase.h"

// Base of the application's content handlers: they answer whether or not a
// file exists at the mapped path.
class TCustomContent : public TContentBase
{
public:
  TCustomContent();
};

// Unregistered addresses under "/page/": the logout (an address containing
// "TBye"), else the login page for a session that must log in, else the
// not-found page.
class TContentPageMove : public TCustomContent
{
public:
  bool Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string& aPathname, TIWApplication& aSession,
               const TStrings& aParams) override;
};

// Unregistered top-level addresses: the not-found page; ends the session.
class TContentPage404 : public TCustomContent
{
public:
  bool Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string& aPathname, TIWApplication& aSession,
               const TStrings& aParams) override;
};

// The three documents these handlers answer with, sent exactly as they are;
// each reply's Content-Security-Policy allows their scripts by hash.
std::string LoginRedirectDocument();
std::string LogoutDocument();
std::string NotFoundDocument();

// Module initialiser: registers both handlers.
void AppWebContentServiceInitialization();
