#pragma once

#include "core/Strings.h"
#include "session/UserSessionBase.h"

#include <string>
#include <string_view>

class TIWApplication;

// The discussion forum: the menu's first external site, and the site the
// logout sends the browser to.
inline constexpr std::string_view ForumSiteAddress = "http://bbs.example.org";

// The per-session object, held in the session's Data. Every session must log
// in and none ever has: nothing writes the flags after construction.
class TAgent : public TIWUserSessionBase
{
public:
  TAgent(TComponent* AOwner, TIWApplication* ASession);

  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  bool ForceLogin() const { return FForceLogin; }
  bool Logined() const { return FLogined; }

  // Replaces the whole of AStrings with one line: the menu bar's markup, the
  // item of ACurrentPage (a page class name, ASCII letters compared without
  // case) marked current. Reads nothing of the agent.
  void BuildMenu(TStrings& AStrings, std::string_view ACurrentPage) const;

private:
  bool FForceLogin;
  bool FLogined;
};

// The agent of the session whose request the calling thread serves. Valid
// only inside a request of a live session; it checks nothing.
TAgent* CurrentAgent();
