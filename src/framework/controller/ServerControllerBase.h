#pragma once

#include "core/Object.h"
#include "core/ClassInfo.h"
#include "controller/PortIni.h"
#include "dispatch/FrameworkPages.h"
#include "http/AddressRanges.h"
#include "server/AccessLog.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TDesigns;
class TIWApplication;

enum class TExceptionDisplayMode { smAlert, smNewWindow, smSameWindow, smSameWindowFrame };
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

  // Creates the controller: loads its designs, applies "port.ini" from
  // aProgramFolder, fills the derived settings. Throws with the framework's
  // message when a setting is invalid or no class was registered.
  static std::unique_ptr<TIWServerControllerBase> CreateController(const TDesigns& aDesigns,
                                                                   const std::filesystem::path& aProgramFolder);

  // Settings, named as in the design, that the framework reads. Designs may
  // also name settings of features this framework does not have; the class
  // description accepts them (type-checked) and keeps nothing, in one list.
  std::string AppName = "IWApp";
  bool CompressionEnabled = true;
  int CompressionMinSize = 1024;
  int CompressionLevel = 1;
  std::string Description;   // fixed after loading; the display name follows it
  std::string DisplayName;   // the server window's caption
  TExceptionDisplayMode ExceptionDisplayMode = TExceptionDisplayMode::smAlert;
  int Port = 8888;
  int ServerResizeTimeout = 0;
  bool ShowLoadingAnimation = true;
  int SessionTimeout = 10; // minutes
  std::string StyleSheetURL;
  TNonSSLRequest SSLNonSSLRequest = TNonSSLRequest::nsAccept;
  int SSLPort = 0;
  std::vector<std::string> SSLVersions;
  // The address both listeners bind (port.ini [PORTS] Address); the
  // default, 0.0.0.0, is every IPv4 interface.
  TIpAddress ListenAddress;
  // The HTTPS certificate (chain) and private key, PEM; relative names are
  // beside the executable.
  std::string SSLCertificateFile = "cert.pem";
  std::string SSLKeyFile = "key.pem";
  // Open connections, all together and from one client address; 0: sized
  // from the descriptor limit at start (see the README).
  int MaxConnections = 0;
  int MaxConnectionsPerAddress = 256;
  // Live sessions, all together and started from one client address; 0:
  // sized from the machine's memory at start (see the README).
  int MaxSessions = 0;
  int MaxSessionsPerAddress = 0;
  // This instance's name among several behind a load balancer (letters and
  // digits, 1 to 16): the session cookie carries it. Empty: a lone instance.
  std::string Route;
  // Proxies whose X-Forwarded-Proto and X-Forwarded-For are believed.
  TAddressRanges TrustedProxies;
  // The embedded session store's file (port.ini [SESSIONS] Store=file:PATH),
  // absolute. Empty: no store; sessions end with the process.
  std::filesystem::path SessionStoreFile;
  // The access log (port.ini [LOG] Access, Format); off unless given.
  TAccessLogSettings AccessLog;
  // Where the running server keeps its process id (port.ini [LOG] PidFile),
  // absolute; empty: nowhere.
  std::filesystem::path PidFile;
  // The Redis store (port.ini [SESSIONS] Store=redis://HOST:PORT[/DB]), and
  // the file holding its password (StorePasswordFile, absolute; empty: none).
  std::optional<TRedisStoreAddress> SessionStoreRedis;
  std::filesystem::path SessionStorePasswordFile;
  // Its ACL user (StoreUser), its keys' prefix (StoreKeyPrefix; empty: the
  // default, "quorlane:<cookie name>:") and the file holding the sentinels'
  // own password (SentinelPasswordFile, absolute; empty: none).
  std::string SessionStoreUser;
  std::string SessionStoreKeyPrefix;
  std::filesystem::path SentinelPasswordFile;
  // Only checked against AllowMultipleSessionsPerUser: sessions always ride
  // on the cookie here, never on page addresses.
  bool CookieUseCookies = true;
  bool AllowMultipleSessionsPerUser = false;
  // True: the cookie has no expiry date, so the browser forgets it when it
  // closes. False: it lasts as long as the session timeout.
  bool CookieSessionCookies = true;
  std::string CookieNameSuffix;
  // True: a cookie naming a session that no longer exists gets a new session
  // instead of the error page.
  bool RestartExpiredSession = false;
  std::string IECompatibilityMode = "IE=EDGE";
  // The Content-Security-Policy that replaces the framework's default
  // (port.ini [SECURITY] ContentSecurityPolicy); empty: the default.
  std::string ContentSecurityPolicy;
  // The language and words of the framework's own pages ("Session ended",
  // "Busy", ...), from the design's "FrameworkPages.*" properties; the
  // framework's English texts where it names none.
  TFrameworkPageTexts FrameworkPages;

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
