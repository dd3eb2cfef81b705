#include "http/AddressRanges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(AddressRanges, HoldsIPv4AndIPv6RangesToTheirExactEdges)
{
  struct TRow
  {
    const char* ranges;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  };
  const TRow rows[] = {
    {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"}, {"9.255.255.255", "11.0.0.0", "::a01:203"}},
    {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}},
    {"192.0.2.0/31", {"192.0.2.0", "192.0.2.1"}, {"192.0.2.2"}},
    {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {"::1", "2001:db8::1"}},
    {"::1", {"::1"}, {"::2", "::", "127.0.0.1"}},
    {"2001:db8::/32", {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, {"2001:db9::", "2001:db7:ffff::1"}},
    {"2001:db8:1:2::/64", {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"}, {"2001:db8:1:3::", "2001:db8:1:1::"}},
    {"2001:db8:1:2::/65", {"2001:db8:1:2:7fff:ffff:ffff:ffff"}, {"2001:db8:1:2:8000::"}},
    {"2001:db8::1/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
    {"::ffff:10.0.0.0/104", {"10.0.0.1", "10.255.255.255"}, {"11.0.0.0"}},
    {"::/0", {"::", "2001:db8::1", "192.0.2.7"}, {}},
    {" ::1 ,10.0.0.0/8,2001:db8::/32 ", {"::1", "10.9.9.9", "2001:db8::5"}, {"::2", "11.0.0.0", "2001:db9::"}},
    {"", {}, {"::1", "127.0.0.1"}},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.ranges);
    const std::optional<TAddressRanges> ranges = TAddressRanges::Parse(row.ranges);
    ASSERT_TRUE(ranges.has_value());
    for (const char* address : row.inside)
      EXPECT_TRUE(ranges->Contains(TIpAddress::Parse(address).value())) << address;
    for (const char* address : row.outside)
      EXPECT_FALSE(ranges->Contains(TIpAddress::Parse(address).value())) << address;
  }
}

TEST(AddressRanges, RefusesWhatIsNoAddressOrRange)
{
  const char* const texts[] = {
    "10.0.0.0/33", "2001:db8::/129", "::1/", "2001:db8::/-1", "2001:db8::/+1", "10.0.0.0/8x", "[::1]",
    "::1%lo",      "localhost",      "10.0.0.0/8, x", "2001:db8::/32/1",
  };
  for (const char* text : texts)
    EXPECT_FALSE(TAddressRanges::Parse(text).has_value()) << text;
  EXPECT_TRUE(TAddressRanges::Parse("10.0.0.0/32, 2001:db8::/128, ::/0, 0.0.0.0/0").has_value());
}
