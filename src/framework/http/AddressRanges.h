#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A set of IPv4 addresses given as addresses and CIDR ranges
// ("127.0.0.1, 10.0.0.0/8"). Addresses are in host byte order.
class TAddressRanges
{
public:
  // Nothing when the text holds anything but such items, separated by
  // commas and blanks. An empty text is the empty set.
  static std::optional<TAddressRanges> Parse(std::string_view aText);

  bool Contains(std::uint32_t aAddress) const;
  bool Empty() const { return mRanges.empty(); }

private:
  struct TRange
  {
    std::uint32_t network;
    std::uint32_t mask;
  };
  std::vector<TRange> mRanges;
};

// An IPv4 address in dotted form ("192.0.2.7"), in host byte order.
std::optional<std::uint32_t> ParseIpv4(std::string_view aText);

// Whether an address is one of this machine's own (127.0.0.0/8).
inline bool IsLoopback(std::uint32_t aAddress)
{
  return (aAddress >> 24) == 127;
}
