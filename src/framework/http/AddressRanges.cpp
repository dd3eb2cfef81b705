#include "http/AddressRanges.h"

#include "core/Strings.h"

#include <algorithm>
#include <charconv>

std::optional<std::uint32_t> ParseIpv4(std::string_view aText)
{
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part)
  {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
    const std::size_t digits = static_cast<std::size_t>(end - aText.data());
    if (error != std::errc() || digits == 0 || digits > 3 || value > 255)
      return std::nullopt;
    address = (address << 8) | value;
    aText.remove_prefix(digits);
    if (part < 3)
    {
      if (aText.empty() || aText.front() != '.')
        return std::nullopt;
      aText.remove_prefix(1);
    }
  }
  return aText.empty() ? std::optional(address) : std::nullopt;
}

std::optional<TAddressRanges> TAddressRanges::Parse(std::string_view aText)
{
  TAddressRanges ranges;
  while (!aText.empty())
  {
    const auto comma = aText.find(',');
    const std::string_view item = TrimBlanks(aText.substr(0, comma));
    aText = comma == std::string_view::npos ? std::string_view() : aText.substr(comma + 1);
    if (item.empty())
      continue;
    const auto slash = item.find('/');
    const std::optional<TIpAddress> address = TIpAddress::Parse(item.substr(0, slash));
    if (!address)
      return std::nullopt;
    // An IPv4 item's prefix counts within its 32 bits, which are the last
    // 32 of the mapped form.
    const bool v4 = item.substr(0, slash).find(':') == std::string_view::npos;
    const unsigned width = v4 ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos)
    {
      const std::string_view prefix = item.substr(slash + 1);
      const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
      if (error != std::errc() || end != prefix.data() + prefix.size() || prefix.empty() || bits > width)
        return std::nullopt;
    }
    if (v4)
      bits += 96;
    auto maskOf = [](unsigned aBits) { // the top aBits of 64 set
      return aBits == 0 ? std::uint64_t(0) : aBits >= 64 ? ~std::uint64_t(0) : ~std::uint64_t(0) << (64 - aBits);
    };
    const std::uint64_t highMask = maskOf(std::min(bits, 64u));
    const std::uint64_t lowMask = maskOf(bits > 64 ? bits - 64 : 0);
    ranges.mRanges.push_back({address->High() & highMask, address->Low() & lowMask, highMask, lowMask});
  }
  return ranges;
}

bool TAddressRanges::Contains(const TIpAddress& aAddress) const
{
  for (const TRange& range : mRanges)
    if ((aAddress.High() & range.highMask) == range.highNetwork && (aAddress.Low() & range.lowMask) == range.lowNetwork)
      return true;
  return false;
}
