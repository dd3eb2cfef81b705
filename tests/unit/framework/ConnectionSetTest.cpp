#include "server/ConnectionSet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{
// A connection that records being started and asked to close; idle since a
// given time (0: a request under way). Like a real one, it leaves the set
// when its last owner lets go of it.
class TFakeConnection : public TConnection
{
public:
  TFakeConnection(TConnectionSet& aSet, std::int64_t aIdleSince) : mSet(aSet) { SetIdleSince(aIdleSince); }
  ~TFakeConnection() override { mSet.Remove(this); }
  void Start() override { ++started; }
  void Shutdown() override { shutdownAsked = true; }
  void CloseIfIdle() override
  {
    ++closeAsked;
    SetIdleSince(-1);
  }
  void OnDeadline() override {}
  // A request begins (0) or the connection waits for one again.
  void SetIdle(std::int64_t aSince) { SetIdleSince(aSince); }

  int started = 0;
  int closeAsked = 0;
  bool shutdownAsked = false;

private:
  TConnectionSet& mSet;
};

constexpr std::uint32_t A = 0x7F000001; // 127.0.0.1
constexpr std::uint32_t B = 0x7F000002; // 127.0.0.2

TIpAddress Ip(const char* aText)
{
  return TIpAddress::Parse(aText).value();
}

struct TOpen
{
  std::string name;
  TIpAddress address;
  std::int64_t idleSince;
};

struct TCase
{
  const char* what;
  std::vector<TOpen> open;  // admitted first, in this order
  TIpAddress newcomer;      // then one more from this address
  TAdmission admission;
  const char* asked;        // the connection asked to make room; "" for none
};

void PrintTo(const TCase& aCase, std::ostream* aOut)
{
  *aOut << aCase.what;
}

class ConnectionSetLimits : public ::testing::TestWithParam<TCase>
{
};

// Three connections in all, two per address.
TEST_P(ConnectionSetLimits, AsksTheRightConnectionToMakeRoomOrRefuses)
{
  const TCase& c = GetParam();
  TConnectionLimits limits;
  limits.total = 3;
  limits.perAddress = 2;
  TMillis now = 1000;
  TConnectionSet set(limits, nullptr, [&] { return now; });
  std::map<std::string, std::shared_ptr<TFakeConnection>> open;
  for (const TOpen& o : c.open)
  {
    open[o.name] = std::make_shared<TFakeConnection>(set, o.idleSince);
    ASSERT_EQ(set.Admit(open[o.name], o.address), TAdmission::Admitted) << o.name;
  }

  auto newcomer = std::make_shared<TFakeConnection>(set, 0);
  EXPECT_EQ(set.Admit(newcomer, c.newcomer), c.admission);
  for (const auto& [name, connection] : open)
    EXPECT_EQ(connection->closeAsked, name == c.asked ? 1 : 0) << name;
  EXPECT_EQ(set.TakeRefused(), c.admission == TAdmission::Refused ? 1u : 0u);
  // A waiting newcomer is not counted, and not started, before a place is free.
  EXPECT_EQ(set.Count(), c.open.size() + (c.admission == TAdmission::Admitted ? 1 : 0));
  EXPECT_EQ(set.WaitingCount(), c.admission == TAdmission::Waiting ? 1u : 0u);
  EXPECT_EQ(newcomer->started, 0) << "the caller starts an admitted one, the set a waiting one";

  // The connection asked to close goes: the waiting newcomer takes its place.
  if (c.admission == TAdmission::Waiting)
  {
    open.erase(c.asked);
    EXPECT_EQ(newcomer->started, 1);
    EXPECT_EQ(set.Count(), c.open.size());
    EXPECT_EQ(set.WaitingCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Cases, ConnectionSetLimits,
  ::testing::Values(
    TCase{"under both limits", {{"a1", A, 10}}, A, TAdmission::Admitted, ""},
    TCase{"address at its limit: its own oldest idle is asked",
          {{"a1", A, 20}, {"a2", A, 10}}, A, TAdmission::Waiting, "a2"},
    TCase{"address at its limit, none of its own idle: refused though others are idle",
          {{"a1", A, 0}, {"a2", A, 0}, {"b1", B, 5}}, A, TAdmission::Refused, ""},
    TCase{"total full: the oldest idle of any address is asked",
          {{"a1", A, 20}, {"b1", B, 5}, {"b2", B, 0}}, A, TAdmission::Waiting, "b1"},
    TCase{"total full, nothing idle: refused",
          {{"a1", A, 0}, {"b1", B, 0}, {"b2", B, 0}}, A, TAdmission::Refused, ""},
    // Both limits reached: room is made from the address's own connections,
    // never from another client's (which would let one address grow past its
    // limit at everyone else's cost).
    TCase{"both limits: its own idle is asked, not an older one of another address",
          {{"a1", A, 20}, {"a2", A, 30}, {"b1", B, 5}}, A, TAdmission::Waiting, "a1"},
    // An IPv6 client counts by its /64, which it may fill with addresses at will.
    TCase{"three IPv6 addresses of one 64 bit prefix count as one address",
          {{"v1", Ip("2001:db8:0:1::1"), 0}, {"v2", Ip("2001:db8:0:1:ffff:ffff:ffff:ffff"), 0}},
          Ip("2001:db8:0:1::2"), TAdmission::Refused, ""},
    TCase{"at its limit a 64 bit prefix makes room from its own addresses",
          {{"v1", Ip("2001:db8:0:1::1"), 20}, {"w1", Ip("2001:db8:0:2::1"), 5}, {"v2", Ip("2001:db8:0:1::2"), 30}},
          Ip("2001:db8:0:1::3"), TAdmission::Waiting, "v1"},
    TCase{"the next 64 bit prefix is another client",
          {{"v1", Ip("2001:db8:0:1::1"), 0}, {"v2", Ip("2001:db8:0:1::2"), 0}},
          Ip("2001:db8:0:2::"), TAdmission::Admitted, ""},
    TCase{"an IPv4 address and its IPv4-mapped form are one client",
          {{"a1", A, 0}, {"m1", Ip("::ffff:127.0.0.1"), 0}}, A, TAdmission::Refused, ""},
    TCase{"IPv4 addresses are not grouped",
          {{"a1", A, 0}, {"a2", A, 0}}, A + 1, TAdmission::Admitted, ""}),
  [](const ::testing::TestParamInfo<TCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
      name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
  });

TEST(ConnectionSet, ANewcomerAtTheLimitStartsOnlyOnceAPlaceIsReallyFree)
{
  TConnectionLimits limits;
  limits.total = 2;
  TMillis now = 1000;
  TConnectionSet set(limits, nullptr, [&] { return now; });
  auto old = std::make_shared<TFakeConnection>(set, 5);
  const auto busy = std::make_shared<TFakeConnection>(set, 0);
  ASSERT_EQ(set.Admit(old, A), TAdmission::Admitted);
  ASSERT_EQ(set.Admit(busy, B), TAdmission::Admitted);

  // The first newcomer asks "old" to close and waits for its place; "old"
  // is not picked twice, so the second finds nothing idle.
  const auto first = std::make_shared<TFakeConnection>(set, 0);
  const auto second = std::make_shared<TFakeConnection>(set, 0);
  EXPECT_EQ(set.Admit(first, A), TAdmission::Waiting);
  EXPECT_EQ(old->closeAsked, 1);
  EXPECT_EQ(set.Admit(second, A), TAdmission::Refused);
  EXPECT_EQ(set.Count(), 2u);

  // Asking is not closing: until "old" has left, the newcomer stays out.
  now += 100;
  set.Expire();
  EXPECT_EQ(first->started, 0);
  EXPECT_EQ(set.Count(), 2u);

  old.reset();
  EXPECT_EQ(first->started, 1);
  EXPECT_EQ(set.Count(), 2u);
  EXPECT_EQ(set.WaitingCount(), 0u);
}

TEST(ConnectionSet, AWaiterWhoseConnectionStayedAsksAnotherThenGivesUp)
{
  TConnectionLimits limits;
  limits.total = 2;
  TMillis now = 1000;
  TConnectionSet set(limits, nullptr, [&] { return now; });
  const auto asked = std::make_shared<TFakeConnection>(set, 5);
  const auto later = std::make_shared<TFakeConnection>(set, 0);
  ASSERT_EQ(set.Admit(asked, A), TAdmission::Admitted);
  ASSERT_EQ(set.Admit(later, B), TAdmission::Admitted);
  auto newcomer = std::make_shared<TFakeConnection>(set, 0);
  ASSERT_EQ(set.Admit(newcomer, A), TAdmission::Waiting);
  std::weak_ptr<TFakeConnection> waiting = newcomer;
  newcomer.reset();

  // "asked" began a request instead of closing; "later" goes idle.
  asked->SetIdle(0);
  later->SetIdle(now);
  now += TConnectionSet::AskAgainAfter - 1;
  set.Expire();
  EXPECT_EQ(later->closeAsked, 0) << "asked again before its time";
  now += 1;
  set.Expire();
  EXPECT_EQ(later->closeAsked, 1);
  EXPECT_EQ(set.TakeRefused(), 0u);

  // Neither goes: at MaxWait the newcomer is dropped (it closes) and counted.
  now += TConnectionSet::MaxWait;
  set.Expire();
  EXPECT_TRUE(waiting.expired());
  EXPECT_EQ(set.WaitingCount(), 0u);
  EXPECT_EQ(set.TakeRefused(), 1u);
  EXPECT_EQ(set.Count(), 2u);
}

TEST(ConnectionSet, ShutdownDropsWaitersAndAdmitsNoneAfterwards)
{
  TConnectionLimits limits;
  limits.perAddress = 1;
  TConnectionSet set(limits);
  auto idle = std::make_shared<TFakeConnection>(set, 5);
  ASSERT_EQ(set.Admit(idle, A), TAdmission::Admitted);
  auto newcomer = std::make_shared<TFakeConnection>(set, 0);
  ASSERT_EQ(set.Admit(newcomer, A), TAdmission::Waiting);
  std::weak_ptr<TFakeConnection> waiting = newcomer;
  newcomer.reset();

  set.ShutdownAll();
  EXPECT_TRUE(idle->shutdownAsked);
  EXPECT_TRUE(waiting.expired());
  idle.reset();
  EXPECT_EQ(set.Count(), 0u);
}

// Newcomers, closes, requests and time in a long seeded random order: at
// every step the set holds no more than its limits, and a newcomer that is
// started is counted.
TEST(ConnectionSet, NeverHoldsMoreThanItsLimitsWhateverTheOrder)
{
  TConnectionLimits limits;
  limits.total = 6;
  limits.perAddress = 4;
  TMillis now = 1000;
  TConnectionSet set(limits, nullptr, [&] { return now; });
  const std::uint32_t addresses[] = {A, B, A + 2};
  std::vector<std::pair<std::shared_ptr<TFakeConnection>, std::uint32_t>> held; // every one not yet let go of
  std::mt19937 random(17);
  std::size_t waited = 0;
  for (int step = 0; step < 20'000; ++step)
  {
    const unsigned choice = random() % 10;
    if (choice < 4)
    {
      const std::uint32_t address = addresses[random() % 3];
      auto connection = std::make_shared<TFakeConnection>(set, 0);
      const TAdmission admission = set.Admit(connection, address);
      if (admission == TAdmission::Admitted)
        connection->Start();
      waited += admission == TAdmission::Waiting ? 1 : 0;
      // The test holds only what it may close; the set holds waiters.
      if (admission == TAdmission::Admitted)
        held.emplace_back(std::move(connection), address);
      else if (admission == TAdmission::Waiting)
        held.emplace_back(connection, address);
    }
    else if (choice < 6 && !held.empty())
    {
      // A started connection closes (a waiting one cannot: it has not begun).
      const std::size_t i = random() % held.size();
      if (held[i].first->started > 0)
      {
        held[i] = std::move(held.back());
        held.pop_back();
      }
    }
    else if (choice < 9 && !held.empty())
    {
      TFakeConnection& connection = *held[random() % held.size()].first;
      if (connection.started > 0)
        connection.SetIdle(random() % 2 ? 0 : now);
    }
    else
    {
      now += static_cast<TMillis>(random() % 400);
      set.Expire();
    }
    std::map<std::uint32_t, std::size_t> perAddress;
    std::size_t started = 0;
    for (const auto& [connection, address] : held)
      if (connection->started > 0)
      {
        ASSERT_EQ(connection->started, 1) << "started twice";
        ++started;
        ++perAddress[address];
      }
    ASSERT_EQ(set.Count(), started) << "step " << step;
    ASSERT_LE(started, limits.total) << "step " << step;
    for (const auto& [address, count] : perAddress)
      ASSERT_LE(count, limits.perAddress) << "step " << step;
  }
  EXPECT_GT(waited, 100u) << "the limits were seldom reached: the test proves little";
}
} // namespace

namespace
{
TEST(ConnectionSet, KeepsWhatRequestsHoldAndItsPeakSinceItWasLastTaken)
{
  TConnectionSet set({});
  EXPECT_EQ(set.RequestBytes(), 0u);
  set.AddRequestBytes(60'000);
  set.AddRequestBytes(70'000);
  set.AddRequestBytes(-60'000);
  EXPECT_EQ(set.RequestBytes(), 70'000u);
  EXPECT_EQ(set.TakeRequestBytesPeak(), 130'000u);
  // Taking it starts the next peak from what is held now.
  EXPECT_EQ(set.TakeRequestBytesPeak(), 70'000u);
  set.AddRequestBytes(-70'000);
  EXPECT_EQ(set.RequestBytes(), 0u);
  EXPECT_EQ(set.TakeRequestBytesPeak(), 70'000u);
  EXPECT_EQ(set.TakeRequestBytesPeak(), 0u);
}
} // namespace
