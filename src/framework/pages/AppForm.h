#pragma once

#include "core/Object.h"
#include "design/ClassInfo.h"
#include "dispatch/HttpRequest.h"
#include "pages/Controls.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TIWApplication;

// How pages are written, from the server controller; set once before the
// server serves and read-only afterwards.
struct TPageSettings
{
  std::string styleSheetUrl;
  bool showLoadingAnimation = true;
  int resizeTimeout = 1000;
};

// A page class's stored settings and controls. Page objects belong to a
// session and are used only by the thread that holds the session's lock.
class TIWAppForm : public TComponent
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool AdoptChild(std::unique_ptr<TComponent>& aChild) override;

  // Registers a page handler for class T under aPath + aDocument (the
  // registry's keys ignore case). Fails once the registry is locked.
  template <class T>
  static void SetURL(std::string_view aPath, std::string_view aDocument)
  {
    SetURL(T::StaticClassInfo(), aPath, aDocument);
  }
  static void SetURL(const TClassInfo& aClass, std::string_view aPath, std::string_view aDocument);
  // The page every new session shows first.
  template <class T>
  static void SetAsMainForm()
  {
    SetAsMainForm(T::StaticClassInfo());
  }
  static void SetAsMainForm(const TClassInfo& aClass);
  static const TClassInfo* MainFormClass();
  // The address a page class was registered under; empty if none.
  static std::string URLOf(const TClassInfo& aClass);
  // Every page class registered with SetURL or SetAsMainForm.
  static std::vector<const TClassInfo*> RegisteredClasses();

  static void SetPageSettings(TPageSettings aSettings);
  static const TPageSettings& PageSettings();

  // Creates a page object: its designs (base class first), then OnCreate
  // once, then alignment. Throws EDesignError for a faulty design. With
  // aRaiseOnCreate false the page is only built, to check its designs.
  static std::unique_ptr<TIWAppForm> Create(const TClassInfo& aClass, bool aRaiseOnCreate = true);

  // Takes the values a form submission sent for the page's controls.
  void ApplySubmission(const TParams& aParams);
  // The whole document. aAlert, when not empty, is shown as an alert box
  // over the page once it has loaded.
  std::string Render(const TIWApplication& aSession, std::string_view aAlert = {}) const;
  // The document without an alert, kept and handed out again while the page
  // has not changed and the session's browser size is the same: a page is
  // shown far more often than it changes. Designs, OnCreate and submissions
  // are seen to; code that changes a control of a page already shown at any
  // other time calls Changed().
  const std::string& CachedRender(const TIWApplication& aSession);
  void Changed() { DropRenderCache(); }
  // Frees the kept document; a session keeps one, for its active page.
  void DropRenderCache() { std::string().swap(mRendered); }

  const std::vector<std::unique_ptr<TIWControl>>& Controls() const { return mControls; }

  // Settings.
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  std::string Title;
  bool LockUntilLoaded = true;
  bool LockOnSubmit = true;
  bool LeftToRight = true;
  bool RenderInvisibleControls = true;

  std::function<void(TObject*)> OnCreate;

private:
  void AlignControls();
  std::vector<std::unique_ptr<TIWControl>> mControls;
  std::string mRendered; // empty when nothing is kept
  int mRenderedWidth = 0;
  int mRenderedHeight = 0;
};

// Escapes text for a JavaScript string literal inside an HTML script
// element: quotes, backslashes, line breaks and "<" cannot end it.
std::string JsStringEscape(std::string_view aText);
