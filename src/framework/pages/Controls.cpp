#include "pages/Controls.h"

#include "http/Html.h"
#include "http/HttpReply.h"

#include <array>

namespace
{
// Colours a design may name; the first two leave the browser's own colour.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> Colours{{
    {"clNone", ""},
    {"clBtnFace", ""},
    {"clBlack", "#000000"},
    {"clWhite", "#ffffff"},
    {"clRed", "#ff0000"},
    {"clGreen", "#008000"},
    {"clBlue", "#0000ff"},
    {"clNavy", "#000080"},
    {"clGray", "#808080"},
    {"clSilver", "#c0c0c0"},
}};

const std::string& CheckedColour(const std::string& aName)
{
  for (const auto& [colour, css] : Colours)
    if (colour == aName)
      return aName;
  throw EDesignError("names an unknown colour \"" + aName + "\"");
}

std::string_view CssColour(const std::string& aName)
{
  for (const auto& [colour, css] : Colours)
    if (colour == aName)
      return css;
  return {};
}

// The names a design gives TAlign's values, in their order.
constexpr std::array<std::string_view, 6> AlignNames{"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"};

// Points to pixels at 96 pixels per 72 points, rounded.
int PointsToPixels(int aPoints)
{
  return (aPoints * 96 + 36) / 72;
}

void Put(std::string& aOut, int aValue)
{
  aOut += std::to_string(aValue);
}

// Design property setters that go through a control's own setter.
template <class T, class V>
auto IntOf(void (T::*aSetter)(V))
{
  return [aSetter](T& aSelf, const TDesignValue& aValue) { (aSelf.*aSetter)(aValue.AsInt()); };
}
template <class T>
auto BoolOf(void (T::*aSetter)(bool))
{
  return [aSetter](T& aSelf, const TDesignValue& aValue) { (aSelf.*aSetter)(aValue.AsBool()); };
}
template <class T>
auto StringOf(void (T::*aSetter)(std::string))
{
  return [aSetter](T& aSelf, const TDesignValue& aValue) { (aSelf.*aSetter)(aValue.AsString()); };
}
// Settings that only matter to a designer or to features this framework
// leaves out; accepted with the right type and otherwise ignored.
auto IgnoredBool()
{
  return [](TIWControl&, const TDesignValue& aValue) { (void)aValue.AsBool(); };
}
} // namespace

void TIWControl::Submit(std::string_view)
{
}

std::string TIWControl::HtmlId() const
{
  std::string id = Name();
  for (char& c : id)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return id;
}

void TIWControl::AbsoluteStyle(std::string& aOut, bool aWithSize) const
{
  aOut += "position:absolute;left:";
  Put(aOut, mLeft);
  aOut += "px;top:";
  Put(aOut, mTop);
  aOut += "px;";
  if (aWithSize)
  {
    aOut += "width:";
    Put(aOut, mWidth);
    aOut += "px;height:";
    Put(aOut, mHeight);
    aOut += "px;";
  }
  aOut += "font-size:";
  Put(aOut, PointsToPixels(mFontSize));
  aOut += "px;";
  if (const std::string_view colour = CssColour(mFontColor); !colour.empty())
  {
    aOut += "color:";
    aOut += colour;
    aOut += ';';
  }
  for (const std::string& style : mFontStyle)
  {
    if (style == "fsBold") aOut += "font-weight:bold;";
    else if (style == "fsItalic") aOut += "font-style:italic;";
    else if (style == "fsUnderline") aOut += "text-decoration:underline;";
  }
  if (!mVisible)
    aOut += "visibility:hidden;";
}

void TIWControl::TabIndex(std::string& aOut) const
{
  // HTML's tabindex 0 means "document order"; tab orders count from 1 there.
  if (mHasTabOrder && mTabOrder >= 0)
  {
    aOut += " tabindex=\"";
    Put(aOut, mTabOrder + 1);
    aOut += '"';
  }
}

void TIWControl::SetFontColor(std::string aValue)
{
  CheckedColour(aValue);
  Set(mFontColor, std::move(aValue));
}

void TIWControl::SetFontStyle(std::vector<std::string> aValue)
{
  for (const std::string& style : aValue)
    if (style != "fsBold" && style != "fsItalic" && style != "fsUnderline" && style != "fsStrikeOut")
      throw EDesignError("names an unknown font style \"" + style + "\"");
  Set(mFontStyle, std::move(aValue));
}

const TClassInfo& TIWControl::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWControl>(i, "TIWControl", nullptr)
        .Property("Left", IntOf(&TIWControl::SetLeft), &TIWControl::Left)
        .Property("Top", IntOf(&TIWControl::SetTop), &TIWControl::Top)
        .Property("Width", IntOf(&TIWControl::SetWidth), &TIWControl::Width)
        .Property("Height", IntOf(&TIWControl::SetHeight), &TIWControl::Height)
        .Property(
            "Align",
            [](TIWControl& aSelf, const TDesignValue& aValue) {
              aSelf.SetAlign(static_cast<TAlign>(aValue.AsEnum({AlignNames.begin(), AlignNames.end()})));
            },
            [](const TIWControl& aSelf) { return std::string(AlignNames[static_cast<std::size_t>(aSelf.Align())]); })
        .Property("Visible", BoolOf(&TIWControl::SetVisible), &TIWControl::Visible)
        .Property("Enabled", BoolOf(&TIWControl::SetEnabled), &TIWControl::Enabled)
        .Property("Font.Size", IntOf(&TIWControl::SetFontSize), &TIWControl::FontSize)
        .Property("Font.Color", StringOf(&TIWControl::SetFontColor), &TIWControl::FontColor)
        .Property(
            "Font.Style", [](TIWControl& aSelf, const TDesignValue& aValue) { aSelf.SetFontStyle(aValue.AsStrings()); },
            &TIWControl::FontStyle)
        .Property("Css", StringOf(&TIWControl::SetCss), &TIWControl::Css)
        .Property("TabOrder", IntOf(&TIWControl::SetTabOrder), &TIWControl::TabOrder)
        .Property("HasTabOrder", BoolOf(&TIWControl::SetHasTabOrder), &TIWControl::HasTabOrder);
    return i;
  }();
  return info;
}

void TIWText::SetBGColor(std::string aValue)
{
  CheckedColour(aValue);
  Set(mBGColor, std::move(aValue));
}

const TClassInfo& TIWText::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWText>(i, "TIWText", &TIWControl::StaticClassInfo())
        .Creatable()
        .Property(
            "Lines",
            [](TIWText& aSelf, const TDesignValue& aValue) {
              aSelf.mLines.Clear();
              for (std::string& line : aValue.AsStrings())
                aSelf.mLines.Add(std::move(line));
            },
            [](const TIWText& aSelf) {
              std::vector<std::string> lines;
              lines.reserve(aSelf.mLines.Count());
              for (std::size_t n = 0; n < aSelf.mLines.Count(); ++n)
                lines.push_back(aSelf.mLines[n]);
              return lines;
            })
        .Property("RawText", BoolOf(&TIWText::SetRawText), &TIWText::RawText)
        .Property("WantReturns", BoolOf(&TIWText::SetWantReturns), &TIWText::WantReturns)
        .Property("ConvertSpaces", BoolOf(&TIWText::SetConvertSpaces), &TIWText::ConvertSpaces)
        .Property("UseFrame", BoolOf(&TIWText::SetUseFrame), &TIWText::UseFrame)
        // The text does not size itself: its size is always written.
        .Property("RenderSize", IgnoredBool())
        .Property("BGColor", StringOf(&TIWText::SetBGColor), &TIWText::BGColor)
        .Property("StyleRenderOptions.RenderSize", IgnoredBool())
        .Property("StyleRenderOptions.RenderPosition", BoolOf(&TIWText::SetRenderPosition), &TIWText::RenderPosition)
        .Property("StyleRenderOptions.RenderFont", IgnoredBool())
        .Property("StyleRenderOptions.RenderZIndex", IgnoredBool())
        .Property("StyleRenderOptions.RenderVisibility", IgnoredBool())
        .Property("StyleRenderOptions.RenderStatus", IgnoredBool())
        .Property("StyleRenderOptions.RenderAbsolute", IgnoredBool())
        .Property("StyleRenderOptions.RenderPadding", IgnoredBool())
        .Property("StyleRenderOptions.RenderBorder", IgnoredBool());
    return i;
  }();
  return info;
}

void TIWText::Render(std::string& aOut, const TRenderContext& aContext) const
{
  // A docked bar spans the page; its width is the page's, not the design's.
  const bool docked = Align() == TAlign::alTop || Align() == TAlign::alBottom;
  const int width = docked && aContext.formWidth > 0 ? aContext.formWidth : Width();
  aOut += "<div id=\"";
  aOut += HtmlId();
  aOut += '"';
  if (!Css().empty())
  {
    aOut += " class=\"";
    aOut += HtmlEscape(Css());
    aOut += '"';
  }
  // The text does not size itself, so the size is written whatever
  // RenderSize says; the position only when its option asks for it.
  aOut += " style=\"";
  if (mRenderPosition)
  {
    aOut += "position:absolute;left:";
    Put(aOut, Left());
    aOut += "px;top:";
    Put(aOut, Top());
    aOut += "px;";
  }
  aOut += "width: ";
  Put(aOut, width);
  aOut += "px; height: ";
  Put(aOut, Height());
  aOut += "px; ";
  if (const std::string_view colour = CssColour(mBGColor); !colour.empty())
  {
    aOut += "background-color:";
    aOut += colour;
    aOut += ';';
  }
  if (mUseFrame)
    aOut += "border:1px solid;";
  aOut += "\">";
  for (std::size_t n = 0; n < mLines.Count(); ++n)
  {
    if (mRawText)
    {
      aOut += mLines[n];
    }
    else
    {
      std::string text = HtmlEscape(mLines[n]);
      if (mConvertSpaces)
        for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 6))
          text.replace(at, 1, "&nbsp;");
      aOut += text;
    }
    if (mWantReturns)
      aOut += "\r\n";
    else if (n + 1 < mLines.Count())
      aOut += ' ';
  }
  aOut += "</div>";
}

const TClassInfo& TIWLabel::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWLabel>(i, "TIWLabel", &TIWControl::StaticClassInfo())
        .Creatable()
        .Property("Caption", StringOf(&TIWLabel::SetCaption), &TIWLabel::Caption);
    return i;
  }();
  return info;
}

void TIWLabel::Render(std::string& aOut, const TRenderContext&) const
{
  aOut += "<span id=\"";
  aOut += HtmlId();
  aOut += "\" class=\"";
  aOut += Css().empty() ? "iwLabel" : HtmlEscape(Css());
  aOut += "\" style=\"";
  AbsoluteStyle(aOut, false);
  aOut += "\">";
  aOut += HtmlEscape(mCaption);
  aOut += "</span>";
}

const TClassInfo& TIWEdit::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWEdit>(i, "TIWEdit", &TIWControl::StaticClassInfo())
        .Creatable()
        // A password box's text is never kept anywhere but in the page.
        .Property("Text", StringOf(&TIWEdit::SetText),
                  [](const TIWEdit& aSelf) -> std::optional<TStoredValue> {
                    if (aSelf.PasswordPrompt())
                      return std::nullopt;
                    return aSelf.Text();
                  })
        .Property("PasswordPrompt", BoolOf(&TIWEdit::SetPasswordPrompt), &TIWEdit::PasswordPrompt)
        .Property("SubmitOnAsyncEvent", BoolOf(&TIWEdit::SetSubmitOnAsyncEvent), &TIWEdit::SubmitOnAsyncEvent)
        .Property("MaxLength", IntOf(&TIWEdit::SetMaxLength), &TIWEdit::MaxLength);
    return i;
  }();
  return info;
}

void TIWEdit::Render(std::string& aOut, const TRenderContext&) const
{
  aOut += "<input type=\"";
  aOut += mPasswordPrompt ? "password" : "text";
  aOut += "\" id=\"";
  aOut += HtmlId();
  aOut += "\" name=\"";
  aOut += HtmlEscape(Name());
  aOut += "\" value=\"";
  if (!mPasswordPrompt)
    aOut += HtmlEscape(mText);
  aOut += '"';
  if (mPasswordPrompt)
    aOut += " autocomplete=\"off\"";
  if (mMaxLength > 0)
  {
    aOut += " maxlength=\"";
    Put(aOut, mMaxLength);
    aOut += '"';
  }
  TabIndex(aOut);
  if (!Enabled())
    aOut += " disabled";
  aOut += " class=\"";
  aOut += Css().empty() ? "iwEdit" : HtmlEscape(Css());
  aOut += "\" style=\"";
  AbsoluteStyle(aOut, true);
  aOut += "\">";
}

void TIWEdit::Submit(std::string_view aValue)
{
  std::string text(mMaxLength > 0 ? Utf8Prefix(aValue, static_cast<std::size_t>(mMaxLength)) : aValue);
  for (char& c : text)
    if (c == '\r' || c == '\n')
      c = ' ';
  SetText(std::move(text));
}

void TIWButton::SetColor(std::string aValue)
{
  CheckedColour(aValue);
  Set(mColor, std::move(aValue));
}

const TClassInfo& TIWButton::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWButton>(i, "TIWButton", &TIWControl::StaticClassInfo())
        .Creatable()
        .Property("Caption", StringOf(&TIWButton::SetCaption), &TIWButton::Caption)
        .Property("Color", StringOf(&TIWButton::SetColor), &TIWButton::Color);
    return i;
  }();
  return info;
}

void TIWButton::Render(std::string& aOut, const TRenderContext&) const
{
  aOut += "<input type=\"button\" id=\"";
  aOut += HtmlId();
  aOut += "\" name=\"";
  aOut += HtmlEscape(Name());
  aOut += "\" value=\"";
  aOut += HtmlEscape(mCaption);
  aOut += '"';
  TabIndex(aOut);
  if (!Enabled())
    aOut += " disabled";
  aOut += " class=\"";
  aOut += Css().empty() ? "iwButton" : HtmlEscape(Css());
  aOut += "\" style=\"";
  AbsoluteStyle(aOut, true);
  if (const std::string_view colour = CssColour(mColor); !colour.empty())
  {
    aOut += "background-color:";
    aOut += colour;
    aOut += ';';
  }
  aOut += "\">";
}
