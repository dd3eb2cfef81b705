#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

struct TPortSettings
{
  int port = 0;
  int sslPort = 0;
};

// Reads section "PORTS", keys "Port" and "SSLPort", of an INI file. Section
// and key names ignore letter case. A missing key or a value that is not an
// integer gives 0. Nothing when the file does not exist.
std::optional<TPortSettings> ReadPortIni(const std::filesystem::path& aFile);

// An INI integer: optional blanks, an optional sign, then decimal digits, or
// "0x"/"0X" and hexadecimal digits; the whole value must be the number and
// fit in 32 bits. Anything else gives aDefault.
int ParseIniInteger(std::string_view aText, int aDefault);
