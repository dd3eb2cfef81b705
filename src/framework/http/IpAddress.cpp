#include "http/IpAddress.h"

#include "core/Strings.h"
#include "http/AddressRanges.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

TIpAddress TIpAddress::FromBytes(const unsigned char (&aBytes)[16])
{
  TIpAddress address;
  address.mHigh = address.mLow = 0;
  for (int i = 0; i < 8; ++i)
  {
    address.mHigh = (address.mHigh << 8) | aBytes[i];
    address.mLow = (address.mLow << 8) | aBytes[8 + i];
  }
  return address;
}

void TIpAddress::ToBytes(unsigned char (&aBytes)[16]) const
{
  for (int i = 0; i < 8; ++i)
  {
    aBytes[7 - i] = static_cast<unsigned char>(mHigh >> (8 * i));
    aBytes[15 - i] = static_cast<unsigned char>(mLow >> (8 * i));
  }
}

std::optional<TIpAddress> TIpAddress::Parse(std::string_view aText)
{
  if (aText.find(':') == std::string_view::npos)
  {
    if (const std::optional<std::uint32_t> v4 = ParseIpv4(aText))
      return TIpAddress(*v4);
    return std::nullopt;
  }
  // inet_pton wants a terminated string; the longest IPv6 text
  // ("ffff:...:255.255.255.255") has 45 characters.
  char text[INET6_ADDRSTRLEN] = {};
  // A NUL inside would end the text early and let what follows it through.
  if (aText.size() >= sizeof text || aText.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::copy(aText.begin(), aText.end(), text);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text, bytes) != 1)
    return std::nullopt;
  return FromBytes(bytes);
}

std::string TIpAddress::ToString() const
{
  char text[INET6_ADDRSTRLEN] = "?";
  if (IsV4())
  {
    const std::uint32_t network = htonl(V4());
    inet_ntop(AF_INET, &network, text, sizeof text);
  }
  else
  {
    unsigned char bytes[16];
    ToBytes(bytes);
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  }
  return text;
}

std::optional<TIpAddress> ParseForwardedAddress(std::string_view aText)
{
  aText = TrimBlanks(aText);
  if (!aText.empty() && aText.front() == '[')
  {
    // "[v6]" or "[v6]:port".
    const auto close = aText.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    const std::string_view rest = aText.substr(close + 1);
    if (!rest.empty())
    {
      unsigned port = 0;
      const std::string_view digits = rest.substr(1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (rest.front() != ':' || digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          port > 65535)
        return std::nullopt;
    }
    const std::optional<TIpAddress> address = TIpAddress::Parse(aText.substr(1, close - 1));
    // Brackets are IPv6's; "[192.0.2.7]" is no form anyone writes.
    if (!address || aText.substr(1, close - 1).find(':') == std::string_view::npos)
      return std::nullopt;
    return address;
  }
  // One colon: IPv4 with a port. More: a bare IPv6 literal.
  const auto colon = aText.find(':');
  if (colon != std::string_view::npos && aText.find(':', colon + 1) == std::string_view::npos)
  {
    unsigned port = 0;
    const std::string_view digits = aText.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port > 65535)
      return std::nullopt;
    const std::optional<std::uint32_t> v4 = ParseIpv4(aText.substr(0, colon));
    return v4 ? std::optional<TIpAddress>(TIpAddress(*v4)) : std::nullopt;
  }
  return TIpAddress::Parse(aText);
}
