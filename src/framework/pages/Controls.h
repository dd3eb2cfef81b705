#pragma once

#include "core/ClassInfo.h"
#include "core/Object.h"
#include "core/Strings.h"

#include <string>
#include <vector>

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// What a control needs to know about the page it is written into.
struct TRenderContext
{
  int formWidth = 0;   // the page's current width in pixels
  int formHeight = 0;
};

// Stores aValue in aField; true when that changed it.
template <class T>
bool Replace(T& aField, T aValue)
{
  if (aField == aValue)
    return false;
  aField = std::move(aValue);
  return true;
}

// Told when something it shows has changed; a page keeps its rendered
// document until then.
class TChangeObserver
{
public:
  virtual void Changed() = 0;

protected:
  ~TChangeObserver() = default;
};

// Base of the visible controls: position, size, font and visibility as the
// design gives them. Each control writes itself as one HTML element.
//
// Every setter that alters what the control shows tells the page that holds
// it, so that the page's kept document can never be stale: there is no way
// to change a control without going through one.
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

  // The page that shows the control; set when the page adopts it.
  void SetObserver(TChangeObserver* aObserver) { mObserver = aObserver; }

  int Left() const { return mLeft; }
  int Top() const { return mTop; }
  int Width() const { return mWidth; }
  int Height() const { return mHeight; }
  TAlign Align() const { return mAlign; }
  bool Visible() const { return mVisible; }
  bool Enabled() const { return mEnabled; }
  int FontSize() const { return mFontSize; } // points
  const std::string& FontColor() const { return mFontColor; }
  const std::vector<std::string>& FontStyle() const { return mFontStyle; }
  const std::string& Css() const { return mCss; }
  int TabOrder() const { return mTabOrder; }
  bool HasTabOrder() const { return mHasTabOrder; }

  void SetLeft(int aValue) { Set(mLeft, aValue); }
  void SetTop(int aValue) { Set(mTop, aValue); }
  void SetWidth(int aValue) { Set(mWidth, aValue); }
  void SetHeight(int aValue) { Set(mHeight, aValue); }
  void SetAlign(TAlign aValue) { Set(mAlign, aValue); }
  void SetVisible(bool aValue) { Set(mVisible, aValue); }
  void SetEnabled(bool aValue) { Set(mEnabled, aValue); }
  void SetFontSize(int aValue) { Set(mFontSize, aValue); }
  // A colour name ("clRed"); throws EDesignError for an unknown one.
  void SetFontColor(std::string aValue);
  // Style names ("fsBold"); throws EDesignError for an unknown one.
  void SetFontStyle(std::vector<std::string> aValue);
  void SetCss(std::string aValue) { Set(mCss, std::move(aValue)); }
  void SetTabOrder(int aValue) { Set(mTabOrder, aValue); }
  void SetHasTabOrder(bool aValue) { Set(mHasTabOrder, aValue); }

protected:
  // Stores a new value and, when it differs, tells the page.
  template <class T>
  void Set(T& aField, T aValue)
  {
    if (Replace(aField, std::move(aValue)))
      Changed();
  }
  void Changed()
  {
    if (mObserver)
      mObserver->Changed();
  }

  // "position:absolute;left:..px;top:..px;" and the font size in pixels.
  void AbsoluteStyle(std::string& aOut, bool aWithSize) const;
  void TabIndex(std::string& aOut) const;

private:
  TChangeObserver* mObserver = nullptr;
  int mLeft = 0;
  int mTop = 0;
  int mWidth = 0;
  int mHeight = 0;
  TAlign mAlign = TAlign::alNone;
  bool mVisible = true;
  bool mEnabled = true;
  bool mHasTabOrder = true;
  int mFontSize = 10;
  int mTabOrder = -1;
  std::string mFontColor = "clNone";
  std::vector<std::string> mFontStyle;
  std::string mCss;
};

// Multi-line text; the menu bar.
class TIWText : public TIWControl
{
public:
  TIWText() : mLines(*this) {}
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;

  // The text's lines. Every change to the list marks the page changed.
  TStrings& Lines() { return mLines; }
  const TStrings& Lines() const { return mLines; }

  bool RawText() const { return mRawText; }
  bool WantReturns() const { return mWantReturns; }
  bool ConvertSpaces() const { return mConvertSpaces; }
  bool UseFrame() const { return mUseFrame; }
  bool RenderPosition() const { return mRenderPosition; }
  const std::string& BGColor() const { return mBGColor; }

  void SetRawText(bool aValue) { Set(mRawText, aValue); }
  void SetWantReturns(bool aValue) { Set(mWantReturns, aValue); }
  void SetConvertSpaces(bool aValue) { Set(mConvertSpaces, aValue); }
  void SetUseFrame(bool aValue) { Set(mUseFrame, aValue); }
  // Position written into the element's style (a style render option).
  void SetRenderPosition(bool aValue) { Set(mRenderPosition, aValue); }
  void SetBGColor(std::string aValue);

private:
  class TLines : public TStrings
  {
  public:
    explicit TLines(TIWText& aText) : mText(aText) {}

  private:
    void Changed() override { mText.Changed(); }
    TIWText& mText;
  };

  TLines mLines;
  bool mRawText = false;
  bool mWantReturns = true;
  bool mConvertSpaces = false;
  bool mUseFrame = false;
  bool mRenderPosition = false;
  std::string mBGColor = "clNone";
};

// A caption in escaped plain text; sizes itself to the caption.
class TIWLabel : public TIWControl
{
public:
  TIWLabel() { SetHasTabOrder(false); }
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;

  const std::string& Caption() const { return mCaption; }
  void SetCaption(std::string aValue) { Set(mCaption, std::move(aValue)); }

private:
  std::string mCaption;
};

// A one-line text input, or a password input when PasswordPrompt is set. A
// password's text is never written back into the page.
class TIWEdit : public TIWControl
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;
  // Keeps what a browser could have sent: one line (line breaks become
  // blanks), at most MaxLength characters.
  void Submit(std::string_view aValue) override;

  const std::string& Text() const { return mText; }
  bool PasswordPrompt() const { return mPasswordPrompt; }
  bool SubmitOnAsyncEvent() const { return mSubmitOnAsyncEvent; }
  // Characters (Unicode code points), as browsers count maxlength; 0: no limit.
  int MaxLength() const { return mMaxLength; }

  void SetText(std::string aValue) { Set(mText, std::move(aValue)); }
  void SetPasswordPrompt(bool aValue) { Set(mPasswordPrompt, aValue); }
  void SetSubmitOnAsyncEvent(bool aValue) { Set(mSubmitOnAsyncEvent, aValue); }
  void SetMaxLength(int aValue) { Set(mMaxLength, aValue); }

private:
  std::string mText;
  bool mPasswordPrompt = false;
  bool mSubmitOnAsyncEvent = false;
  int mMaxLength = 1024;
};

// A push button of HTML type "button": it submits nothing by itself.
class TIWButton : public TIWControl
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void Render(std::string& aOut, const TRenderContext& aContext) const override;

  const std::string& Caption() const { return mCaption; }
  const std::string& Color() const { return mColor; }
  void SetCaption(std::string aValue) { Set(mCaption, std::move(aValue)); }
  // A colour name; throws EDesignError for an unknown one.
  void SetColor(std::string aValue);

private:
  std::string mCaption;
  std::string mColor = "clBtnFace";
};

