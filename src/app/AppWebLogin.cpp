/*
 * Registers TLogin once, on first use, as a creatable TMenuForm subclass exposing IWLabel1,
 * IWLabel2, edtID, edtPwd, btnOK and btnCancel by name; the initialiser binds it under "/page/" by
 * registered name.
 */
#include "AppWebLogin.h"

const TClassInfo& TLogin::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TLogin>(i, "TLogin", &TMenuForm::StaticClassInfo(), "Login")
        .Creatable()
        .Field("IWLabel1", &TLogin::IWLabel1)
        .Field("IWLabel2", &TLogin::IWLabel2)
        .Field("edtID", &TLogin::edtID)
        .Field("edtPwd", &TLogin::edtPwd)
        .Field("btnOK", &TLogin::btnOK)
        .Field("btnCancel", &TLogin::btnCancel);
    return i;
  }();
  return info;
}

void AppWebLoginInitialization()
{
  TIWAppForm::SetURL<TLogin>("/page/", TLogin::StaticClassInfo().name);
}
