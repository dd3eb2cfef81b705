#include "AppWebMain.h"

const TClassInfo& TMainPage::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TMainPage>(i, "TMainPage", &TMenuForm::StaticClassInfo(), "MainPage")
        .Creatable()
        .Field("IWLabel1", &TMainPage::IWLabel1);
    return i;
  }();
  return info;
}

void AppWebMainInitialization()
{
  TIWAppForm::SetURL<TMainPage>("/page/", TMainPage::StaticClassInfo().name);
  TIWAppForm::SetAsMainForm<TMainPage>();
}
