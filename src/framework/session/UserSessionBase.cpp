/*
 * Carries the session object's lifecycle: InitInheritedComponent, called by derived constructors,
 * loads the class's designs through the session's services and then raises OnCreate. The
 * destructor raises OnDestroy and swallows what it throws. Both events live in a struct that
 * Events() makes on first use.
 */
#include "session/UserSessionBase.h"

#include "design/Designs.h"
#include "session/Application.h"

#include <stdexcept>

TIWUserSessionBase::TIWUserSessionBase(TComponent*, TIWApplication* aSession) : mSession(aSession)
{
}

TIWUserSessionBase::~TIWUserSessionBase()
{
  // Tests mEvents directly rather than calling OnDestroy(), which would make the events struct
  // only to find nothing bound.
  if (!mEvents || !mEvents->onDestroy)
    return;
  try
  {
    mEvents->onDestroy(this);
  }
  catch (...)
  {
  }
}

const TClassInfo& TIWUserSessionBase::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    // The unary plus makes each lambda a plain function pointer; binding an event through it
    // creates the events struct.
    TClassBuilder<TIWUserSessionBase>(i, "TIWUserSessionBase", nullptr)
        .NotifyEvent("OnCreate", +[](TIWUserSessionBase& aSelf) -> std::function<void(TObject*)>& { return aSelf.OnCreate(); })
        .NotifyEvent("OnDestroy",
                     +[](TIWUserSessionBase& aSelf) -> std::function<void(TObject*)>& { return aSelf.OnDestroy(); });
    return i;
  }();
  return info;
}

TIWApplication* TIWUserSessionBase::WebApplication() const
{
  return mSession ? mSession : TIWApplication::Current();
}

void TIWUserSessionBase::InitInheritedComponent()
{
  const TIWApplication* session = WebApplication();
  if (!session)
    throw std::logic_error(ClassInfo().name + " needs a session to load its design");
  session->Services().designs.Load(*this);
  if (mEvents && mEvents->onCreate)
    mEvents->onCreate(this);
}

std::string TIWUserSessionBase::SaveState() const
{
  return {};
}

bool TIWUserSessionBase::RestoreState(std::string_view aState)
{
  // Matches the default SaveState, which writes an empty string.
  return aState.empty();
}

TIWUserSessionBase::TEvents& TIWUserSessionBase::Events()
{
  if (!mEvents)
    mEvents = std::make_unique<TEvents>();
  return *mEvents;
}

std::function<void(TObject*)>& TIWUserSessionBase::OnCreate()
{
  return Events().onCreate;
}

std::function<void(TObject*)>& TIWUserSessionBase::OnDestroy()
{
  return Events().onDestroy;
}
