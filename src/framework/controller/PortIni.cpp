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
// "HOST:PORT[/DB]" after "redis://"; nothing when it is not of that form.
std::optional<TRedisStoreAddress> ParseRedisAddress(std::string_view aRest)
{
  TRedisStoreAddress address;
  std::string_view database;
  if (const std::size_t slash = aRest.find('/'); slash != std::string_view::npos)
  {
    database = aRest.substr(slash + 1);
    aRest = aRest.substr(0, slash);
    if (database.empty() || database.size() > 4 ||
        !std::all_of(database.begin(), database.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  const std::size_t colon = aRest.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  const std::string_view host = aRest.substr(0, colon);
  const std::string_view port = aRest.substr(colon + 1);
  const auto hostCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  if (host.size() > 253 || !std::all_of(host.begin(), host.end(), hostCharacter))
    return std::nullopt;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  address.host = std::string(host);
  address.port = ParseIniInteger(port, 0);
  if (address.port < 1 || address.port > 65535)
    return std::nullopt;
  address.database = database.empty() ? 0 : ParseIniInteger(database, -1);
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
  constexpr std::string_view RedisScheme = "redis://";
  if (value.size() > RedisScheme.size() && EqualsIgnoringCase(value.substr(0, RedisScheme.size()), RedisScheme))
  {
    const std::string_view rest = value.substr(RedisScheme.size());
    if (rest.find('@') != std::string_view::npos)
      throw std::runtime_error("Invalid Store in port.ini: a redis:// address with a user or password in it "
                               "(put the password in the file named by StorePasswordFile)");
    setting.redis = ParseRedisAddress(rest);
    if (setting.redis)
      return setting;
  }
  throw std::runtime_error("Invalid Store in port.ini: \"" + std::string(value) +
                           "\" (none, file:PATH for the embedded store at PATH, or redis://HOST:PORT[/DB])");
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
  settings.contentSecurityPolicy = std::string(TrimBlanks(FirstValue(reader, "SECURITY", "ContentSecurityPolicy")));
  return settings;
}
