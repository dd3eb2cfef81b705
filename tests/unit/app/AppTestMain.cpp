// The application's tests run with the application's stored designs and
// component classes registered, as the program registers them at start-up.
#include "AppDesigns.h"

#include "design/Designs.h"
#include "design/GlobalDesigns.h"
#include "pages/AppForm.h"
#include "pages/Controls.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  RegisterAppDesigns();
  TDesigns& designs = GlobalDesigns();
  designs.AddComponentClass(TIWText::StaticClassInfo());
  designs.AddComponentClass(TIWLabel::StaticClassInfo());
  designs.AddComponentClass(TIWEdit::StaticClassInfo());
  designs.AddComponentClass(TIWButton::StaticClassInfo());
  TIWAppForm::SetPageSettings({"/css/app.css", true, 1000});
  return RUN_ALL_TESTS();
}
