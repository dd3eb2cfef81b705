#include "controller/PortIni.h"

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

std::filesystem::path ParseSessionStore(std::string_view aValue, const std::filesystem::path& aProgramFolder)
{
  const std::string_view value = TrimBlanks(aValue);
  if (value.empty() || EqualsIgnoringCase(value, "none"))
    return {};
  constexpr std::string_view FileScheme = "file:";
  if (value.size() > FileScheme.size() && EqualsIgnoringCase(value.substr(0, FileScheme.size()), FileScheme))
  {
    const std::filesystem::path file(std::string(TrimBlanks(value.substr(FileScheme.size()))));
    if (!file.empty())
      return file.is_absolute() ? file : aProgramFolder / file;
  }
  throw std::runtime_error("Invalid Store in port.ini: \"" + std::string(value) +
                           "\" (none, or file:PATH for the embedded store at PATH)");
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
  settings.contentSecurityPolicy = std::string(TrimBlanks(FirstValue(reader, "SECURITY", "ContentSecurityPolicy")));
  return settings;
}
