#pragma once

#include "core/Object.h"
#include "design/ClassInfo.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class TIWApplication;

enum class TExceptionDisplayMode { smAlert, smNewWindow, smSameWindow, smSameWindowFrame };
enum class TComInitialization { ciNone, ciNormal, ciMultiThreaded };
enum class TLogMode { loNone, loFile };
enum class TNonSSLRequest { nsAccept, nsBlock, nsRedirect };

// The server-wide settings and events. One instance per process, created by
// the runner from the registered class; its settings come from its stored
// design and then from "port.ini", and are read-only once it is created
// (except Port, which takes the bound port when it was 0).
class TIWServerControllerBase : public TComponent
{
public:
  TIWServerControllerBase();

  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The class the runner creates the controller from. Must be creatable and
  // derived from TIWServerControllerBase.
  static void SetServerControllerClass(const TClassInfo& aClass);
  static const TClassInfo* ServerControllerClass();

  // Creates the controller: loads its designs, applies "port.ini" from
  // aProgramFolder, fills the derived settings. Throws with the framework's
  // message when a setting is invalid or no class was registered.
  static std::unique_ptr<TIWServerControllerBase> CreateController(const std::filesystem::path& aProgramFolder);

  // Settings (names as they stand in the design).
  bool OldCreateOrder = false;
  bool AuthBeforeNewSession = false;
  std::string AppName = "IWApp";
  TComInitialization ComInitialization = TComInitialization::ciNone;
  bool CompressionEnabled = true;
  int CompressionMinSize = 1024;
  int CompressionLevel = 1;
  std::string Description;
  bool DebugHTML = false;
  std::string DisplayName;
  TLogMode Log = TLogMode::loNone;
  bool EnableImageToolbar = false;
  TExceptionDisplayMode ExceptionDisplayMode = TExceptionDisplayMode::smAlert;
  bool PageTransitions = false;
  int Port = 8888;
  int RedirectMsgDelay = 0;
  int ServerResizeTimeout = 0;
  bool ShowLoadingAnimation = true;
  int SessionTimeout = 10; // minutes
  std::string StyleSheetURL;
  TNonSSLRequest SSLNonSSLRequest = TNonSSLRequest::nsAccept;
  int SSLPort = 0;
  std::vector<std::string> SSLVersions;
  bool AllowMultipleSessionsPerUser = false;
  bool CookieUseCookies = true;
  bool CookieSessionCookies = true;
  std::string CookieNameSuffix;
  bool RestartExpiredSession = false;
  std::string IECompatibilityMode = "IE=EDGE";
  int Height = 0;
  int Width = 0;

  static constexpr const char* Version = "14.0.37";

  std::string CookieName() const { return "IW_" + AppName + CookieNameSuffix; }
  // What "var GOnResizetimeout=" declares: 0 selects the default of 1000.
  int EffectiveResizeTimeout() const { return ServerResizeTimeout == 0 ? 1000 : ServerResizeTimeout; }

  // Events.
  std::function<void(TIWApplication&)> OnNewSession;
};

// Validation messages of the settings.
inline constexpr const char* EmptyAppNameMessage = "Application name cannot be empty";
inline constexpr const char* InvalidAppNameMessage =
    "Invalid application name. Application name must follow the same rules of TComponent name";
inline constexpr const char* InvalidSessionTimeoutMessage = "Invalid session timeout value.";
inline constexpr const char* CookieRuleMessage =
    "You must set CookieOptions.UseCookies to TRUE before setting ServerController.AllowMultipleSessionsPerUser to FALSE.";
inline constexpr const char* NoServerControllerMessage = "No server controller is defined.";
