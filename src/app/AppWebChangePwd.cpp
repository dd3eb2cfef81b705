/*
 * Registers TChangePwd once, on first use, as a creatable TMenuForm subclass exposing IWLabel1;
 * its initialiser binds it under "/page/" by registered name.
 */
#include "AppWebChangePwd.h"

const TClassInfo& TChangePwd::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TChangePwd>(i, "TChangePwd", &TMenuForm::StaticClassInfo(), "ChangePwd")
        .Creatable()
        .Field("IWLabel1", &TChangePwd::IWLabel1);
    return i;
  }();
  return info;
}

void AppWebChangePwdInitialization()
{
  TIWAppForm::SetURL<TChangePwd>("/page/", TChangePwd::StaticClassInfo().name);
}
