#include "controller/PortIni.h"

#include "controller/ServerControllerBase.h"
#include "core/Strings.h"

#include <INIReader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

int ParseIniInteger(std::string_view aText, int aDefault)
{
  aText = TrimBlanks(aText);

  bool negative = false;
  if (!aText.empty() && (aText.front() == '-' || aText.front() == '+'))
  {
    negative = aText.front() == '-';
    aText.remove_prefix(1);
  }
  int base = 10;
  if (aText.size() > 2 && aText[0] == '0' && (aText[1] == 'x' || aText[1] == 'X'))
  {
    base = 16;
    aText.remove_prefix(2);
  }
  if (aText.empty())
    return aDefault;

  auto isDigit = [base](char c) {
    return (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  for (char c : aText)
    if (!isDigit(c))
      return aDefault;

  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), value, base);
  if (ec != std::errc())
    return aDefault;
  if (negative)
    value = -value;
  if (value < INT32_MIN || value > INT32_MAX)
    return aDefault;
  return static_cast<int>(value);
}

namespace
{
bool EqualsIgnoringCase(std::string_view aText, std::string_view aWord)
{
  return std::equal(aText.begin(), aText.end(), aWord.begin(), aWord.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
  });
}
} // namespace

namespace
{
bool AllDigits(std::string_view aText)
{
  return !aText.empty() && std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A database number of 1 to 4 digits; -1 for anything else.
int ParseDatabase(std::string_view aText)
{
  return AllDigits(aText) && aText.size() <= 4 ? ParseIniInteger(aText, -1) : -1;
}

// "HOST:PORT"; nothing when it is not of that form.
std::optional<std::pair<std::string, int>> ParseHostPort(std::string_view aText)
{
  const std::size_t colon = aText.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  const std::string_view host = aText.substr(0, colon);
  const std::string_view port = aText.substr(colon + 1);
  const auto hostCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  if (host.size() > 253 || !std::all_of(host.begin(), host.end(), hostCharacter))
    return std::nullopt;
  if (!AllDigits(port) || port.size() > 5)
    return std::nullopt;
  const int number = ParseIniInteger(port, 0);
  if (number < 1 || number > 65535)
    return std::nullopt;
  return std::pair<std::string, int>(host, number);
}

// "HOST:PORT[/DB]" after "redis://"; nothing when it is not of that form.
std::optional<TRedisStoreAddress> ParseRedisAddress(std::string_view aRest)
{
  TRedisStoreAddress address;
  if (const std::size_t slash = aRest.find('/'); slash != std::string_view::npos)
  {
    address.database = ParseDatabase(aRest.substr(slash + 1));
    if (address.database < 0)
      return std::nullopt;
    aRest = aRest.substr(0, slash);
  }
  const auto hostPort = ParseHostPort(aRest);
  if (!hostPort)
    return std::nullopt;
  address.host = hostPort->first;
  address.port = hostPort->second;
  return address;
}

// "/PATH[?db=DB]" after "unix://"; nothing when it is not of that form.
std::optional<TRedisStoreAddress> ParseUnixAddress(std::string_view aRest)
{
  TRedisStoreAddress address;
  if (const std::size_t query = aRest.find('?'); query != std::string_view::npos)
  {
    const std::string_view parameter = aRest.substr(query + 1);
    if (!parameter.starts_with("db="))
      return std::nullopt;
    address.database = ParseDatabase(parameter.substr(3));
    if (address.database < 0)
      return std::nullopt;
    aRest = aRest.substr(0, query);
  }
  // A socket's path as the kernel takes it (sun_path holds 107 bytes and
  // the end), absolute, and with nothing that a setting should not hold.
  if (aRest.size() < 2 || aRest.size() > 107 || aRest.front() != '/' ||
      std::any_of(aRest.begin(), aRest.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return std::nullopt;
  address.socket = std::string(aRest);
  return address;
}

// "HOST:PORT[,HOST:PORT...]/NAME[/DB]" after "redis-sentinel://"; nothing
// when it is not of that form.
std::optional<TRedisStoreAddress> ParseSentinelAddress(std::string_view aRest)
{
  TRedisStoreAddress address;
  const std::size_t slash = aRest.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  std::string_view list = aRest.substr(0, slash);
  std::string_view name = aRest.substr(slash + 1);
  if (const std::size_t second = name.find('/'); second != std::string_view::npos)
  {
    address.database = ParseDatabase(name.substr(second + 1));
    if (address.database < 0)
      return std::nullopt;
    name = name.substr(0, second);
  }
  const auto nameCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), nameCharacter))
    return std::nullopt;
  address.masterName = std::string(name);
  for (;;)
  {
    const std::size_t comma = list.find(',');
    const auto hostPort = ParseHostPort(TrimBlanks(list.substr(0, comma)));
    if (!hostPort)
      return std::nullopt;
    address.sentinels.push_back(*hostPort);
    if (comma == std::string_view::npos)
      break;
    list = list.substr(comma + 1);
  }
  return address;
}
} // namespace

TSessionStoreSetting ParseSessionStore(std::string_view aValue, const std::filesystem::path& aProgramFolder)
{
  const std::string_view value = TrimBlanks(aValue);
  TSessionStoreSetting setting;
  if (value.empty() || EqualsIgnoringCase(value, "none"))
    return setting;
  constexpr std::string_view FileScheme = "file:";
  if (value.size() > FileScheme.size() && EqualsIgnoringCase(value.substr(0, FileScheme.size()), FileScheme))
  {
    const std::filesystem::path file(std::string(TrimBlanks(value.substr(FileScheme.size()))));
    if (!file.empty())
    {
      setting.file = file.is_absolute() ? file : aProgramFolder / file;
      return setting;
    }
  }
  const auto scheme = [&](std::string_view aScheme) {
    return value.size() > aScheme.size() && EqualsIgnoringCase(value.substr(0, aScheme.size()), aScheme);
  };
  const auto rest = [&](std::string_view aScheme) {
    const std::string_view after = value.substr(aScheme.size());
    if (after.find('@') != std::string_view::npos)
      throw std::runtime_error("Invalid Store in port.ini: a " + std::string(aScheme) +
                               " address with a user or password in it "
                               "(put the password in the file named by StorePasswordFile, the user in StoreUser)");
    return after;
  };
  if (scheme("redis://"))
    setting.redis = ParseRedisAddress(rest("redis://"));
  else if (scheme("unix://"))
    setting.redis = ParseUnixAddress(rest("unix://"));
  else if (scheme("redis-sentinel://"))
    setting.redis = ParseSentinelAddress(rest("redis-sentinel://"));
  if (setting.redis)
    return setting;
  throw std::runtime_error("Invalid Store in port.ini: \"" + std::string(value) +
                           "\" (none, file:PATH for the embedded store at PATH, redis://HOST:PORT[/DB], "
                           "unix:///PATH[?db=DB] or redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTERNAME[/DB])");
}

TAccessLogSettings ParseAccessLog(std::string_view aAccess, std::string_view aFormat,
                                  const std::filesystem::path& aProgramFolder)
{
  TAccessLogSettings settings;
  const std::string_view format = TrimBlanks(aFormat);
  if (format.empty() || EqualsIgnoringCase(format, "combined"))
    settings.format = TAccessLogFormat::Combined;
  else if (EqualsIgnoringCase(format, "json"))
    settings.format = TAccessLogFormat::Json;
  else
    throw std::runtime_error("Invalid Format in port.ini [LOG]: \"" + std::string(format) + "\" (combined or json)");
  const std::string_view access = TrimBlanks(aAccess);
  if (access.empty())
    return settings;
  settings.enabled = true;
  if (access == "-")
    settings.standardOutput = true;
  else
  {
    const std::filesystem::path file{std::string(access)};
    settings.file = file.is_absolute() ? file : aProgramFolder / file;
  }
  return settings;
}

TIpAddress ParseListenAddress(std::string_view aValue)
{
  const std::string_view value = TrimBlanks(aValue);
  if (value.empty())
    return {};
  if (const std::optional<TIpAddress> address = TIpAddress::Parse(value))
    return *address;
  throw std::runtime_error("Invalid Address in port.ini: \"" + std::string(value) +
                           "\" (an IPv4 or IPv6 address such as 127.0.0.1, ::1, or :: for every interface)");
}

int ParseSessionTimeout(std::string_view aValue)
{
  const int minutes = ParseIniInteger(aValue, -1);
  if (minutes < 0 || minutes > 65535)
    throw std::runtime_error(std::string(InvalidSessionTimeoutMessage) + " Timeout in port.ini: \"" +
                             std::string(TrimBlanks(aValue)) + "\" (minutes, 0 to 65535)");
  return minutes;
}

namespace
{
// inih joins the values of a repeated key with LF; the first one counts.
std::string FirstValue(const INIReader& aReader, const char* aSection, const char* aKey)
{
  std::string value = aReader.Get(aSection, aKey, "");
  if (const auto lineBreak = value.find('\n'); lineBreak != std::string::npos)
    value.resize(lineBreak);
  return value;
}
} // namespace

std::optional<TPortSettings> ReadPortIni(const std::filesystem::path& aFile)
{
  std::error_code error;
  if (!std::filesystem::is_regular_file(aFile, error))
    return std::nullopt;
  // INIReader folds section and key names to lower case, as INI files expect.
  INIReader reader(aFile.string());
  TPortSettings settings;
  settings.port = ParseIniInteger(FirstValue(reader, "PORTS", "Port"), 0);
  settings.sslPort = ParseIniInteger(FirstValue(reader, "PORTS", "SSLPort"), 0);
  settings.address = std::string(TrimBlanks(FirstValue(reader, "PORTS", "Address")));
  settings.certificateFile = std::string(TrimBlanks(FirstValue(reader, "SSL", "CertFile")));
  settings.keyFile = std::string(TrimBlanks(FirstValue(reader, "SSL", "KeyFile")));
  settings.nonSslRequest = std::string(TrimBlanks(FirstValue(reader, "SSL", "NonSSLRequest")));
  settings.sslVersions = std::string(TrimBlanks(FirstValue(reader, "SSL", "SSLVersions")));
  settings.maxConnections = ParseIniInteger(FirstValue(reader, "LIMITS", "MaxConnections"), 0);
  settings.maxConnectionsPerAddress = ParseIniInteger(FirstValue(reader, "LIMITS", "MaxConnectionsPerAddress"), 0);
  settings.maxSessions = ParseIniInteger(FirstValue(reader, "LIMITS", "MaxSessions"), 0);
  settings.maxSessionsPerAddress = ParseIniInteger(FirstValue(reader, "LIMITS", "MaxSessionsPerAddress"), 0);
  settings.route = std::string(TrimBlanks(FirstValue(reader, "CLUSTER", "Route")));
  settings.trustedProxies = std::string(TrimBlanks(FirstValue(reader, "CLUSTER", "TrustedProxies")));
  settings.sessionStore = std::string(TrimBlanks(FirstValue(reader, "SESSIONS", "Store")));
  settings.accessLog = std::string(TrimBlanks(FirstValue(reader, "LOG", "Access")));
  settings.accessLogFormat = std::string(TrimBlanks(FirstValue(reader, "LOG", "Format")));
  settings.pidFile = std::string(TrimBlanks(FirstValue(reader, "LOG", "PidFile")));
  settings.sessionTimeout = std::string(TrimBlanks(FirstValue(reader, "SESSIONS", "Timeout")));
  settings.sessionStorePasswordFile = std::string(TrimBlanks(FirstValue(reader, "SESSIONS", "StorePasswordFile")));
  settings.sessionStoreUser = std::string(TrimBlanks(FirstValue(reader, "SESSIONS", "StoreUser")));
  settings.sessionStoreKeyPrefix = std::string(TrimBlanks(FirstValue(reader, "SESSIONS", "StoreKeyPrefix")));
  settings.sentinelPasswordFile = std::string(TrimBlanks(FirstValue(reader, "SESSIONS", "SentinelPasswordFile")));
  settings.contentSecurityPolicy = std::string(TrimBlanks(FirstValue(reader, "SECURITY", "ContentSecurityPolicy")));
  return settings;
}
