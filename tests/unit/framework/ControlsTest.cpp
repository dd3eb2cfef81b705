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

TEST(Controls, TextWritesRawLinesInASizedDiv)
{
  TIWText text;
  text.SetName("menuBar");
  text.Css = "menuBar";
  text.RawText = true;
  text.WantReturns = true;
  text.Width = 977;
  text.Height = 36;
  text.Align = TAlign::alTop;
  text.Lines.SetText("<ul><li>\"x\"</li></ul>");
  EXPECT_EQ(Render(text, 1200),
            "<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 1200px; height: 36px; \"><ul><li>\"x\"</li></ul>\r\n</div>");

  text.RawText = false;
  text.Align = TAlign::alNone;
  EXPECT_EQ(Render(text, 1200), "<div id=\"MENUBAR\" class=\"menuBar\" style=\"width: 977px; height: 36px; \">"
                                "&lt;ul&gt;&lt;li&gt;&quot;x&quot;&lt;/li&gt;&lt;/ul&gt;\r\n</div>");
}

TEST(Controls, LabelIsEscapedAndPlacedWithoutSize)
{
  TIWLabel label;
  label.SetName("IWLabel1");
  label.Left = 264;
  label.Top = 248;
  label.Width = 110;
  label.Height = 60;
  label.FontSize = 30;
  label.Caption = "<b>主页</b>";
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
    label.FontSize = points;
    EXPECT_NE(Render(label).find(css), std::string::npos);
  }
}

TEST(Controls, EditIsATextOrPasswordInput)
{
  TIWEdit edit;
  edit.SetName("edtID");
  edit.Left = 190;
  edit.Top = 131;
  edit.Width = 121;
  edit.Height = 21;
  edit.TabOrder = 0;
  edit.Submit("a\"b<c>\r\nd");
  EXPECT_EQ(edit.Text, "a\"b<c>  d");
  const std::string text = Render(edit);
  EXPECT_EQ(text.rfind("<input type=\"text\" id=\"EDTID\" name=\"edtID\" value=\"a&quot;b&lt;c&gt;  d\"", 0), 0u) << text;
  EXPECT_NE(text.find("tabindex=\"1\""), std::string::npos);
  EXPECT_NE(text.find("position:absolute;left:190px;top:131px;width:121px;height:21px;font-size:13px;"), std::string::npos);

  edit.PasswordPrompt = true;
  edit.Submit("secret");
  const std::string password = Render(edit);
  EXPECT_EQ(password.rfind("<input type=\"password\"", 0), 0u) << password;
  EXPECT_EQ(password.find("secret"), std::string::npos) << "a password is never written back";
}

TEST(Controls, ButtonIsAnInertButtonWithoutColourForBtnFace)
{
  TIWButton button;
  button.SetName("btnOK");
  button.Caption = "确定";
  button.Left = 190;
  button.Top = 240;
  button.Width = 59;
  button.Height = 25;
  button.TabOrder = 2;
  const std::string html = Render(button);
  EXPECT_EQ(html.rfind("<input type=\"button\" id=\"BTNOK\" name=\"btnOK\" value=\"确定\" tabindex=\"3\"", 0), 0u) << html;
  EXPECT_EQ(html.find("background"), std::string::npos);
  EXPECT_EQ(html.find("onclick"), std::string::npos);
  button.Color = "clRed";
  EXPECT_NE(Render(button).find("background-color:#ff0000;"), std::string::npos);
}
