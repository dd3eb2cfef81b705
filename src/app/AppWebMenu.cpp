#include "AppWebMenu.h"

#include "AppWebAgent.h"

const TClassInfo& TMenuForm::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TMenuForm>(i, "TMenuForm", &TIWAppForm::StaticClassInfo(), "MenuForm")
        .Field("menuBar", &TMenuForm::menuBar)
        .Method("IWAppFormCreate", &TMenuForm::IWAppFormCreate);
    return i;
  }();
  return info;
}

void TMenuForm::IWAppFormCreate(TObject*)
{
  CurrentAgent()->BuildMenu(menuBar->Lines(), ClassName());
}
