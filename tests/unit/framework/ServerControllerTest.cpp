#include "controller/ServerControllerBase.h"
#include "design/Designs.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// Applies one design's properties to a controller; returns the error text.
std::string LoadSettings(const std::string& aProperties, TIWServerControllerBase& aController)
{
  TDesigns designs;
  designs.Add("TestController.json",
              R"({"class": "TTestController", "name": "TestController", "properties": {)" + aProperties + "}}");
  try
  {
    designs.Load(aController);
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  return "";
}

class TTestController : public TIWServerControllerBase
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TTestController>(i, "TTestController", &TIWServerControllerBase::StaticClassInfo(), "TestController");
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};
} // namespace

TEST(ServerControllerSettings, ValidatesAsTheyLoad)
{
  const std::pair<const char*, const char*> cases[] = {
    {R"("AppName": "")", "Application name cannot be empty"},
    {R"("AppName": "My App")", "Invalid application name. Application name must follow the same rules of TComponent name"},
    {R"("AppName": "1App")", "Invalid application name. Application name must follow the same rules of TComponent name"},
    {R"("SessionTimeout": -1)", "Invalid session timeout value."},
    {R"("SessionTimeout": 65536)", "Invalid session timeout value."},
    {R"("CookieOptions.UseCookies": false, "AllowMultipleSessionsPerUser": false)",
     "You must set CookieOptions.UseCookies to TRUE before setting ServerController.AllowMultipleSessionsPerUser to FALSE."},
    // Valid values load without a message.
    {R"("AppName": "MyApp", "SessionTimeout": 0)", ""},
    {R"("SessionTimeout": 65535, "AllowMultipleSessionsPerUser": false)", ""},
    {R"("AllowMultipleSessionsPerUser": false, "CookieOptions.UseCookies": false)", ""},
  };
  for (const auto& [properties, message] : cases)
  {
    SCOPED_TRACE(properties);
    TTestController controller;
    EXPECT_EQ(LoadSettings(properties, controller), message);
  }
}

TEST(ServerControllerSettings, StoredValuesReachTheSettings)
{
  TTestController controller;
  ASSERT_EQ(LoadSettings(R"("AppName": "MyApp", "Port": 8888, "SessionTimeout": 10, "StyleSheet.URL": "/css/app.css",
                             "ExceptionDisplayMode": "smAlert", "ServerResizeTimeout": 0, "Version": "1.0")",
                         controller),
            "");
  EXPECT_EQ(controller.CookieName(), "IW_MyApp");
  EXPECT_EQ(controller.Port, 8888);
  EXPECT_EQ(controller.SessionTimeout, 10);
  EXPECT_EQ(controller.StyleSheetURL, "/css/app.css");
  EXPECT_EQ(controller.EffectiveResizeTimeout(), 1000);
  EXPECT_STREQ(TIWServerControllerBase::Version, "14.0.37");
}
