#include "pages/Controls.h"

#include <gtest/gtest.h>

namespace
{
template <class T>
std::string Render(const T& aControl, int aFormWidth = 977)
{
  std::string out;
  TRenderContext context;
  context.formWidth = aFormWidth;
  aControl.Render(out, context);
  return out;
}
} // namespace

TEST(Controls, TextWritesItsLinesRawOrEscapedInASizedDiv)
{
  // Docked at the top it takes the page's width; placed freely, its own.
  TIWText text;
  text.SetName("menuBar");
  text.SetCss("menuBar");
  text.SetRawText(true);
  text.SetWantReturns(true);
  text.SetWidth(977);
  text.SetHeight(36);
  text.SetAlign(TAlign::alTop);
  text.Lines().SetText("<ul><li>\"x\"</li></ul>");
  EXPECT_EQ(Render(text, 1200),
            "<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 1200px; height: 36px; \"><ul><li>\"x\"</li></ul>\r\n</div>");

  text.SetRawText(false);
  text.SetAlign(TAlign::alNone);
  EXPECT_EQ(Render(text, 1200), "<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 977px; height: 36px; \">"
                                "&lt;ul&gt;&lt;li&gt;&quot;x&quot;&lt;/li&gt;&lt;/ul&gt;\r\n</div>");
}

TEST(Controls, LabelIsEscapedAndPlacedWithoutSize)
{
  TIWLabel label;
  label.SetName("IWLabel1");
  label.SetLeft(264);
  label.SetTop(248);
  label.SetWidth(110);
  label.SetHeight(60);
  label.SetFontSize(30);
  label.SetCaption("<b>主页</b>");
  EXPECT_EQ(Render(label), "<span id=\"IWLABEL1\" class=\"iwLabel\" style=\"position:absolute;left:264px;top:248px;"
                           "font-size:40px;\">&lt;b&gt;主页&lt;/b&gt;</span>");
}

TEST(Controls, FontSizesInPixels)
{
  const std::pair<int, const char*> cases[] = {{10, "font-size:13px;"}, {12, "font-size:16px;"}, {30, "font-size:40px;"}};
  for (const auto& [points, css] : cases)
  {
    SCOPED_TRACE(points);
    TIWLabel label;
    label.SetName("l");
    label.SetFontSize(points);
    EXPECT_NE(Render(label).find(css), std::string::npos);
  }
}

TEST(Controls, EditIsATextOrPasswordInput)
{
  TIWEdit edit;
  edit.SetName("edtID");
  edit.SetLeft(190);
  edit.SetTop(131);
  edit.SetWidth(121);
  edit.SetHeight(21);
  edit.SetTabOrder(0);
  edit.Submit("a\"b<c>\r\nd");
  EXPECT_EQ(edit.Text(), "a\"b<c>  d");
  const std::string text = Render(edit);
  EXPECT_EQ(text.rfind("<input type=\"text\" id=\"EDTID\" name=\"edtID\" value=\"a&quot;b&lt;c&gt;  d\"", 0), 0u) << text;
  EXPECT_NE(text.find("tabindex=\"1\""), std::string::npos);
  EXPECT_NE(text.find("position:absolute;left:190px;top:131px;width:121px;height:21px;font-size:13px;"), std::string::npos);

  edit.SetPasswordPrompt(true);
  edit.Submit("secret");
  const std::string password = Render(edit);
  EXPECT_EQ(password.rfind("<input type=\"password\"", 0), 0u) << password;
  EXPECT_EQ(password.find("secret"), std::string::npos) << "a password is never written back";
}

TEST(Controls, ButtonIsAnInertButtonWithoutColourForBtnFace)
{
  TIWButton button;
  button.SetName("btnOK");
  button.SetCaption("确定");
  button.SetLeft(190);
  button.SetTop(240);
  button.SetWidth(59);
  button.SetHeight(25);
  button.SetTabOrder(2);
  const std::string html = Render(button);
  EXPECT_EQ(html.rfind("<input type=\"button\" id=\"BTNOK\" name=\"btnOK\" value=\"确定\" tabindex=\"3\"", 0), 0u) << html;
  EXPECT_EQ(html.find("background"), std::string::npos);
  EXPECT_EQ(html.find("onclick"), std::string::npos);
  button.SetColor("clRed");
  EXPECT_NE(Render(button).find("background-color:#ff0000;"), std::string::npos);
}

TEST(Controls, EditKeepsAtMostMaxLengthCharacters)
{
  // Browsers count maxlength in characters: a cut never splits a UTF-8 sequence.
  const std::string chinese400 = [] {
    std::string text;
    for (int i = 0; i < 400; ++i)
      text += "汉";
    return text;
  }();
  struct TRow
  {
    int maxLength;
    std::string sent;
    std::string kept;
  };
  const TRow rows[] = {
    {100, chinese400, chinese400.substr(0, 300)},  // 100 characters of 3 bytes each
    {3, "ab汉字", "ab汉"},
    {3, "a\xF0\x9F\x98\x80" "bc", "a\xF0\x9F\x98\x80" "b"}, // a 4-byte character counts once
    {2, "\xFF\xFEx", "\xFF\xFE"},                  // stray bytes count one each
    {5, "short", "short"},
    {0, chinese400, chinese400},                   // 0: no limit
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.maxLength);
    TIWEdit edit;
    edit.SetMaxLength(row.maxLength);
    edit.Submit(row.sent);
    EXPECT_EQ(edit.Text(), row.kept);
  }
}
