/*
 * Implements the per-session agent, its class registration and the menu bar that pages show. The
 * constructor leaves each new session required to log in and not yet logged in. BuildMenu builds
 * one HTML string of nested lists: the logo with its About submenu, page links, external links and
 * the logout. The item for the current page is a plain anchor with the class "current" instead of
 * a link. CurrentAgent gets the agent from the Data of the session whose request is running.
 */
#include "AppWebAgent.h"

#include "session/Application.h"

TAgent::TAgent(TComponent* AOwner, TIWApplication* ASession) : TIWUserSessionBase(AOwner, ASession)
{
  InitInheritedComponent();
  FLogined = false;
  FForceLogin = true;
}

const TClassInfo& TAgent::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TAgent>(i, "TAgent", &TIWUserSessionBase::StaticClassInfo(), "Agent");
    return i;
  }();
  return info;
}

namespace
{
// Compares byte by byte and folds only a to z to upper case, so other bytes, including UTF-8, must
// match exactly; strings of different lengths never match.
bool SameAsciiCaseless(std::string_view aLeft, std::string_view aRight)
{
  if (aLeft.size() != aRight.size())
    return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < aLeft.size(); ++i)
    if (upper(aLeft[i]) != upper(aRight[i]))
      return false;
  return true;
}
} // namespace

void TAgent::BuildMenu(TStrings& AStrings, std::string_view ACurrentPage) const
{
  auto MenuItemMarkup = [ACurrentPage](std::string_view APage, std::string_view AText) {
    std::string item;
    // An empty current page marks no item current, so every item stays a link.
    if (!ACurrentPage.empty() && SameAsciiCaseless(APage, ACurrentPage))
    {
      item += "<li><a class=\"current\">";
    }
    else
    {
      item += "<li><a href=\"/page/";
      item += APage;
      item += "\">";
    }
    item += AText;
    item += "</a></li>";
    return item;
  };

  std::string markup;
  markup.reserve(1024);
  markup += "<ul> <li><img src=\"/images/logo.png\" />   <ul>    ";
  markup += MenuItemMarkup("TAbout", "Quorlane");
  markup += "    <li><a>Version ";
  markup += "1.0.0.0";
  markup += ", 201505</a></li>";
  markup += "    <li><a>软件开发：Vendral</a></li>";
  markup += "    <li><a>咨询电话：010-12345678</a></li>";
  markup += "   </ul>";
  markup += "</li>";
  markup += MenuItemMarkup("TMainPage", "主页");
  markup += MenuItemMarkup("TChangePwd", "密码更改");
  markup += "<li><a>相关连接</a>";
  markup += "   <ul>";
  markup += "    <li><a href=\"";
  markup += ForumSiteAddress;
  markup += "\">Quorlane 论坛</a></li>";
  markup += "    <li><a href=\"http://www.example.com\">Example</a></li>";
  markup += "    <li><a href=\"http://www.example.net\">Example Net</a></li>";
  markup += "   </ul>";
  markup += "</li>";
  markup += MenuItemMarkup("TBye", "退出");
  markup += "</ul>";
  AStrings.SetText(markup);
}

TAgent* CurrentAgent()
{
  return static_cast<TAgent*>(TIWApplication::Current()->Data());
}
