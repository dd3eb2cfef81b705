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

struct TLabelRow
{
  const TClassInfo* page;
  int left, top, fontSize;
  const char* caption;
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
    EXPECT_EQ(page->Width(), 977);
    EXPECT_EQ(page->Height(), 591);
    EXPECT_TRUE(page->LockUntilLoaded());
    EXPECT_TRUE(page->LockOnSubmit());
    EXPECT_TRUE(page->Title().empty());
  }
}

TEST_F(AppPages, LabelsStandWhereTheDesignsPutThem)
{
  const TLabelRow rows[] = {
    {&TMainPage::StaticClassInfo(), 264, 248, 30, "主页"},
    {&TAbout::StaticClassInfo(), 264, 248, 30, "contact@quorlane.example"},
    {&TChangePwd::StaticClassInfo(), 264, 248, 30, "密码更改"},
  };
  for (const TLabelRow& row : rows)
  {
    SCOPED_TRACE(row.page->name);
    auto page = TIWAppForm::Create(*row.page, AppServices().designs);
    ASSERT_EQ(page->Controls().size(), 2u) << "the menu bar and the label";
    const auto* label = dynamic_cast<const TIWLabel*>(page->Controls()[1].get());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->Left(), row.left);
    EXPECT_EQ(label->Top(), row.top);
    EXPECT_EQ(label->FontSize(), row.fontSize);
    EXPECT_EQ(label->Caption(), row.caption);
  }
}

TEST_F(AppPages, LoginPageHasItsBoxesAndInertButtons)
{
  auto page = Create<TLogin>();
  auto* login = static_cast<TLogin*>(page.get());
  ASSERT_NE(login->edtID, nullptr);
  ASSERT_NE(login->edtPwd, nullptr);
  EXPECT_FALSE(login->edtID->PasswordPrompt());
  EXPECT_TRUE(login->edtPwd->PasswordPrompt());
  EXPECT_EQ(login->edtID->TabOrder(), 0);
  EXPECT_EQ(login->edtPwd->TabOrder(), 1);
  EXPECT_EQ(login->btnOK->Caption(), "确定");
  EXPECT_EQ(login->btnCancel->Caption(), "取消");
  EXPECT_EQ(login->IWLabel1->Caption(), "用户名：");
  EXPECT_EQ(login->IWLabel2->Caption(), "密码：");

  const std::string html = page->Render(mSession);
  EXPECT_NE(html.find("<input type=\"password\" id=\"EDTPWD\" name=\"edtPwd\""), std::string::npos);
  EXPECT_NE(html.find("<input type=\"text\" id=\"EDTID\" name=\"edtID\""), std::string::npos);
  EXPECT_NE(html.find("<input type=\"button\" id=\"BTNOK\" name=\"btnOK\" value=\"确定\" tabindex=\"3\""), std::string::npos);
  EXPECT_NE(html.find("<input type=\"button\" id=\"BTNCANCEL\" name=\"btnCancel\" value=\"取消\" tabindex=\"4\""),
            std::string::npos);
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
  const std::string first = page->CachedRender(mSession);
  EXPECT_EQ(first, page->Render(mSession));

  page->ApplySubmission({{"edtID", "neo"}});
  EXPECT_NE(page->CachedRender(mSession).find("name=\"edtID\" value=\"neo\""), std::string::npos);

  mSession.SetBrowserSize(1300, 700);
  EXPECT_NE(page->CachedRender(mSession).find("width: 1300px; height: 36px; "), std::string::npos);
  EXPECT_EQ(page->CachedRender(mSession), page->Render(mSession));
}
