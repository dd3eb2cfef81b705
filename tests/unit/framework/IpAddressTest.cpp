#include "http/IpAddress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
TIpAddress Ip(const char* aText)
{
  return TIpAddress::Parse(aText).value();
}
} // namespace

TEST(IpAddress, ParsesBothFamiliesAndPrintsTheUsualForm)
{
  struct TRow
  {
    std::string text;
    const char* printed; // nullptr: refused
    bool v4;
  };
  const TRow rows[] = {
    {"192.0.2.7", "192.0.2.7", true},
    {"0.0.0.0", "0.0.0.0", true},
    {"255.255.255.255", "255.255.255.255", true},
    {"::", "::", false},
    {"::1", "::1", false},
    {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
    {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1:ffff:ffff:ffff:ffff", false},
    {"fe80::1:2", "fe80::1:2", false},
    // A dual-stack socket's form of an IPv4 client is that IPv4 address.
    {"::ffff:192.0.2.7", "192.0.2.7", true},
    {"::FFFF:c000:0207", "192.0.2.7", true},
    // Embedded IPv4 outside the mapped block stays IPv6.
    {"64:ff9b::192.0.2.7", "64:ff9b::c000:207", false},
    // The longest text there is: 45 characters.
    {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"", nullptr, false},
    {"192.0.2", nullptr, false},
    {"192.0.2.256", nullptr, false},
    {"192.0.2.7 ", nullptr, false},
    {"192.0.2.7:80", nullptr, false},
    {"localhost", nullptr, false},
    {"[::1]", nullptr, false},
    {"::1%lo", nullptr, false},
    {"1::2::3", nullptr, false},
    {"12345::", nullptr, false},
    {"gggg::", nullptr, false},
    {"1:2:3:4:5:6:7:8:9", nullptr, false},
    {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", nullptr, false},
    {std::string("::1\0", 4), nullptr, false},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.text);
    const std::optional<TIpAddress> address = TIpAddress::Parse(row.text);
    ASSERT_EQ(address.has_value(), row.printed != nullptr);
    if (!address)
      continue;
    EXPECT_EQ(address->ToString(), row.printed);
    EXPECT_EQ(address->IsV4(), row.v4);
    // What is printed reads back as the same address.
    EXPECT_EQ(TIpAddress::Parse(address->ToString()), address);
  }
  EXPECT_EQ(Ip("192.0.2.7"), TIpAddress(0xC0000207u));
  EXPECT_EQ(Ip("192.0.2.7").V4(), 0xC0000207u);
  EXPECT_EQ(TIpAddress(), Ip("0.0.0.0")) << "the unknown address";
}

TEST(IpAddress, LoopbackAndUnspecified)
{
  const std::tuple<const char*, bool, bool> rows[] = {
    // address, loopback, unspecified
    {"127.0.0.1", true, false},
    {"127.255.255.255", true, false},
    {"::1", true, false},
    {"::ffff:127.0.0.1", true, false},
    {"126.255.255.255", false, false},
    {"128.0.0.0", false, false},
    {"::2", false, false},
    {"::1:0", false, false},
    {"1::1", false, false},
    {"0.0.0.0", false, true},
    {"::", false, true},
    {"::ffff:0.0.0.0", false, true},
  };
  for (const auto& [text, loopback, unspecified] : rows)
  {
    SCOPED_TRACE(text);
    EXPECT_EQ(Ip(text).IsLoopback(), loopback);
    EXPECT_EQ(Ip(text).IsUnspecified(), unspecified);
  }
}

TEST(IpAddress, IPv6CountsByItsSixtyFourBitPrefixAndIPv4ByItself)
{
  const std::tuple<const char*, const char*, bool> rows[] = {
    {"2001:db8:1:2::a", "2001:db8:1:2::b", true},
    {"2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
    {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:3::", false}, // the next /64
    {"2001:db8:1:2::a", "2001:db8:1:1:ffff:ffff:ffff:ffff", false},
    {"2001:db8:1:2::a", "2001:db9:1:2::a", false},
    {"192.0.2.7", "192.0.2.8", false},
    {"192.0.2.7", "::ffff:192.0.2.7", true},
    // IPv4 addresses and the IPv6 /64 that holds the mapped block are apart.
    {"192.0.2.7", "::1", false},
    {"0.0.0.0", "::", false},
  };
  for (const auto& [first, second, together] : rows)
  {
    SCOPED_TRACE(std::string(first) + " " + second);
    EXPECT_EQ(Ip(first).Group() == Ip(second).Group(), together);
    EXPECT_EQ(TIpAddressHash()(Ip(first).Group()) == TIpAddressHash()(Ip(second).Group()), together);
  }
  EXPECT_EQ(Ip("2001:db8:1:2:3:4:5:6").Group().ToString(), "2001:db8:1:2::");
  EXPECT_EQ(Ip("192.0.2.7").Group().ToString(), "192.0.2.7");
}

TEST(IpAddress, ForwardedAddressesInTheFormsProxiesWrite)
{
  const std::pair<const char*, const char*> rows[] = {
    {"192.0.2.7", "192.0.2.7"},
    {"  192.0.2.7\t", "192.0.2.7"},
    {"192.0.2.7:5120", "192.0.2.7"},
    {"192.0.2.7:65535", "192.0.2.7"},
    {"2001:db8::1", "2001:db8::1"},
    {" 2001:db8::1 ", "2001:db8::1"},
    {"[2001:db8::1]", "2001:db8::1"},
    {"[2001:db8::1]:5120", "2001:db8::1"},
    {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
    {"192.0.2.7:65536", nullptr},
    {"192.0.2.7:", nullptr},
    {"192.0.2.7:x", nullptr},
    {"[192.0.2.7]", nullptr},
    {"[2001:db8::1]:", nullptr},
    {"[2001:db8::1]:70000", nullptr},
    {"[2001:db8::1]5120", nullptr},
    {"[2001:db8::1", nullptr},
    {"[]", nullptr},
    {"unknown", nullptr},
    {"_hidden", nullptr},
    {"", nullptr},
  };
  for (const auto& [text, client] : rows)
  {
    SCOPED_TRACE(text);
    const std::optional<TIpAddress> address = ParseForwardedAddress(text);
    ASSERT_EQ(address.has_value(), client != nullptr);
    if (address)
    {
      EXPECT_EQ(address->ToString(), client);
    }
  }
}
