#include "dispatch/FrameworkPages.h"

#include "controller/ServerControllerBase.h"
#include "design/Designs.h"

#include <gtest/gtest.h>

namespace
{
class TTextsController : public TIWServerControllerBase
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TTextsController>(i, "TTextsController", &TIWServerControllerBase::StaticClassInfo(),
                                      "TextsController");
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

// Loads aProperties into aController; the error text, or empty.
std::string Load(const std::string& aProperties, TIWServerControllerBase& aController)
{
  TDesigns designs;
  designs.Add("TextsController.json",
              R"({"class": "TTextsController", "name": "TextsController", "properties": {)" + aProperties + "}}");
  try
  {
    designs.Load(aController);
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "";
}
} // namespace

TEST(FrameworkPages, DefaultsAreTheFrameworksEnglishTexts)
{
  const TFrameworkPages pages;
  const std::string page = pages.Page(pages.Texts().sessionBusy);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<title>Busy</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"/\">Start again</a>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<link"), std::string::npos) << "no application style sheet named";
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(FrameworkPages, TheControllersDesignSuppliesTheirWords)
{
  TTextsController controller;
  ASSERT_EQ(Load(R"("FrameworkPages.Language": "zh-CN", "FrameworkPages.StartAgain": "返回首页",
                    "FrameworkPages.SessionEnded.Title": "会话已结束",
                    "FrameworkPages.SessionEnded.Message": "请重新开始。",
                    "FrameworkPages.HttpsOnly.Message": "请使用 https:// 地址。")",
                 controller),
            "");
  const TFrameworkPageTexts& texts = controller.FrameworkPages;
  EXPECT_EQ(texts.language, "zh-CN");
  EXPECT_EQ(texts.startAgain, "返回首页");
  EXPECT_EQ(texts.sessionEnded.title, "会话已结束");
  EXPECT_EQ(texts.sessionEnded.message, "请重新开始。");
  EXPECT_EQ(texts.httpsOnly.message, "请使用 https:// 地址。");
  // What the design does not name keeps the framework's text.
  EXPECT_EQ(texts.httpsOnly.title, "HTTPS only");
  EXPECT_EQ(texts.forbidden.title, "Forbidden");

  // A page without its heading, message or link text is a design error.
  for (const char* property : {"FrameworkPages.Forbidden.Title", "FrameworkPages.SessionBusy.Title",
                               "FrameworkPages.Error.Message", "FrameworkPages.StartAgain"})
  {
    SCOPED_TRACE(property);
    TTextsController other;
    const std::string error = Load(std::string("\"") + property + "\": \"\"", other);
    EXPECT_NE(error.find("A framework page text cannot be empty"), std::string::npos) << error;
  }
}
