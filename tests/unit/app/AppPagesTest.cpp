#include "AppWebAbout.h"
#include "AppWebAgent.h"
#include "AppWebChangePwd.h"
#include "AppWebLogin.h"
#include "AppWebMain.h"
#include "AppTestServices.h"

#include "pages/Controls.h"
#include "session/Application.h"

#include <gtest/gtest.h>

namespace
{
class AppPages : public ::testing::Test
{
protected:
  AppPages() : mSession(NewSessionKey(), 0, 60'000, AppServices()), mCurrent(&mSession)
  {
    mSession.SetData(std::make_unique<TAgent>(nullptr, &mSession));
  }

  template <class T>
  std::unique_ptr<TIWAppForm> Create()
  {
    return TIWAppForm::Create(T::StaticClassInfo(), AppServices().designs);
  }

  TIWApplication mSession;
  TCurrentSessionGuard mCurrent;
};
} // namespace

TEST_F(AppPages, EachPageBuildsItsMenuForItsOwnClass)
{
  const std::pair<const TClassInfo*, const char*> cases[] = {
    {&TMainPage::StaticClassInfo(), "<li><a class=\"current\">主页</a></li>"},
    {&TAbout::StaticClassInfo(), "<li><a class=\"current\">Quorlane</a></li>"},
    {&TChangePwd::StaticClassInfo(), "<li><a class=\"current\">密码更改</a></li>"},
    {&TLogin::StaticClassInfo(), nullptr},
  };
  for (const auto& [cls, current] : cases)
  {
    SCOPED_TRACE(cls->name);
    auto page = TIWAppForm::Create(*cls, AppServices().designs);
    auto* menuForm = static_cast<TMenuForm*>(page.get());
    ASSERT_NE(menuForm->menuBar, nullptr);
    ASSERT_EQ(menuForm->menuBar->Lines().Count(), 1u);
    const std::string& menu = menuForm->menuBar->Lines()[0];
    EXPECT_NE(menu, "menuBar") << "the placeholder is replaced";
    if (current)
      EXPECT_NE(menu.find(current), std::string::npos);
    else
      EXPECT_EQ(menu.find("class=\"current\""), std::string::npos);
  }
}

TEST_F(AppPages, LoginPageAsksForNameAndPasswordInTabOrder)
{
  const std::string html = Create<TLogin>()->Render(mSession);
  EXPECT_NE(html.find(">用户名：</span>"), std::string::npos);
  EXPECT_NE(html.find(">密码：</span>"), std::string::npos);

  // The inputs in the order the Tab key visits them; the buttons do nothing.
  const std::pair<const char*, const char*> inputs[] = {
    {"EDTID", "<input type=\"text\" id=\"EDTID\" name=\"edtID\" value=\"\""},
    {"EDTPWD", "<input type=\"password\" id=\"EDTPWD\" name=\"edtPwd\" value=\"\""},
    {"BTNOK", "<input type=\"button\" id=\"BTNOK\" name=\"btnOK\" value=\"确定\""},
    {"BTNCANCEL", "<input type=\"button\" id=\"BTNCANCEL\" name=\"btnCancel\" value=\"取消\""},
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i)
  {
    const auto& [id, start] = inputs[i];
    SCOPED_TRACE(id);
    const std::size_t at = html.find(start);
    ASSERT_NE(at, std::string::npos) << html;
    const std::string element = html.substr(at, html.find('>', at) - at);
    EXPECT_NE(element.find(" tabindex=\"" + std::to_string(i + 1) + "\""), std::string::npos) << element;
  }
  EXPECT_EQ(html.find("onclick"), std::string::npos);
}

TEST_F(AppPages, PageDocumentHasTheFrameworksShape)
{
  mSession.SetBrowserSize(1200, 800);
  auto page = Create<TChangePwd>();
  const std::string html = page->Render(mSession);
  const char* parts[] = {
    "<!DOCTYPE HTML>\n",
    "<title></title>",
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/app.css\">",
    "var GOnResizetimeout=1000;",
    "IW.start({lockOnSubmit:true,align:[['MENUBAR','alTop']]})",
    "<div id=\"IW_LOCK\"></div>",
    "<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 1200px; height: 36px; \"><ul> <li>",
    "</ul>\r\n</div>",
    "action=\"/page/TChangePwd\"",
  };
  for (const char* part : parts)
  {
    SCOPED_TRACE(part);
    EXPECT_NE(html.find(part), std::string::npos);
  }
  EXPECT_EQ(html.find("<input"), std::string::npos) << "the change-password page has no inputs";
  EXPECT_EQ(html.find("MSThemeCompatible"), std::string::npos);
  EXPECT_LT(html.find("id=\"MENUBAR\""), html.find("id=\"IWLABEL1\"")) << "the bar comes first, in the flow";
}

TEST_F(AppPages, AlertIsEscapedForTheScript)
{
  auto page = Create<TMainPage>();
  const std::string html = page->Render(mSession, "bad \"quote\"</script><b>\n");
  EXPECT_NE(html.find("IW.alert(\"bad \\\"quote\\\"\\u003C/script\\u003E\\u003Cb\\u003E\\n\")"), std::string::npos);
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
}

TEST_F(AppPages, KeptDocumentFollowsSubmissionsAndTheWindowSize)
{
  auto page = Create<TLogin>();
  const std::string first = (*page->CachedRender(mSession));
  EXPECT_EQ(first, page->Render(mSession));

  page->ApplySubmission({{"edtID", "neo"}});
  EXPECT_NE((*page->CachedRender(mSession)).find("name=\"edtID\" value=\"neo\""), std::string::npos);

  mSession.SetBrowserSize(1300, 700);
  EXPECT_NE((*page->CachedRender(mSession)).find("width: 1300px; height: 36px; "), std::string::npos);
  EXPECT_EQ((*page->CachedRender(mSession)), page->Render(mSession));
}
