#pragma once

#include "http/IpAddress.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A set of IPv4 and IPv6 addresses given as addresses and CIDR ranges
// ("127.0.0.1, 10.0.0.0/8, ::1, 2001:db8::/32"). An IPv4 range also holds
// the IPv4-mapped IPv6 form of its addresses (a dual-stack socket's view of
// an IPv4 client); an IPv6 range holds only IPv6 addresses, unless written
// in the mapped form ("::ffff:10.0.0.0/104").
class TAddressRanges
{
public:
  // Nothing when the text holds anything but such items, separated by
  // commas and blanks (a prefix beyond 32 for IPv4 or 128 for IPv6 among
  // them). An empty text is the empty set.
  static std::optional<TAddressRanges> Parse(std::string_view aText);

  bool Contains(const TIpAddress& aAddress) const;
  bool Empty() const { return mRanges.empty(); }

private:
  // Over the 128 bits of the IPv6 form.
  struct TRange
  {
    std::uint64_t highNetwork;
    std::uint64_t lowNetwork;
    std::uint64_t highMask;
    std::uint64_t lowMask;
  };
  std::vector<TRange> mRanges;
};

// An IPv4 address in dotted form ("192.0.2.7"), in host byte order.
std::optional<std::uint32_t> ParseIpv4(std::string_view aText);

// Whether an address is one of this machine's own (127.0.0.0/8, ::1).
inline bool IsLoopback(const TIpAddress& aAddress)
{
  return aAddress.IsLoopback();
}
