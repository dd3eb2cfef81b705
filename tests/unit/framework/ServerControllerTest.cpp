#include "controller/ServerControllerBase.h"
#include "design/Designs.h"

#include <gtest/gtest.h>

#include <functional>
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
  // Each value differs from the setting's default, so only loading it can pass.
  using TCheck = std::function<void(const TTestController&)>;
  const std::pair<const char*, TCheck> cases[] = {
    {R"("AppName": "Shop")", [](const TTestController& aC) { EXPECT_EQ(aC.CookieName(), "IW_Shop"); }},
    {R"("Port": 9191)", [](const TTestController& aC) { EXPECT_EQ(aC.Port, 9191); }},
    {R"("SessionTimeout": 25)", [](const TTestController& aC) { EXPECT_EQ(aC.SessionTimeout, 25); }},
    {R"("StyleSheet.URL": "/css/shop.css")", [](const TTestController& aC) { EXPECT_EQ(aC.StyleSheetURL, "/css/shop.css"); }},
    {R"("Compression.Enabled": false)", [](const TTestController& aC) { EXPECT_FALSE(aC.CompressionEnabled); }},
    {R"("ShowLoadingAnimation": false)", [](const TTestController& aC) { EXPECT_FALSE(aC.ShowLoadingAnimation); }},
    {R"("ExceptionDisplayMode": "smSameWindow")",
     [](const TTestController& aC) { EXPECT_EQ(aC.ExceptionDisplayMode, TExceptionDisplayMode::smSameWindow); }},
    {R"("RestartExpiredSession": true)", [](const TTestController& aC) { EXPECT_TRUE(aC.RestartExpiredSession); }},
    {R"("CookieOptions.SessionCookies": false)", [](const TTestController& aC) { EXPECT_FALSE(aC.CookieSessionCookies); }},
    {R"("IECompatibilityMode": "IE=11")", [](const TTestController& aC) { EXPECT_EQ(aC.IECompatibilityMode, "IE=11"); }},
    // The resize timeout a page declares: 0 stands for the default.
    {R"("ServerResizeTimeout": 250)", [](const TTestController& aC) { EXPECT_EQ(aC.EffectiveResizeTimeout(), 250); }},
    {R"("ServerResizeTimeout": 0)", [](const TTestController& aC) { EXPECT_EQ(aC.EffectiveResizeTimeout(), 1000); }},
  };
  for (const auto& [properties, check] : cases)
  {
    SCOPED_TRACE(properties);
    TTestController controller;
    ASSERT_EQ(LoadSettings(properties, controller), "");
    check(controller);
  }
}
