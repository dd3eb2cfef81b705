#include "session/SessionQuota.h"

#include <gtest/gtest.h>

#include <string>

// One session per address: the second reservation of a client fails, that of
// another client succeeds. An IPv6 client is its /64.
TEST(SessionQuota, CountsAnIPv6ClientByItsPrefixAndAMappedAddressAsIPv4)
{
  const std::tuple<const char*, const char*, bool> rows[] = {
    // first, second, whether the second gets a place too
    {"2001:db8:1:2::a", "2001:db8:1:2::b", false},
    {"2001:db8:1:2::a", "2001:db8:1:2:ffff:ffff:ffff:ffff", false},
    {"2001:db8:1:2::a", "2001:db8:1:3::a", true},
    {"192.0.2.7", "::ffff:192.0.2.7", false},
    {"192.0.2.7", "192.0.2.8", true},
    {"::1", "::ffff:127.0.0.1", true},
  };
  for (const auto& [first, second, fits] : rows)
  {
    SCOPED_TRACE(std::string(first) + " " + second);
    TSessionQuota quota({/*total*/ 10, /*perAddress*/ 1});
    const TIpAddress a = TIpAddress::Parse(first).value();
    const TIpAddress b = TIpAddress::Parse(second).value();
    ASSERT_TRUE(quota.TryReserve(a));
    EXPECT_EQ(quota.TryReserve(b), fits);
    EXPECT_EQ(quota.Count(), fits ? 2u : 1u);
    // A place given back under one address of a client is free for any
    // other address of it; another client's place stays taken.
    quota.Release(a);
    EXPECT_EQ(quota.TryReserve(b), !fits);
  }
}
