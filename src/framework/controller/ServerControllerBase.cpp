#include "controller/ServerControllerBase.h"

#include "design/Designs.h"
#include "controller/PortIni.h"

#include "core/Strings.h"
#include "http/SecurityPolicy.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace
{
const TClassInfo* gControllerClass = nullptr;

// A component name: a letter or underscore, then letters, digits, underscores.
bool IsValidIdentifier(const std::string& aName)
{
  if (aName.empty())
    return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!isAlpha(aName[0]))
    return false;
  for (char c : aName)
    if (!isAlpha(c) && !(c >= '0' && c <= '9'))
      return false;
  return true;
}

using TBase = TIWServerControllerBase;

bool IsValidRoute(std::string_view aRoute)
{
  if (aRoute.empty() || aRoute.size() > 16)
    return false;
  for (char c : aRoute)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

constexpr std::string_view NonSslRequestNames[] = {"nsAccept", "nsBlock", "nsRedirect"};

std::optional<TNonSSLRequest> NonSslRequestNamed(std::string_view aName)
{
  for (std::size_t i = 0; i < std::size(NonSslRequestNames); ++i)
    if (NonSslRequestNames[i] == aName)
      return static_cast<TNonSSLRequest>(i);
  return std::nullopt;
}

// "a, b,c" as {"a", "b", "c"}; empty items are dropped.
std::vector<std::string> SplitList(std::string_view aText)
{
  std::vector<std::string> items;
  while (!aText.empty())
  {
    const auto comma = aText.find(',');
    const std::string_view item = TrimBlanks(aText.substr(0, comma));
    if (!item.empty())
      items.emplace_back(item);
    aText = comma == std::string_view::npos ? std::string_view() : aText.substr(comma + 1);
  }
  return items;
}

template <class E>
auto EnumSetter(E TBase::*aMember, std::vector<std::string_view> aNames)
{
  return [aMember, aNames](TBase& aSelf, const TDesignValue& aValue) {
    aSelf.*aMember = static_cast<E>(aValue.AsEnum(aNames));
  };
}
auto BoolSetter(bool TBase::*aMember)
{
  return [aMember](TBase& aSelf, const TDesignValue& aValue) { aSelf.*aMember = aValue.AsBool(); };
}
auto IntSetter(int TBase::*aMember)
{
  return [aMember](TBase& aSelf, const TDesignValue& aValue) { aSelf.*aMember = aValue.AsInt(); };
}
auto StringSetter(std::string TBase::*aMember)
{
  return [aMember](TBase& aSelf, const TDesignValue& aValue) { aSelf.*aMember = aValue.AsString(); };
}
// A text of the framework's own pages. An empty one would leave a page
// without its heading or message: a design error.
auto PageTextSetter(std::string TFrameworkPageTexts::*aText)
{
  return [aText](TBase& aSelf, const TDesignValue& aValue) {
    std::string text = aValue.AsString();
    if (text.empty())
      throw std::invalid_argument("A framework page text cannot be empty");
    aSelf.FrameworkPages.*aText = std::move(text);
  };
}
auto PageTextSetter(TFrameworkText TFrameworkPageTexts::*aPage, std::string TFrameworkText::*aText)
{
  return [aPage, aText](TBase& aSelf, const TDesignValue& aValue) {
    std::string text = aValue.AsString();
    if (text.empty())
      throw std::invalid_argument("A framework page text cannot be empty");
    aSelf.FrameworkPages.*aPage.*aText = std::move(text);
  };
}
// A setting of a feature this framework does not have: its type is checked,
// its value kept nowhere.
auto Ignored(void (*aCheck)(const TDesignValue&))
{
  return [aCheck](TBase&, const TDesignValue& aValue) { aCheck(aValue); };
}
void AnyBool(const TDesignValue& aValue)
{
  (void)aValue.AsBool();
}
void AnyInt(const TDesignValue& aValue)
{
  (void)aValue.AsInt();
}
void AnyString(const TDesignValue& aValue)
{
  (void)aValue.AsString();
}
} // namespace

TIWServerControllerBase::TIWServerControllerBase() = default;

const TClassInfo& TIWServerControllerBase::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TBase>(i, "TIWServerControllerBase", nullptr)
        .Property("AppName",
                  [](TBase& aSelf, const TDesignValue& aValue) {
                    const std::string name = aValue.AsString();
                    if (name.empty())
                      throw std::invalid_argument(EmptyAppNameMessage);
                    if (!IsValidIdentifier(name))
                      throw std::invalid_argument(InvalidAppNameMessage);
                    aSelf.AppName = name;
                  })
        .Property("Compression.Enabled", BoolSetter(&TBase::CompressionEnabled))
        .Property("Description", StringSetter(&TBase::Description))
        .Property("DisplayName", StringSetter(&TBase::DisplayName))
        .Property("ExceptionDisplayMode",
                  EnumSetter(&TBase::ExceptionDisplayMode, {"smAlert", "smNewWindow", "smSameWindow", "smSameWindowFrame"}))
        .Property("Port", IntSetter(&TBase::Port))
        .Property("ServerResizeTimeout", IntSetter(&TBase::ServerResizeTimeout))
        .Property("ShowLoadingAnimation", BoolSetter(&TBase::ShowLoadingAnimation))
        .Property("SessionTimeout",
                  [](TBase& aSelf, const TDesignValue& aValue) {
                    const int minutes = aValue.AsInt();
                    if (minutes < 0 || minutes > 65535)
                      throw std::invalid_argument(InvalidSessionTimeoutMessage);
                    aSelf.SessionTimeout = minutes;
                  })
        .Property("StyleSheet.URL", StringSetter(&TBase::StyleSheetURL))
        .Property("SSLOptions.NonSSLRequest",
                  EnumSetter(&TBase::SSLNonSSLRequest, {std::begin(NonSslRequestNames), std::end(NonSslRequestNames)}))
        .Property("SSLOptions.Port", IntSetter(&TBase::SSLPort))
        .Property("SSLOptions.SSLVersions",
                  [](TBase& aSelf, const TDesignValue& aValue) { aSelf.SSLVersions = aValue.AsStrings(); })
        .Property("SSLOptions.CertificateFile", StringSetter(&TBase::SSLCertificateFile))
        .Property("SSLOptions.KeyFile", StringSetter(&TBase::SSLKeyFile))
        .Property("CookieOptions.UseCookies", BoolSetter(&TBase::CookieUseCookies))
        .Property("CookieOptions.SessionCookies", BoolSetter(&TBase::CookieSessionCookies))
        .Property("AllowMultipleSessionsPerUser",
                  [](TBase& aSelf, const TDesignValue& aValue) {
                    const bool allow = aValue.AsBool();
                    if (!allow && !aSelf.CookieUseCookies)
                      throw std::invalid_argument(CookieRuleMessage);
                    aSelf.AllowMultipleSessionsPerUser = allow;
                  })
        .Property("RestartExpiredSession", BoolSetter(&TBase::RestartExpiredSession))
        .Property("IECompatibilityMode", StringSetter(&TBase::IECompatibilityMode))
        .Property("FrameworkPages.Language", PageTextSetter(&TFrameworkPageTexts::language))
        .Property("FrameworkPages.StartAgain", PageTextSetter(&TFrameworkPageTexts::startAgain))
        .Property("FrameworkPages.Error.Title", PageTextSetter(&TFrameworkPageTexts::error, &TFrameworkText::title))
        .Property("FrameworkPages.Error.Message", PageTextSetter(&TFrameworkPageTexts::error, &TFrameworkText::message))
        .Property("FrameworkPages.SessionEnded.Title",
                  PageTextSetter(&TFrameworkPageTexts::sessionEnded, &TFrameworkText::title))
        .Property("FrameworkPages.SessionEnded.Message",
                  PageTextSetter(&TFrameworkPageTexts::sessionEnded, &TFrameworkText::message))
        .Property("FrameworkPages.SessionLimit.Title",
                  PageTextSetter(&TFrameworkPageTexts::sessionLimit, &TFrameworkText::title))
        .Property("FrameworkPages.SessionLimit.Message",
                  PageTextSetter(&TFrameworkPageTexts::sessionLimit, &TFrameworkText::message))
        .Property("FrameworkPages.SessionBusy.Title",
                  PageTextSetter(&TFrameworkPageTexts::sessionBusy, &TFrameworkText::title))
        .Property("FrameworkPages.SessionBusy.Message",
                  PageTextSetter(&TFrameworkPageTexts::sessionBusy, &TFrameworkText::message))
        .Property("FrameworkPages.HttpsOnly.Title",
                  PageTextSetter(&TFrameworkPageTexts::httpsOnly, &TFrameworkText::title))
        .Property("FrameworkPages.HttpsOnly.Message",
                  PageTextSetter(&TFrameworkPageTexts::httpsOnly, &TFrameworkText::message))
        .Property("FrameworkPages.Forbidden.Title",
                  PageTextSetter(&TFrameworkPageTexts::forbidden, &TFrameworkText::title))
        .Property("FrameworkPages.Forbidden.Message",
                  PageTextSetter(&TFrameworkPageTexts::forbidden, &TFrameworkText::message))
        // Settings of features this framework does not have, or that only a
        // designer sees: accepted, and read by nothing.
        .Property("OldCreateOrder", Ignored(AnyBool))             // no create event to order
        .Property("AuthBeforeNewSession", Ignored(AnyBool))       // no authenticator
        .Property("ComInitialization", Ignored([](const TDesignValue& aValue) {
                    aValue.AsEnum({"ciNone", "ciNormal", "ciMultiThreaded"});
                  }))                                             // no COM
        .Property("DebugHTML", Ignored(AnyBool))
        .Property("Log", Ignored([](const TDesignValue& aValue) { aValue.AsEnum({"loNone", "loFile"}); }))
        .Property("EnableImageToolbar", Ignored(AnyBool))         // only for older document types
        .Property("PageTransitions", Ignored(AnyBool))
        .Property("RedirectMsgDelay", Ignored(AnyInt))
        .Property("Version", Ignored(AnyString))                  // always the framework's own
        .Property("Height", Ignored(AnyInt))                      // the design surface
        .Property("Width", Ignored(AnyInt))
        .SessionEvent("OnNewSession", &TBase::OnNewSession);
    return i;
  }();
  return info;
}

void TIWServerControllerBase::SetServerControllerClass(const TClassInfo& aClass)
{
  gControllerClass = &aClass;
}

std::unique_ptr<TIWServerControllerBase> TIWServerControllerBase::CreateController(
    const TDesigns& aDesigns, const std::filesystem::path& aProgramFolder)
{
  const TClassInfo* cls = gControllerClass;
  if (!cls)
    throw std::runtime_error(NoServerControllerMessage);
  if (!cls->create || !cls->InheritsFrom(StaticClassInfo()))
    throw std::runtime_error(cls->name + " is not a server controller class");
  std::unique_ptr<TComponent> object = cls->create();
  std::unique_ptr<TIWServerControllerBase> controller(static_cast<TIWServerControllerBase*>(object.release()));

  aDesigns.Load(*controller);

  if (const std::optional<TPortSettings> ports = ReadPortIni(aProgramFolder / "port.ini"))
  {
    controller->Port = ports->port;
    controller->SSLPort = ports->sslPort;
    controller->ListenAddress = ParseListenAddress(ports->address);
    if (!ports->certificateFile.empty())
      controller->SSLCertificateFile = ports->certificateFile;
    if (!ports->keyFile.empty())
      controller->SSLKeyFile = ports->keyFile;
    if (!ports->nonSslRequest.empty())
    {
      const auto mode = NonSslRequestNamed(ports->nonSslRequest);
      if (!mode)
        throw std::runtime_error("Invalid NonSSLRequest in port.ini: " + ports->nonSslRequest +
                                 " (nsAccept, nsRedirect or nsBlock)");
      controller->SSLNonSSLRequest = *mode;
    }
    if (!ports->sslVersions.empty())
      controller->SSLVersions = SplitList(ports->sslVersions);
    if (ports->maxConnections > 0)
      controller->MaxConnections = ports->maxConnections;
    if (ports->maxConnectionsPerAddress > 0)
      controller->MaxConnectionsPerAddress = ports->maxConnectionsPerAddress;
    if (ports->maxSessions > 0)
      controller->MaxSessions = ports->maxSessions;
    if (ports->maxSessionsPerAddress > 0)
      controller->MaxSessionsPerAddress = ports->maxSessionsPerAddress;
    if (!ports->route.empty() && !IsValidRoute(ports->route))
      throw std::runtime_error("Invalid Route in port.ini: \"" + ports->route + "\" (letters and digits, 1 to 16)");
    controller->Route = ports->route;
    const std::optional<TAddressRanges> proxies = TAddressRanges::Parse(ports->trustedProxies);
    if (!proxies)
      throw std::runtime_error("Invalid TrustedProxies in port.ini: \"" + ports->trustedProxies +
                               "\" (IPv4 and IPv6 addresses and ranges such as 10.0.0.0/8 or 2001:db8::/32, "
                               "separated by commas)");
    controller->TrustedProxies = *proxies;
    const TSessionStoreSetting store = ParseSessionStore(ports->sessionStore, aProgramFolder);
    controller->SessionStoreFile = store.file;
    controller->SessionStoreRedis = store.redis;
    const auto besideProgram = [&](const std::string& aPath) {
      const std::filesystem::path file(aPath);
      return file.is_absolute() ? file : aProgramFolder / file;
    };
    if (!ports->sessionStorePasswordFile.empty())
    {
      if (!store.redis)
        throw std::runtime_error("StorePasswordFile in port.ini is for a Redis Store only");
      controller->SessionStorePasswordFile = besideProgram(ports->sessionStorePasswordFile);
    }
    if (!ports->sentinelPasswordFile.empty())
    {
      if (!store.redis || store.redis->sentinels.empty())
        throw std::runtime_error("SentinelPasswordFile in port.ini is for a redis-sentinel:// Store only");
      controller->SentinelPasswordFile = besideProgram(ports->sentinelPasswordFile);
    }
    if (!ports->sessionStoreUser.empty() && !store.redis)
      throw std::runtime_error("StoreUser in port.ini is for a Redis Store only");
    controller->SessionStoreUser = ports->sessionStoreUser;
    if (!ports->sessionStoreKeyPrefix.empty())
    {
      const std::string& prefix = ports->sessionStoreKeyPrefix;
      if (prefix.size() > 100 ||
          std::any_of(prefix.begin(), prefix.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
        throw std::runtime_error("Invalid StoreKeyPrefix in port.ini: \"" + prefix +
                                 "\" (1 to 100 printable characters without blanks)");
      if (!store.redis)
        throw std::runtime_error("StoreKeyPrefix in port.ini is for a Redis Store only");
      controller->SessionStoreKeyPrefix = prefix;
    }
    controller->AccessLog = ParseAccessLog(ports->accessLog, ports->accessLogFormat, aProgramFolder);
    if (!ports->pidFile.empty())
    {
      const std::filesystem::path file(ports->pidFile);
      controller->PidFile = file.is_absolute() ? file : aProgramFolder / file;
    }
    if (!ports->sessionTimeout.empty())
      controller->SessionTimeout = ParseSessionTimeout(ports->sessionTimeout);
    if (!ports->contentSecurityPolicy.empty())
    {
      if (const std::optional<std::string> fault = CheckPolicy(ports->contentSecurityPolicy))
        throw std::runtime_error("Invalid ContentSecurityPolicy in port.ini: " + *fault);
      controller->ContentSecurityPolicy = ports->contentSecurityPolicy;
    }
  }
  if (controller->Port < 0 || controller->Port > 65535)
    throw std::runtime_error("Invalid port: " + std::to_string(controller->Port));
  if (controller->SSLPort < 0 || controller->SSLPort > 65535)
    throw std::runtime_error("Invalid SSL port: " + std::to_string(controller->SSLPort));

  // Derived settings: the description is fixed, and the display name (the
  // server window's caption) follows it.
  controller->Description = "IntraWeb Application";
  controller->DisplayName = controller->Description;
  return controller;
}
