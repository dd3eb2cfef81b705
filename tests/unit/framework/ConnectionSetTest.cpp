#include "server/ConnectionSet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace
{
// A connection that only records being asked to close; idle since a given
// time (0: a request under way).
class TFakeConnection : public TConnection
{
public:
  explicit TFakeConnection(std::int64_t aIdleSince) { SetIdleSince(aIdleSince); }
  void Start() override {}
  void Shutdown() override {}
  void CloseIfIdle() override
  {
    closeAsked = true;
    SetIdleSince(-1);
  }
  void OnDeadline() override {}
  bool closeAsked = false;
};

constexpr std::uint32_t A = 0x7F000001; // 127.0.0.1
constexpr std::uint32_t B = 0x7F000002; // 127.0.0.2

struct TOpen
{
  std::string name;
  std::uint32_t address;
  std::int64_t idleSince;
};

struct TCase
{
  const char* what;
  std::vector<TOpen> open;  // admitted first, in this order
  std::uint32_t newcomer;   // then one more from this address
  bool admitted;
  const char* closed;       // the connection asked to make room; "" for none
};

void PrintTo(const TCase& aCase, std::ostream* aOut)
{
  *aOut << aCase.what;
}

class ConnectionSetLimits : public ::testing::TestWithParam<TCase>
{
};

// Three connections in all, two per address.
TEST_P(ConnectionSetLimits, MakeRoomFromTheRightConnectionOrRefuse)
{
  const TCase& c = GetParam();
  TConnectionLimits limits;
  limits.total = 3;
  limits.perAddress = 2;
  TConnectionSet set(limits);
  std::map<std::string, std::shared_ptr<TFakeConnection>> open;
  for (const TOpen& o : c.open)
  {
    open[o.name] = std::make_shared<TFakeConnection>(o.idleSince);
    ASSERT_TRUE(set.Admit(open[o.name], o.address)) << o.name;
  }

  const auto newcomer = std::make_shared<TFakeConnection>(0);
  EXPECT_EQ(set.Admit(newcomer, c.newcomer), c.admitted);
  for (const auto& [name, connection] : open)
    EXPECT_EQ(connection->closeAsked, name == c.closed) << name;
  EXPECT_EQ(set.TakeRefused(), c.admitted ? 0u : 1u);
  EXPECT_EQ(set.Count(), c.open.size() + (c.admitted ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
  Cases, ConnectionSetLimits,
  ::testing::Values(
    TCase{"under both limits", {{"a1", A, 10}}, A, true, ""},
    TCase{"address at its limit: its own oldest idle goes",
          {{"a1", A, 20}, {"a2", A, 10}}, A, true, "a2"},
    TCase{"address at its limit, none of its own idle: refused though others are idle",
          {{"a1", A, 0}, {"a2", A, 0}, {"b1", B, 5}}, A, false, ""},
    TCase{"total full: the oldest idle of any address goes",
          {{"a1", A, 20}, {"b1", B, 5}, {"b2", B, 0}}, A, true, "b1"},
    TCase{"total full, nothing idle: refused",
          {{"a1", A, 0}, {"b1", B, 0}, {"b2", B, 0}}, A, false, ""},
    // Both limits reached: room is made from the address's own connections,
    // never from another client's (which would let one address grow past its
    // limit at everyone else's cost).
    TCase{"both limits: its own idle goes, not an older one of another address",
          {{"a1", A, 20}, {"a2", A, 30}, {"b1", B, 5}}, A, true, "a1"}),
  [](const ::testing::TestParamInfo<TCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
      name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
  });

TEST(ConnectionSet, AConnectionAskedToCloseIsNotPickedTwice)
{
  TConnectionLimits limits;
  limits.total = 2;
  TConnectionSet set(limits);
  const auto old = std::make_shared<TFakeConnection>(5);
  const auto busy = std::make_shared<TFakeConnection>(0);
  ASSERT_TRUE(set.Admit(old, A));
  ASSERT_TRUE(set.Admit(busy, B));

  // The first newcomer asks "old" to close; until it has, the set holds one
  // more than its limit, and the next newcomer finds nothing idle.
  const auto first = std::make_shared<TFakeConnection>(0);
  const auto second = std::make_shared<TFakeConnection>(0);
  EXPECT_TRUE(set.Admit(first, A));
  EXPECT_TRUE(old->closeAsked);
  EXPECT_FALSE(set.Admit(second, A));
}

TEST(ConnectionSet, ARemovedConnectionFreesItsAddressesPlace)
{
  TConnectionLimits limits;
  limits.perAddress = 1;
  TConnectionSet set(limits);
  const auto first = std::make_shared<TFakeConnection>(0);
  const auto refused = std::make_shared<TFakeConnection>(0);
  ASSERT_TRUE(set.Admit(first, A));
  EXPECT_FALSE(set.Admit(refused, A));

  set.Remove(first.get());
  const auto next = std::make_shared<TFakeConnection>(0);
  EXPECT_TRUE(set.Admit(next, A));
  EXPECT_EQ(set.Count(), 1u);
}
} // namespace
