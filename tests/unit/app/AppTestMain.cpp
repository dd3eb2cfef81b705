// The application's tests run with the application's stored designs, page
// addresses and component classes registered, as the program registers them
// at start-up.
#include "AppDesigns.h"
#include "AppTestServices.h"
#include "AppWebAbout.h"
#include "AppWebChangePwd.h"
#include "AppWebLogin.h"
#include "AppWebMain.h"

#include "design/Designs.h"
#include "design/GlobalDesigns.h"
#include "pages/AppForm.h"
#include "pages/Controls.h"
#include "unit/TestCaches.h"

#include <gtest/gtest.h>

const TSessionServices& AppServices()
{
  static const TSessionServices services = [] {
    TSessionServices s(GlobalDesigns());
    s.pages = TIWAppForm::Registered();
    s.styleSheetUrl = "/css/app.css";
    s.keepRenderedPages = KeepCaches();
    return s;
  }();
  return services;
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  RegisterAppDesigns();
  TDesigns& designs = GlobalDesigns();
  designs.AddComponentClass(TIWText::StaticClassInfo());
  designs.AddComponentClass(TIWLabel::StaticClassInfo());
  designs.AddComponentClass(TIWEdit::StaticClassInfo());
  designs.AddComponentClass(TIWButton::StaticClassInfo());
  AppWebAboutInitialization();
  AppWebMainInitialization();
  AppWebLoginInitialization();
  AppWebChangePwdInitialization();
  return RUN_ALL_TESTS();
}
