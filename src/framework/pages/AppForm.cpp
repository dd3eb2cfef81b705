#include "pages/AppForm.h"

#include "core/InternedText.h"
#include "design/Designs.h"
#include "http/Html.h"
#include "http/HttpReply.h"
#include "http/SecurityPolicy.h"
#include "handlers/Handlers.h"
#include "pages/PageHandler.h"
#include "session/Application.h"
#include "session/SessionServices.h"

#include <map>

namespace
{
TPageAddresses& Registry()
{
  static TPageAddresses registry;
  return registry;
}

auto IgnoredBool()
{
  return [](TIWAppForm&, const TDesignValue& aValue) { (void)aValue.AsBool(); };
}
} // namespace

const TClassInfo& TIWAppForm::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    auto intOf = [](void (TIWAppForm::*aSetter)(int)) {
      return [aSetter](TIWAppForm& aSelf, const TDesignValue& aValue) { (aSelf.*aSetter)(aValue.AsInt()); };
    };
    auto boolOf = [](void (TIWAppForm::*aSetter)(bool)) {
      return [aSetter](TIWAppForm& aSelf, const TDesignValue& aValue) { (aSelf.*aSetter)(aValue.AsBool()); };
    };
    TClassBuilder<TIWAppForm>(i, "TIWAppForm", nullptr)
        .Property("Left", intOf(&TIWAppForm::SetLeft), &TIWAppForm::Left)
        .Property("Top", intOf(&TIWAppForm::SetTop), &TIWAppForm::Top)
        .Property("Width", intOf(&TIWAppForm::SetWidth), &TIWAppForm::Width)
        .Property("Height", intOf(&TIWAppForm::SetHeight), &TIWAppForm::Height)
        .Property(
            "Title", [](TIWAppForm& aSelf, const TDesignValue& aValue) { aSelf.SetTitle(aValue.AsString()); },
            &TIWAppForm::Title)
        .Property("LockUntilLoaded", boolOf(&TIWAppForm::SetLockUntilLoaded), &TIWAppForm::LockUntilLoaded)
        .Property("LockOnSubmit", boolOf(&TIWAppForm::SetLockOnSubmit), &TIWAppForm::LockOnSubmit)
        .Property("LeftToRight", boolOf(&TIWAppForm::SetLeftToRight), &TIWAppForm::LeftToRight)
        .Property("RenderInvisibleControls", boolOf(&TIWAppForm::SetRenderInvisibleControls),
                  &TIWAppForm::RenderInvisibleControls)
        // The theme meta element is written only for older document types,
        // never for "<!DOCTYPE HTML>"; the rest have no effect in a page.
        .Property("XPTheme", IgnoredBool())
        .Property("Background.Fixed", IgnoredBool())
        .Property("ShowHint", IgnoredBool())
        .Property("AllowPageAccess", IgnoredBool())
        .Property("HandleTabs", IgnoredBool())
        .Property("ConnectionMode",
                  [](TIWAppForm&, const TDesignValue& aValue) { aValue.AsEnum({"cmAny", "cmSecure", "cmNonSecure"}); })
        .NotifyEvent("OnCreate", &TIWAppForm::OnCreate);
    return i;
  }();
  return info;
}

bool TIWAppForm::AdoptChild(std::unique_ptr<TComponent>& aChild)
{
  auto* control = dynamic_cast<TIWControl*>(aChild.get());
  if (!control)
    return false;
  aChild.release();
  mControls.emplace_back(control);
  control->SetObserver(this);
  Changed();
  return true;
}

void TIWAppForm::Changed()
{
  DropRenderCache();
  // Pages are changed only by the thread serving their session, as its
  // current session; a page built outside a session (the designs checked at
  // start-up, a snapshot's reference page) has none.
  if (TIWApplication* session = TIWApplication::Current())
    session->MarkChanged();
}

void TIWAppForm::SetURL(const TClassInfo& aClass, std::string_view aPath, std::string_view aDocument)
{
  THandlers::Add(aPath, aDocument, std::make_unique<TPageHandler>(aClass));
  Registry().urls.emplace_back(&aClass, std::string(aPath) + std::string(aDocument));
}

void TIWAppForm::SetAsMainForm(const TClassInfo& aClass)
{
  Registry().mainForm = &aClass;
}

const TPageAddresses& TIWAppForm::Registered()
{
  return Registry();
}

std::unique_ptr<TIWAppForm> TIWAppForm::Create(const TClassInfo& aClass, const TDesigns& aDesigns, bool aRaiseOnCreate)
{
  if (!aClass.create || !aClass.InheritsFrom(StaticClassInfo()))
    throw EDesignError(aClass.name + " is not a page class");
  std::unique_ptr<TComponent> object = aClass.create();
  std::unique_ptr<TIWAppForm> form(static_cast<TIWAppForm*>(object.release()));
  aDesigns.Load(*form);
  if (aRaiseOnCreate && form->OnCreate)
    form->OnCreate(form.get());
  form->AlignControls();
  return form;
}

void TIWAppForm::AlignControls()
{
  // Docked controls span the page; the browser keeps them docked on resize.
  for (const auto& control : mControls)
  {
    if (control->Align() == TAlign::alTop)
    {
      control->SetLeft(0);
      control->SetTop(0);
      control->SetWidth(mWidth);
    }
    else if (control->Align() == TAlign::alBottom)
    {
      control->SetLeft(0);
      control->SetWidth(mWidth);
    }
  }
}

void TIWAppForm::ApplySubmission(const TParams& aParams)
{
  for (const auto& control : mControls)
    for (const auto& [name, value] : aParams)
      if (name == control->Name())
        control->Submit(value);
}

std::string JsStringEscape(std::string_view aText)
{
  std::string out;
  out.reserve(aText.size() + 8);
  for (std::size_t i = 0; i < aText.size(); ++i)
  {
    const char c = aText[i];
    switch (c)
    {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\'': out += "\\'"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '<': out += "\\u003C"; break;
    case '>': out += "\\u003E"; break;
    case '&': out += "\\u0026"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20)
      {
        static const char hex[] = "0123456789ABCDEF";
        out += "\\u00";
        out += hex[(c >> 4) & 0xF];
        out += hex[c & 0xF];
      }
      // U+2028 and U+2029 end a line in older script engines.
      else if (c == '\xE2' && i + 2 < aText.size() && aText[i + 1] == '\x80' &&
               (aText[i + 2] == '\xA8' || aText[i + 2] == '\xA9'))
      {
        out += aText[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      }
      else
      {
        out += c;
      }
    }
  }
  return out;
}

const std::shared_ptr<const std::string>& TIWAppForm::CachedRender(const TIWApplication& aSession)
{
  if (!aSession.Services().keepRenderedPages)
    DropRenderCache();
  if (!mRendered || mRenderedWidth != aSession.BrowserWidth() || mRenderedHeight != aSession.BrowserHeight())
  {
    // Kept for as long as the session shows the page, and shared with every
    // session whose page looks the same.
    std::string sources;
    mRendered = InternText(Render(aSession, {}, &sources));
    // Pages of one class look alike: their policies are one text too.
    mRenderedPolicy = InternText(aSession.Services().contentSecurityPolicy.For(sources));
    mRenderedWidth = aSession.BrowserWidth();
    mRenderedHeight = aSession.BrowserHeight();
  }
  return mRendered;
}

std::string TIWAppForm::Render(const TIWApplication& aSession, std::string_view aAlert,
                              std::string* aScriptSources) const
{
  const TSessionServices& settings = aSession.Services();
  TRenderContext context;
  context.formWidth = aSession.BrowserWidth() > 0 ? aSession.BrowserWidth() : mWidth;
  context.formHeight = aSession.BrowserHeight() > 0 ? aSession.BrowserHeight() : mHeight;

  std::string url = settings.pages.UrlOf(ClassInfo());
  if (url.empty())
    url = "/$/page";

  // The page's one inline script, written first so that its hash can be
  // taken from exactly the bytes that go between the tags. Its load
  // listeners run in the order added: the alert, then the page's start.
  std::string script = "\nvar GOnResizetimeout=";
  script += std::to_string(settings.resizeTimeout);
  script += ";\n";
  if (!aAlert.empty())
  {
    script += "window.addEventListener(\"load\", function () { IW.alert(\"";
    script += JsStringEscape(aAlert);
    script += "\"); });\n";
  }
  script += "window.addEventListener(\"load\", function () { IW.start({lockOnSubmit:";
  script += mLockOnSubmit ? "true" : "false";
  script += ",align:[";
  bool first = true;
  for (const auto& control : mControls)
  {
    if (control->Align() != TAlign::alTop && control->Align() != TAlign::alBottom)
      continue;
    script += first ? "" : ",";
    script += "['";
    script += control->HtmlId();
    script += control->Align() == TAlign::alTop ? "','alTop']" : "','alBottom']";
    first = false;
  }
  script += "]}); });\n";
  if (aScriptSources)
    *aScriptSources = ScriptHashSource(script);

  std::string html;
  html.reserve(4096);
  html += "<!DOCTYPE HTML>\n<html>\n<head>\n"
          "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n<title>";
  html += HtmlEscape(mTitle);
  html += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"/$/iw.css\">\n";
  if (!settings.styleSheetUrl.empty())
  {
    html += "<link rel=\"stylesheet\" type=\"text/css\" href=\"";
    html += HtmlEscape(settings.styleSheetUrl);
    html += "\">\n";
  }
  // Without scripts nothing would lift the lock, so it is never shown.
  html += "<noscript><style>#IW_LOCK{display:none}</style></noscript>\n"
          "<script type=\"text/javascript\" src=\"/$/iw.js\"></script>\n"
          "<script type=\"text/javascript\">";
  html += script;
  html += "</script>\n</head>\n<body";
  if (!mLeftToRight)
    html += " dir=\"rtl\"";
  html += ">\n";
  if (mLockUntilLoaded)
    html += settings.showLoadingAnimation ? "<div id=\"IW_LOCK\"></div>\n"
                                          : "<div id=\"IW_LOCK\" class=\"iwNoAnimation\"></div>\n";
  html += "<form id=\"SubmitForm\" name=\"SubmitForm\" method=\"post\" action=\"";
  html += HtmlEscape(url);
  html += "\">\n";
  // Docked controls first, in the normal flow; the others are placed absolutely.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& control : mControls)
    {
      const bool docked = control->Align() != TAlign::alNone;
      if (docked != (pass == 0) || (!control->Visible() && !mRenderInvisibleControls))
        continue;
      control->Render(html, context);
      html += '\n';
    }
  html += "</form>\n</body>\n</html>\n";
  return html;
}
