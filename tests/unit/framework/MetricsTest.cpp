#include "server/Metrics.h"

#include "core/Counters.h"
#include "core/PrometheusText.h"
#include "design/Designs.h"
#include "session/SessionTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace
{
struct TEscapeCase
{
  std::string_view input;
  std::string_view label; // as written in a label value
  std::string_view help;  // as written in a HELP line
};
} // namespace

TEST(PrometheusText, EscapesLabelValuesAndHelpTexts)
{
  const TEscapeCase cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},          // a quote ends a label value, not a help text
      {"a\\b", "a\\\\b", "a\\\\b"},        // backslash in both
      {"a\nb", "a\\nb", "a\\nb"},          // line feed in both
      {"\\n", "\\\\n", "\\\\n"},           // a backslash before "n" is not a line feed
      {"caf\xC3\xA9 \t", "caf\xC3\xA9 \t", "caf\xC3\xA9 \t"}, // other bytes as they are
      {"", "", ""},
  };
  for (const TEscapeCase& c : cases)
  {
    SCOPED_TRACE(std::string(c.input));
    TPrometheusText text;
    text.Family("m", "gauge", c.input);
    text.Sample("m", {{"l", c.input}}, std::uint64_t(1));
    EXPECT_EQ(text.Text(), "# HELP m " + std::string(c.help) + "\n# TYPE m gauge\nm{l=\"" + std::string(c.label) +
                               "\"} 1\n");
  }
}

TEST(PrometheusText, WritesLabelsInOrderAndNumbersExactly)
{
  TPrometheusText text;
  text.Sample("a", {}, std::uint64_t(0));
  text.Sample("b", {{"x", "1"}, {"y", "2"}}, std::numeric_limits<std::uint64_t>::max());
  text.Sample("c", {}, std::uint64_t(9'007'199'254'740'993)); // 2^53 + 1: no double holds it
  text.Sample("d", {}, 0.1);
  text.Sample("e", {}, std::numeric_limits<double>::infinity());
  text.Sample("f", {}, -std::numeric_limits<double>::infinity());
  text.Sample("g", {}, std::nan(""));
  text.Sample("h", {}, 1797167728.43);
  EXPECT_EQ(text.Text(), "a 0\n"
                         "b{x=\"1\",y=\"2\"} 18446744073709551615\n"
                         "c 9007199254740993\n"
                         "d 0.1\n"
                         "e +Inf\n"
                         "f -Inf\n"
                         "g NaN\n"
                         "h 1797167728.43\n");
}

TEST(PrometheusText, HistogramBucketsAreCumulativeEndingWithInfAndCount)
{
  TPrometheusText text;
  const double bounds[] = {0.0001, 0.25, 1};
  const std::uint64_t counts[] = {2, 0, 3, 4}; // the last: above every bound
  text.Histogram("h", {{"l", "v"}}, bounds, counts, 12.5);
  EXPECT_EQ(text.Text(), "h_bucket{l=\"v\",le=\"0.0001\"} 2\n"
                         "h_bucket{l=\"v\",le=\"0.25\"} 2\n"
                         "h_bucket{l=\"v\",le=\"1\"} 5\n"
                         "h_bucket{l=\"v\",le=\"+Inf\"} 9\n"
                         "h_sum{l=\"v\"} 12.5\n"
                         "h_count{l=\"v\"} 9\n");

  TPrometheusText bare;
  const std::uint64_t none[] = {0, 0, 0, 0};
  bare.Histogram("h", {}, bounds, none, 0);
  EXPECT_EQ(bare.Text(), "h_bucket{le=\"0.0001\"} 0\nh_bucket{le=\"0.25\"} 0\nh_bucket{le=\"1\"} 0\n"
                         "h_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n");
}

TEST(PrometheusText, ValidNameFollowsPrometheusRules)
{
  const struct
  {
    std::string_view name;
    bool metric;
    bool label;
  } cases[] = {
      {"quorlane_http_requests_total", true, true},
      {"_x", true, true},
      {"a:b", true, false},  // colons: metric names only
      {"__name", true, false}, // reserved for labels
      {"x9", true, true},
      {"9x", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"", false, false},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(TPrometheusText::ValidName(c.name), c.metric) << c.name;
    EXPECT_EQ(TPrometheusText::ValidName(c.name, true), c.label) << c.name;
  }
}

TEST(Counters, AnswerGoesToItsListenerClassAndDurationBucket)
{
  using I = TCounterIndex;
  const struct
  {
    bool secure;
    int status;
    std::size_t index;
  } classes[] = {
      {false, 100, I::Answers + 0}, {false, 199, I::Answers + 0}, {false, 200, I::Answers + 1},
      {false, 304, I::Answers + 2}, {false, 404, I::Answers + 3}, {false, 499, I::Answers + 3},
      {false, 503, I::Answers + 4}, {false, 599, I::Answers + 4}, {true, 200, I::Answers + 6},
      {true, 400, I::Answers + 8},
  };
  for (const auto& c : classes)
    EXPECT_EQ(I::Answer(c.secure, c.status), c.index) << c.status << (c.secure ? " https" : " http");

  // A duration equal to a bound is in that bound's bucket; a nanosecond more
  // is in the next; beyond the last bound is the last bucket.
  EXPECT_EQ(I::DurationBucket(0), I::Durations);
  EXPECT_EQ(I::DurationBucket(DurationBoundsNanos[0]), I::Durations);
  EXPECT_EQ(I::DurationBucket(DurationBoundsNanos[0] + 1), I::Durations + 1);
  EXPECT_EQ(I::DurationBucket(DurationBoundsNanos[5]), I::Durations + 5);
  EXPECT_EQ(I::DurationBucket(DurationBoundsNanos.back()), I::Durations + DurationBoundsNanos.size() - 1);
  EXPECT_EQ(I::DurationBucket(DurationBoundsNanos.back() + 1), I::Durations + DurationBoundsNanos.size());

  TCounterBlock block;
  block.CountAnswer(true, 404, 1500, std::chrono::nanoseconds(DurationBoundsNanos[2]));
  block.CountAnswer(true, 200, 500, std::chrono::nanoseconds(-5)); // a clock that stepped back: 0
  EXPECT_EQ(block.Get(I::Answer(true, 404)), 1u);
  EXPECT_EQ(block.Get(I::Answer(true, 200)), 1u);
  EXPECT_EQ(block.Get(I::Durations + 2), 1u);
  EXPECT_EQ(block.Get(I::Durations + 0), 1u);
  EXPECT_EQ(block.Get(I::DurationNanos), static_cast<std::uint64_t>(DurationBoundsNanos[2]));
  EXPECT_EQ(block.Get(I::BytesSent + 1), 2000u);
  EXPECT_EQ(block.Get(I::BytesSent + 0), 0u);
}

TEST(Counters, SumsEveryWorkersBlockAndTheSharedOne)
{
  using I = TCounterIndex;
  constexpr int PerThread = 20'000;
  TCounters counters(3);
  TCounters other(1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 3; ++i)
    threads.emplace_back([&counters, i] {
      const TCounters::TBinding owned(counters, i);
      for (int n = 0; n < PerThread; ++n)
      {
        counters.ThreadBlock(i).CountAnswer(false, 200, 10, std::chrono::nanoseconds(1));
        counters.Add(I::SessionsStarted);
      }
    });
  // Threads without a block of this set count on its shared block, at the
  // same time: a thread that owns another set's block, and one that owns none.
  threads.emplace_back([&counters, &other] {
    const TCounters::TBinding owned(other, 0);
    for (int n = 0; n < PerThread; ++n)
      counters.Add(I::Ended(TSessionEnd::Expiry));
  });
  for (int n = 0; n < PerThread; ++n)
    counters.Add(I::Ended(TSessionEnd::Shutdown));
  for (std::thread& thread : threads)
    thread.join();

  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(counters.ThreadBlock(i).Get(I::SessionsStarted), std::uint64_t(PerThread)) << "on its own block";
  const TCounterValues sum = counters.Sum();
  EXPECT_EQ(sum[I::Answer(false, 200)], 3u * PerThread);
  EXPECT_EQ(sum[I::Durations], 3u * PerThread);
  EXPECT_EQ(sum[I::DurationNanos], 3u * PerThread);
  EXPECT_EQ(sum[I::BytesSent], 30u * PerThread);
  EXPECT_EQ(sum[I::SessionsStarted], 3u * PerThread);
  EXPECT_EQ(sum[I::Ended(TSessionEnd::Expiry)], std::uint64_t(PerThread));
  EXPECT_EQ(sum[I::Ended(TSessionEnd::Shutdown)], std::uint64_t(PerThread));
  EXPECT_EQ(other.Sum()[I::Ended(TSessionEnd::Expiry)], 0u);
}

namespace
{
class SessionCounts : public ::testing::Test
{
protected:
  SessionCounts() : mServices(mDesigns), mTable([this] { return mNow; }, {60'000, 600'000}, mServices, {3, 3})
  {
    mTable.SetCounters(&mCounters);
  }

  std::shared_ptr<TIWApplication> Started()
  {
    auto session = mTable.Create(1);
    if (session)
      mTable.Insert(session);
    return session;
  }
  void End(const std::shared_ptr<TIWApplication>& aSession)
  {
    std::unique_lock lock(aSession->Lock());
    mTable.Remove(*aSession);
    lock.unlock();
    DestroySession(*aSession);
  }
  std::uint64_t Ended(TSessionEnd aWhy) const { return mCounters.Sum()[TCounterIndex::Ended(aWhy)]; }
  std::uint64_t Count(std::size_t aIndex) const { return mCounters.Sum()[aIndex]; }

  TMillis mNow = 1'000'000;
  TCounters mCounters{1};
  TDesigns mDesigns;
  TSessionServices mServices;
  TSessionTable mTable;
};
} // namespace

TEST_F(SessionCounts, CountsStartsAndEveryEndByReasonAndKeepsTheLiveNumber)
{
  auto loggedOut = Started();
  auto notFound = Started();
  auto idle = Started();
  EXPECT_EQ(Count(TCounterIndex::SessionsStarted), 3u);
  EXPECT_EQ(mTable.Count(), 3u);

  loggedOut->Terminate();
  End(loggedOut);
  notFound->Terminate(TSessionEnd::NotFound);
  End(notFound);
  EXPECT_EQ(Ended(TSessionEnd::Logout), 1u);
  EXPECT_EQ(Ended(TSessionEnd::NotFound), 1u);
  EXPECT_EQ(mTable.Count(), 1u);
  End(notFound); // already gone: not counted again
  EXPECT_EQ(Ended(TSessionEnd::NotFound), 1u);

  // At the limit (3), a newcomer ends the oldest fresh session.
  auto second = Started();
  auto third = Started();
  auto fourth = Started();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(Ended(TSessionEnd::Eviction), 1u);
  EXPECT_TRUE(idle->Dead());
  EXPECT_EQ(mTable.Count(), 3u);

  // A session taken up from the store under a key the table lacks.
  End(fourth);
  auto restored = mTable.CreateWithKey(NewSessionKey(), 1);
  ASSERT_TRUE(restored);
  EXPECT_EQ(mTable.InsertUnlessPresent(restored), nullptr);
  EXPECT_EQ(Count(TCounterIndex::SessionsRestored), 1u);
  EXPECT_EQ(Count(TCounterIndex::SessionsStarted), 6u);

  mNow += 60'000;
  EXPECT_EQ(mTable.ExpireIdle().destroyed, 3u);
  EXPECT_EQ(Ended(TSessionEnd::Expiry), 3u);
  EXPECT_EQ(mTable.Count(), 0u);

  Started();
  Started();
  mTable.DestroyAll();
  EXPECT_EQ(Ended(TSessionEnd::Shutdown), 2u);
  EXPECT_EQ(mTable.Count(), 0u);
  // Every session started has ended, each once.
  std::uint64_t ended = 0;
  for (std::size_t why = 0; why < SessionEndCount; ++why)
    ended += Ended(static_cast<TSessionEnd>(why));
  EXPECT_EQ(ended, Count(TCounterIndex::SessionsStarted) + Count(TCounterIndex::SessionsRestored));
}

TEST(ProcessFigures, AreThisProcesssOwn)
{
  const TProcessFigures figures = ReadProcessFigures();
  EXPECT_GT(figures.residentBytes, 0);
  EXPECT_GT(figures.virtualBytes, figures.residentBytes);
  EXPECT_GE(figures.openDescriptors, 3) << "standard input, output and error at least";
  // Started before now, and not before this machine's clock was plausible.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(figures.startTimeSeconds, now + 1);
  EXPECT_GT(figures.startTimeSeconds, now - 24 * 3600.0 * 365);
}
