#include "http/AddressRanges.h"

#include "core/Strings.h"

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
    const std::optional<std::uint32_t> address = ParseIpv4(item.substr(0, slash));
    if (!address)
      return std::nullopt;
    unsigned bits = 32;
    if (slash != std::string_view::npos)
    {
      const std::string_view prefix = item.substr(slash + 1);
      const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
      if (error != std::errc() || end != prefix.data() + prefix.size() || prefix.empty() || bits > 32)
        return std::nullopt;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    ranges.mRanges.push_back({*address & mask, mask});
  }
  return ranges;
}

bool TAddressRanges::Contains(std::uint32_t aAddress) const
{
  for (const TRange& range : mRanges)
    if ((aAddress & range.mask) == range.network)
      return true;
  return false;
}
