#pragma once

#include "core/Object.h"
#include "core/Strings.h"
#include "design/ClassInfo.h"

#include <string>

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// What a control needs to know about the page it is written into.
struct TRenderContext
{
  int formWidth = 0;   // the page's current width in pixels
  int formHeight = 0;
};

// Base of the visible controls: position, size, font and visibility as the
// design gives them. Each control writes itself as one HTML element.
class TIWControl : public TComponent
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The element, escaped where the control's text is data.
  virtual void Render(std::string& aOut, const TRenderContext& aContext) const = 0;
  // Takes the value a form submission sent for this control; most ignore it.
  virtual void Submit(std::string_view aValue);
  // The element's id: the control's name in upper case.
  std::string HtmlId() const;

  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  TAlign Align = TAlign::alNone;
  bool Visible = true;
  bool Enabled = true;
  int FontSize = 10; // points
  std::string FontColor = "clNone";
  std::vector<std::string> FontStyle;
  std::string Css;
  int TabOrder = -1;
  bool HasTabOrder = true;

protected:
  // "position:absolute;left:..px;top:..px;" and the font size in pixels.
  void AbsoluteStyle(std::string& aOut, bool aWithSize) const;
  void TabIndex(std::string& aOut) const;
};

// Multi-line text; the menu bar.
class TIWText : public TIWControl
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;

  TStrings Lines;
  bool RawText = false;
  bool WantReturns = true;
  bool ConvertSpaces = false;
  bool UseFrame = false;
  bool RenderSize = true;
  bool RenderPosition = false; // the style render options: position, font, z-index...
  bool RenderFont = false;
  std::string BGColor = "clNone";
};

// A caption in escaped plain text; sizes itself to the caption.
class TIWLabel : public TIWControl
{
public:
  TIWLabel() { HasTabOrder = false; }
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;

  std::string Caption;
};

// A one-line text input, or a password input when PasswordPrompt is set. A
// password's text is never written back into the page.
class TIWEdit : public TIWControl
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;
  void Submit(std::string_view aValue) override;

  std::string Text;
  bool PasswordPrompt = false;
  bool SubmitOnAsyncEvent = false;
  int MaxLength = 1024;
};

// A push button of HTML type "button": it submits nothing by itself.
class TIWButton : public TIWControl
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;

  std::string Caption;
  std::string Color = "clBtnFace";
};
