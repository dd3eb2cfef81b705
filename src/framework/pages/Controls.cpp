#include "pages/Controls.h"

#include "dispatch/HttpReply.h"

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

std::string ColourSetting(const TDesignValue& aValue)
{
  const std::string name = aValue.AsString();
  for (const auto& [colour, css] : Colours)
    if (colour == name)
      return name;
  throw EDesignError("names an unknown colour \"" + name + "\"");
}

std::string_view CssColour(const std::string& aName)
{
  for (const auto& [colour, css] : Colours)
    if (colour == aName)
      return css;
  return {};
}

// Points to pixels at 96 pixels per 72 points, rounded.
int PointsToPixels(int aPoints)
{
  return (aPoints * 96 + 36) / 72;
}

void Put(std::string& aOut, int aValue)
{
  aOut += std::to_string(aValue);
}

template <class T>
auto IntOf(int T::*aMember)
{
  return [aMember](T& aSelf, const TDesignValue& aValue) { aSelf.*aMember = aValue.AsInt(); };
}
template <class T>
auto BoolOf(bool T::*aMember)
{
  return [aMember](T& aSelf, const TDesignValue& aValue) { aSelf.*aMember = aValue.AsBool(); };
}
template <class T>
auto StringOf(std::string T::*aMember)
{
  return [aMember](T& aSelf, const TDesignValue& aValue) { aSelf.*aMember = aValue.AsString(); };
}
template <class T>
auto ColourOf(std::string T::*aMember)
{
  return [aMember](T& aSelf, const TDesignValue& aValue) { aSelf.*aMember = ColourSetting(aValue); };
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
  Put(aOut, Left);
  aOut += "px;top:";
  Put(aOut, Top);
  aOut += "px;";
  if (aWithSize)
  {
    aOut += "width:";
    Put(aOut, Width);
    aOut += "px;height:";
    Put(aOut, Height);
    aOut += "px;";
  }
  aOut += "font-size:";
  Put(aOut, PointsToPixels(FontSize));
  aOut += "px;";
  if (const std::string_view colour = CssColour(FontColor); !colour.empty())
  {
    aOut += "color:";
    aOut += colour;
    aOut += ';';
  }
  for (const std::string& style : FontStyle)
  {
    if (style == "fsBold") aOut += "font-weight:bold;";
    else if (style == "fsItalic") aOut += "font-style:italic;";
    else if (style == "fsUnderline") aOut += "text-decoration:underline;";
  }
  if (!Visible)
    aOut += "visibility:hidden;";
}

void TIWControl::TabIndex(std::string& aOut) const
{
  // HTML's tabindex 0 means "document order"; tab orders count from 1 there.
  if (HasTabOrder && TabOrder >= 0)
  {
    aOut += " tabindex=\"";
    Put(aOut, TabOrder + 1);
    aOut += '"';
  }
}

const TClassInfo& TIWControl::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWControl>(i, "TIWControl", nullptr)
        .Property("Left", IntOf(&TIWControl::Left))
        .Property("Top", IntOf(&TIWControl::Top))
        .Property("Width", IntOf(&TIWControl::Width))
        .Property("Height", IntOf(&TIWControl::Height))
        .Property("Align",
                  [](TIWControl& aSelf, const TDesignValue& aValue) {
                    aSelf.Align = static_cast<TAlign>(
                        aValue.AsEnum({"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"}));
                  })
        .Property("Visible", BoolOf(&TIWControl::Visible))
        .Property("Enabled", BoolOf(&TIWControl::Enabled))
        .Property("Font.Size", IntOf(&TIWControl::FontSize))
        .Property("Font.Color", ColourOf(&TIWControl::FontColor))
        .Property("Font.Style",
                  [](TIWControl& aSelf, const TDesignValue& aValue) {
                    std::vector<std::string> styles = aValue.AsStrings();
                    for (const std::string& style : styles)
                      if (style != "fsBold" && style != "fsItalic" && style != "fsUnderline" && style != "fsStrikeOut")
                        throw EDesignError("names an unknown font style \"" + style + "\"");
                    aSelf.FontStyle = std::move(styles);
                  })
        .Property("Css", StringOf(&TIWControl::Css))
        .Property("TabOrder", IntOf(&TIWControl::TabOrder))
        .Property("HasTabOrder", BoolOf(&TIWControl::HasTabOrder));
    return i;
  }();
  return info;
}

const TClassInfo& TIWText::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWText>(i, "TIWText", &TIWControl::StaticClassInfo())
        .Creatable()
        .Property("Lines",
                  [](TIWText& aSelf, const TDesignValue& aValue) {
                    aSelf.Lines.Clear();
                    for (std::string& line : aValue.AsStrings())
                      aSelf.Lines.Add(std::move(line));
                  })
        .Property("RawText", BoolOf(&TIWText::RawText))
        .Property("WantReturns", BoolOf(&TIWText::WantReturns))
        .Property("ConvertSpaces", BoolOf(&TIWText::ConvertSpaces))
        .Property("UseFrame", BoolOf(&TIWText::UseFrame))
        .Property("RenderSize", BoolOf(&TIWText::RenderSize))
        .Property("BGColor", ColourOf(&TIWText::BGColor))
        .Property("StyleRenderOptions.RenderSize", IgnoredBool())
        .Property("StyleRenderOptions.RenderPosition", BoolOf(&TIWText::RenderPosition))
        .Property("StyleRenderOptions.RenderFont", BoolOf(&TIWText::RenderFont))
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
  const int width = (Align == TAlign::alTop || Align == TAlign::alBottom) && aContext.formWidth > 0 ? aContext.formWidth
                                                                                                  : Width;
  aOut += "<div id=\"";
  aOut += HtmlId();
  aOut += '"';
  if (!Css.empty())
  {
    aOut += " class=\"";
    aOut += HtmlEscape(Css);
    aOut += '"';
  }
  // The text does not size itself, so the size is written whatever
  // RenderSize says; position and font only when their options ask for it.
  aOut += " style=\"";
  if (RenderPosition)
  {
    aOut += "position:absolute;left:";
    Put(aOut, Left);
    aOut += "px;top:";
    Put(aOut, Top);
    aOut += "px;";
  }
  aOut += "width: ";
  Put(aOut, width);
  aOut += "px; height: ";
  Put(aOut, Height);
  aOut += "px; ";
  if (const std::string_view colour = CssColour(BGColor); !colour.empty())
  {
    aOut += "background-color:";
    aOut += colour;
    aOut += ';';
  }
  if (UseFrame)
    aOut += "border:1px solid;";
  aOut += "\">";
  for (std::size_t n = 0; n < Lines.Count(); ++n)
  {
    if (RawText)
    {
      aOut += Lines[n];
    }
    else
    {
      std::string text = HtmlEscape(Lines[n]);
      if (ConvertSpaces)
        for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 6))
          text.replace(at, 1, "&nbsp;");
      aOut += text;
    }
    if (WantReturns)
      aOut += "\r\n";
    else if (n + 1 < Lines.Count())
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
        .Property("Caption", StringOf(&TIWLabel::Caption));
    return i;
  }();
  return info;
}

void TIWLabel::Render(std::string& aOut, const TRenderContext&) const
{
  aOut += "<span id=\"";
  aOut += HtmlId();
  aOut += "\" class=\"";
  aOut += Css.empty() ? "iwLabel" : HtmlEscape(Css);
  aOut += "\" style=\"";
  AbsoluteStyle(aOut, false);
  aOut += "\">";
  aOut += HtmlEscape(Caption);
  aOut += "</span>";
}

const TClassInfo& TIWEdit::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWEdit>(i, "TIWEdit", &TIWControl::StaticClassInfo())
        .Creatable()
        .Property("Text", StringOf(&TIWEdit::Text))
        .Property("PasswordPrompt", BoolOf(&TIWEdit::PasswordPrompt))
        .Property("SubmitOnAsyncEvent", BoolOf(&TIWEdit::SubmitOnAsyncEvent))
        .Property("MaxLength", IntOf(&TIWEdit::MaxLength));
    return i;
  }();
  return info;
}

void TIWEdit::Render(std::string& aOut, const TRenderContext&) const
{
  aOut += "<input type=\"";
  aOut += PasswordPrompt ? "password" : "text";
  aOut += "\" id=\"";
  aOut += HtmlId();
  aOut += "\" name=\"";
  aOut += HtmlEscape(Name());
  aOut += "\" value=\"";
  if (!PasswordPrompt)
    aOut += HtmlEscape(Text);
  aOut += '"';
  if (PasswordPrompt)
    aOut += " autocomplete=\"off\"";
  if (MaxLength > 0)
  {
    aOut += " maxlength=\"";
    Put(aOut, MaxLength);
    aOut += '"';
  }
  TabIndex(aOut);
  if (!Enabled)
    aOut += " disabled";
  aOut += " class=\"";
  aOut += Css.empty() ? "iwEdit" : HtmlEscape(Css);
  aOut += "\" style=\"";
  AbsoluteStyle(aOut, true);
  aOut += "\">";
}

void TIWEdit::Submit(std::string_view aValue)
{
  // Keep what the browser could have sent: one line, at most MaxLength bytes.
  std::string text(aValue.substr(0, MaxLength > 0 ? static_cast<std::size_t>(MaxLength) : aValue.size()));
  for (char& c : text)
    if (c == '\r' || c == '\n')
      c = ' ';
  Text = std::move(text);
}

const TClassInfo& TIWButton::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWButton>(i, "TIWButton", &TIWControl::StaticClassInfo())
        .Creatable()
        .Property("Caption", StringOf(&TIWButton::Caption))
        .Property("Color", ColourOf(&TIWButton::Color));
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
  aOut += HtmlEscape(Caption);
  aOut += '"';
  TabIndex(aOut);
  if (!Enabled)
    aOut += " disabled";
  aOut += " class=\"";
  aOut += Css.empty() ? "iwButton" : HtmlEscape(Css);
  aOut += "\" style=\"";
  AbsoluteStyle(aOut, true);
  if (const std::string_view colour = CssColour(Color); !colour.empty())
  {
    aOut += "background-color:";
    aOut += colour;
    aOut += ';';
  }
  aOut += "\">";
}
