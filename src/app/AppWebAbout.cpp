/*
 * Registers TAbout once, on first use, as a creatable TMenuForm subclass exposing IWLabel1; the
 * initialiser binds it under "/page/" by registered name.
 */
#include "AppWebAbout.h"

const TClassInfo& TAbout::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TAbout>(i, "TAbout", &TMenuForm::StaticClassInfo(), "About")
        .Creatable()
        .Field("IWLabel1", &TAbout::IWLabel1);
    return i;
  }();
  return info;
}

void AppWebAboutInitialization()
{
  TIWAppForm::SetURL<TAbout>("/page/", TAbout::StaticClassInfo().name);
}
