#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 or IPv6 address, held as the 128 bits of an IPv6 one: an IPv4
// address is kept IPv4-mapped (::ffff:a.b.c.d), so that the form a
// dual-stack socket reports an IPv4 client in and the IPv4 form are one and
// the same value, count as one and print as the IPv4 address.
//
// The default value, and the integer 0, is 0.0.0.0: "unknown" for a peer
// whose address could not be read. A plain value; any thread.
class TIpAddress
{
public:
  TIpAddress() = default;
  // An IPv4 address in host byte order (192.0.2.7 is 0xC0000207). Implicit:
  // IPv4 addresses are written as such integers throughout.
  TIpAddress(std::uint32_t aIpv4) : mLow(MappedPrefix | aIpv4) {}
  // The 128 bits, most significant first, as a socket address holds them.
  static TIpAddress FromBytes(const unsigned char (&aBytes)[16]);

  // A literal: dotted IPv4 ("192.0.2.7") or IPv6 in any of its text forms
  // ("2001:db8::1", "::", "::ffff:192.0.2.7"). No brackets, port, zone
  // ("%eth0") or blanks; anything else gives nothing.
  static std::optional<TIpAddress> Parse(std::string_view aText);

  bool IsV4() const { return mHigh == 0 && (mLow >> 32) == 0xFFFF; }
  // The IPv4 address in host byte order; only meaningful when IsV4().
  std::uint32_t V4() const { return static_cast<std::uint32_t>(mLow); }
  // "::" or 0.0.0.0: every interface, when listening.
  bool IsUnspecified() const { return IsV4() ? V4() == 0 : mHigh == 0 && mLow == 0; }
  // This machine's own: 127.0.0.0/8 or ::1.
  bool IsLoopback() const { return IsV4() ? (V4() >> 24) == 127 : mHigh == 0 && mLow == 1; }

  // What a per-address limit counts by: an IPv4 address itself; an IPv6
  // one by its /64, the block one subscriber is usually given whole (a
  // client picks a new address in it at will).
  TIpAddress Group() const
  {
    TIpAddress group = *this;
    if (!IsV4())
      group.mLow = 0;
    return group;
  }

  // The usual text: dotted IPv4, or IPv6 as inet_ntop writes it (lower
  // case, the longest run of zeros as "::").
  std::string ToString() const;
  // The 128 bits, most significant first.
  void ToBytes(unsigned char (&aBytes)[16]) const;

  std::uint64_t High() const { return mHigh; }
  std::uint64_t Low() const { return mLow; }

  friend bool operator==(const TIpAddress&, const TIpAddress&) = default;

private:
  static constexpr std::uint64_t MappedPrefix = std::uint64_t(0xFFFF) << 32;
  std::uint64_t mHigh = 0;
  std::uint64_t mLow = MappedPrefix;
};

struct TIpAddressHash
{
  std::size_t operator()(const TIpAddress& aAddress) const
  {
    std::uint64_t mixed = aAddress.High() * 0x9E3779B97F4A7C15u ^ aAddress.Low();
    mixed ^= mixed >> 29;
    mixed *= 0xBF58476D1CE4E5B9u;
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
  }
};

// The client address a proxy wrote in an X-Forwarded-For item: a literal as
// Parse takes it, or with the port some proxies add ("192.0.2.7:5120",
// "[2001:db8::1]:5120"), or an IPv6 one in brackets ("[2001:db8::1]").
// Blanks around it are dropped. Anything else ("unknown", an obfuscated
// name) gives nothing.
std::optional<TIpAddress> ParseForwardedAddress(std::string_view aText);
