#include "session/UserSessionBase.h"

#include "design/Designs.h"
#include "design/GlobalDesigns.h"
#include "session/Application.h"

TIWUserSessionBase::TIWUserSessionBase(TComponent*, TIWApplication* aSession) : mSession(aSession)
{
}

TIWUserSessionBase::~TIWUserSessionBase()
{
  if (!OnDestroy)
    return;
  try
  {
    OnDestroy(this);
  }
  catch (...)
  {
  }
}

const TClassInfo& TIWUserSessionBase::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWUserSessionBase>(i, "TIWUserSessionBase", nullptr)
        .NotifyEvent("OnCreate", &TIWUserSessionBase::OnCreate)
        .NotifyEvent("OnDestroy", &TIWUserSessionBase::OnDestroy);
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
  GlobalDesigns().Load(*this);
  if (OnCreate)
    OnCreate(this);
}
