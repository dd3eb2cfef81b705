#pragma once

#include "core/ClassInfo.h"
#include "core/Object.h"
#include "http/HttpRequest.h"
#include "pages/Controls.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDesigns;
class TIWApplication;
struct TPageAddresses;

// A page class's stored settings and controls. Page objects belong to a
// session and are used only by the thread that holds the session's lock;
// when the session ends they are freed by the thread that ended it, after
// it has marked the session dead and released the lock (nobody uses a dead
// session's pages), as that thread's current session.
//
// Threads: a page is created, submitted to and rendered on the worker
// thread that serves its session's request, synchronously. Its event
// handlers must not block (no network, no waiting on other threads): a
// worker serves many connections, and every one of them waits meanwhile.
class TIWAppForm : public TComponent, private TChangeObserver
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
  // What SetURL and SetAsMainForm registered in this process.
  static const TPageAddresses& Registered();

  // Creates a page object: its designs (base class first), then OnCreate
  // once, then alignment. Throws EDesignError for a faulty design. With
  // aRaiseOnCreate false the page is only built, to check its designs.
  static std::unique_ptr<TIWAppForm> Create(const TClassInfo& aClass, const TDesigns& aDesigns,
                                            bool aRaiseOnCreate = true);

  // Takes the values a form submission sent for the page's controls.
  void ApplySubmission(const TParams& aParams);
  // The whole document. aAlert, when not empty, is shown as an alert box
  // over the page once it has loaded. The document's one inline script
  // starts the page when it has loaded (no onload attribute: an inline
  // event handler cannot be allowed by its hash); aScriptSources, when
  // given, receives its hash source for the Content-Security-Policy.
  std::string Render(const TIWApplication& aSession, std::string_view aAlert = {},
                     std::string* aScriptSources = nullptr) const;
  // The document without an alert, kept and handed out again while the page
  // is unchanged and the session's browser size is the same: a page is shown
  // far more often than it changes. Every setter of the page and of its
  // controls drops it, so it cannot be stale; being wrong would show a user
  // an old page.
  // The reply shares it: a page shown again costs no copy.
  const std::shared_ptr<const std::string>& CachedRender(const TIWApplication& aSession);
  // The Content-Security-Policy of the kept document (the session's policy
  // with the hash of its script), made with it, once per render; valid
  // after CachedRender until the page changes.
  const std::shared_ptr<const std::string>& KeptPolicy() const { return mRenderedPolicy; }
  // Frees the kept document; a session keeps one, for its active page.
  void DropRenderCache()
  {
    mRendered.reset();
    mRenderedPolicy.reset();
  }

  const std::vector<std::unique_ptr<TIWControl>>& Controls() const { return mControls; }

  int Left() const { return mLeft; }
  int Top() const { return mTop; }
  int Width() const { return mWidth; }
  int Height() const { return mHeight; }
  const std::string& Title() const { return mTitle; }
  bool LockUntilLoaded() const { return mLockUntilLoaded; }
  bool LockOnSubmit() const { return mLockOnSubmit; }
  bool LeftToRight() const { return mLeftToRight; }
  bool RenderInvisibleControls() const { return mRenderInvisibleControls; }

  void SetLeft(int aValue) { Set(mLeft, aValue); }
  void SetTop(int aValue) { Set(mTop, aValue); }
  void SetWidth(int aValue) { Set(mWidth, aValue); }
  void SetHeight(int aValue) { Set(mHeight, aValue); }
  void SetTitle(std::string aValue) { Set(mTitle, std::move(aValue)); }
  void SetLockUntilLoaded(bool aValue) { Set(mLockUntilLoaded, aValue); }
  void SetLockOnSubmit(bool aValue) { Set(mLockOnSubmit, aValue); }
  void SetLeftToRight(bool aValue) { Set(mLeftToRight, aValue); }
  void SetRenderInvisibleControls(bool aValue) { Set(mRenderInvisibleControls, aValue); }

  std::function<void(TObject*)> OnCreate;

private:
  template <class T>
  void Set(T& aField, T aValue)
  {
    if (Replace(aField, std::move(aValue)))
      Changed();
  }
  // Every setter of the page and of its controls comes here: the kept
  // document is stale, and the session (the thread's current one, whose
  // page this is) has changed for the session writer.
  void Changed() override;
  void AlignControls();

  std::vector<std::unique_ptr<TIWControl>> mControls;
  std::shared_ptr<const std::string> mRendered; // null when nothing is kept
  std::shared_ptr<const std::string> mRenderedPolicy; // with mRendered
  int mRenderedWidth = 0;
  int mRenderedHeight = 0;

  int mLeft = 0;
  int mTop = 0;
  int mWidth = 0;
  int mHeight = 0;
  std::string mTitle;
  bool mLockUntilLoaded = true;
  bool mLockOnSubmit = true;
  bool mLeftToRight = true;
  bool mRenderInvisibleControls = true;
};

// Escapes text for a JavaScript string literal inside an HTML script
// element: quotes, backslashes, line breaks and "<" cannot end it.
std::string JsStringEscape(std::string_view aText);
