#include "controller/ServerControllerBase.h"

#include "design/Designs.h"
#include "design/GlobalDesigns.h"
#include "handlers/Handlers.h"
#include "runner/PortIni.h"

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
} // namespace

TIWServerControllerBase::TIWServerControllerBase() = default;

const TClassInfo& TIWServerControllerBase::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TBase>(i, "TIWServerControllerBase", nullptr)
        .Property("OldCreateOrder", BoolSetter(&TBase::OldCreateOrder))
        .Property("AuthBeforeNewSession", BoolSetter(&TBase::AuthBeforeNewSession))
        .Property("AppName",
                  [](TBase& aSelf, const TDesignValue& aValue) {
                    const std::string name = aValue.AsString();
                    if (name.empty())
                      throw std::invalid_argument(EmptyAppNameMessage);
                    if (!IsValidIdentifier(name))
                      throw std::invalid_argument(InvalidAppNameMessage);
                    aSelf.AppName = name;
                  })
        .Property("ComInitialization", EnumSetter(&TBase::ComInitialization, {"ciNone", "ciNormal", "ciMultiThreaded"}))
        .Property("Compression.Enabled", BoolSetter(&TBase::CompressionEnabled))
        .Property("Description", StringSetter(&TBase::Description))
        .Property("DebugHTML", BoolSetter(&TBase::DebugHTML))
        .Property("DisplayName", StringSetter(&TBase::DisplayName))
        .Property("Log", EnumSetter(&TBase::Log, {"loNone", "loFile"}))
        .Property("EnableImageToolbar", BoolSetter(&TBase::EnableImageToolbar))
        .Property("ExceptionDisplayMode",
                  EnumSetter(&TBase::ExceptionDisplayMode, {"smAlert", "smNewWindow", "smSameWindow", "smSameWindowFrame"}))
        .Property("PageTransitions", BoolSetter(&TBase::PageTransitions))
        .Property("Port", IntSetter(&TBase::Port))
        .Property("RedirectMsgDelay", IntSetter(&TBase::RedirectMsgDelay))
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
        .Property("SSLOptions.NonSSLRequest", EnumSetter(&TBase::SSLNonSSLRequest, {"nsAccept", "nsBlock", "nsRedirect"}))
        .Property("SSLOptions.Port", IntSetter(&TBase::SSLPort))
        .Property("SSLOptions.SSLVersions",
                  [](TBase& aSelf, const TDesignValue& aValue) { aSelf.SSLVersions = aValue.AsStrings(); })
        // Always the framework's own version; the stored value is ignored.
        .Property("Version", [](TBase&, const TDesignValue& aValue) { (void)aValue.AsString(); })
        .Property("CookieOptions.UseCookies", BoolSetter(&TBase::CookieUseCookies))
        .Property("AllowMultipleSessionsPerUser",
                  [](TBase& aSelf, const TDesignValue& aValue) {
                    const bool allow = aValue.AsBool();
                    if (!allow && !aSelf.CookieUseCookies)
                      throw std::invalid_argument(CookieRuleMessage);
                    aSelf.AllowMultipleSessionsPerUser = allow;
                  })
        .Property("IECompatibilityMode", StringSetter(&TBase::IECompatibilityMode))
        .Property("Height", IntSetter(&TBase::Height))
        .Property("Width", IntSetter(&TBase::Width))
        .SessionEvent("OnNewSession", &TBase::OnNewSession);
    return i;
  }();
  return info;
}

void TIWServerControllerBase::SetServerControllerClass(const TClassInfo& aClass)
{
  gControllerClass = &aClass;
}

const TClassInfo* TIWServerControllerBase::ServerControllerClass()
{
  return gControllerClass;
}

std::unique_ptr<TIWServerControllerBase> TIWServerControllerBase::CreateController(
    const std::filesystem::path& aProgramFolder)
{
  const TClassInfo* cls = gControllerClass;
  if (!cls)
    throw std::runtime_error(NoServerControllerMessage);
  if (!cls->create || !cls->InheritsFrom(StaticClassInfo()))
    throw std::runtime_error(cls->name + " is not a server controller class");
  std::unique_ptr<TComponent> object = cls->create();
  std::unique_ptr<TIWServerControllerBase> controller(static_cast<TIWServerControllerBase*>(object.release()));

  GlobalDesigns().Load(*controller);

  if (const std::optional<TPortSettings> ports = ReadPortIni(aProgramFolder / "port.ini"))
  {
    controller->Port = ports->port;
    controller->SSLPort = ports->sslPort;
  }
  if (controller->Port < 0 || controller->Port > 65535)
    throw std::runtime_error("Invalid port: " + std::to_string(controller->Port));
  if (controller->SSLPort < 0 || controller->SSLPort > 65535)
    throw std::runtime_error("Invalid SSL port: " + std::to_string(controller->SSLPort));

  // Derived settings: the description is fixed, and the display name (the
  // server window's caption) follows it.
  controller->Description = "IntraWeb Application";
  controller->DisplayName = controller->Description;

  THandlers::Lock();
  return controller;
}
