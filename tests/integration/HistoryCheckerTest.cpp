/*
 * Runs the history checker on small records built by hand and compares the rules it reports with
 * the rules each case expects. The helpers build operations for browser 0's session 1. They take
 * times in milliseconds and store them in microseconds. Op derives the status and Retry-After from
 * the outcome; Write, Read, Answered and Fault adjust what it builds. Before Check runs, each
 * case's operations are numbered from 1 in listing order, and a mismatch prints the Report of the
 * whole record. A second test checks that ValueName's text parses back to its three parts and that
 * near misses do not parse.
 */
#include "integration/History.h"
#include "integration/HistoryReport.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The checker of History.h on histories written by hand: what the README
// allows passes, each rule finds what it is for. Times are in milliseconds
// from the start of a history; browser 0's session 1 on instances 0 (a) and
// 1 (b), first processes, unless a row says otherwise.
using namespace history;

namespace history
{
// Rules by name in gtest's messages.
void PrintTo(TRule aRule, std::ostream* aOut)
{
  *aOut << RuleName(aRule);
}
} // namespace history

namespace
{
std::string V(int aIndex)
{
  // Index 0 yields the empty value a session starts with, as the second test asserts.
  return ValueName(0, 1, aIndex);
}

TOperation Op(TKind aKind, int aInstance, int aSentMs, int aAnsweredMs, TOutcome aOutcome)
{
  // Every operation built here shares one address and the first incarnation; cases change a field
  // afterwards when they need something else.
  TOperation op;
  op.mBrowser = 0;
  op.mSession = 1;
  op.mKind = aKind;
  op.mInstance = aInstance;
  op.mIncarnation = 1;
  // 10 ms becomes 10'000, the microseconds TMicros counts.
  op.mSent = aSentMs * 1000;
  op.mAnswered = aAnsweredMs * 1000;
  op.mOutcome = aOutcome;
  // Ended gives 500, Busy gives 503, and every other outcome gives 200. So NoAnswer or Unexpected
  // rows need Answered to set their real status.
  op.mStatus = aOutcome == TOutcome::Ended ? 500 : aOutcome == TOutcome::Busy ? 503 : 200;
  op.mRetryAfter = aOutcome == TOutcome::Busy;
  op.mAddress = "127.0.0.2";
  return op;
}

// The start sequence's last step: the login page, empty.
TOperation Opened(int aInstance, int aSentMs, int aAnsweredMs)
{
  // A Live start with mShown left empty stands for the login page showing the empty value.
  return Op(TKind::Start, aInstance, aSentMs, aAnsweredMs, TOutcome::Live);
}

TOperation Write(int aInstance, int aSentMs, int aAnsweredMs, int aIndex, TOutcome aOutcome = TOutcome::Live)
{
  TOperation op = Op(TKind::Write, aInstance, aSentMs, aAnsweredMs, aOutcome);
  op.mTyped = V(aIndex);
  // Only a Live write shows a value, and that value is the one typed; for any other outcome mShown
  // stays empty.
  if (aOutcome == TOutcome::Live)
    op.mShown = op.mTyped;
  return op;
}

TOperation Read(int aInstance, int aSentMs, int aAnsweredMs, const std::string& aShown)
{
  TOperation op = Op(TKind::Read, aInstance, aSentMs, aAnsweredMs, TOutcome::Live);
  op.mShown = aShown;
  return op;
}

TOperation Answered(TOperation aOp, TOutcome aOutcome, int aStatus)
{
  // The operation arrives by value, so the row passed in is left unchanged; Retry-After again
  // follows Busy, as in Op.
  aOp.mOutcome = aOutcome;
  aOp.mStatus = aStatus;
  aOp.mRetryAfter = aOutcome == TOutcome::Busy;
  return aOp;
}

TFault Fault(TFaultKind aKind, int aInstance, int aBeganMs, int aEndedMs, int aIncarnation = 1)
{
  // The braces follow TFault's field order: kind, instance, incarnation, began, ended. Start
  // faults pass 2 for the process they bring up.
  return {aKind, aInstance, aIncarnation, aBeganMs * 1000, aEndedMs * 1000};
}

struct TCase
{
  const char* name;
  std::vector<TOperation> operations;
  std::vector<TFault> faults;
  std::vector<TRule> found; // in the order of the operations' sending
};
} // namespace

TEST(HistoryChecker, PassesWhatTheReadmeAllowsAndFindsEachViolation)
{
  const TCase cases[] = {
    // What the README allows.
    {"a confirmed value read back at another instance",
     {Opened(0, 0, 1), Write(0, 10, 11, 1), Read(1, 20, 21, V(1))}, {}, {}},
    {"a read sent before the write was confirmed shows the value before it",
     {Opened(0, 0, 1), Write(0, 10, 14, 1), Read(1, 12, 13, "")}, {}, {}},
    {"a write lost with its process, killed within the crash window after it",
     {Opened(0, 0, 1), Write(0, 10, 11, 1), Write(0, 5000, 5001, 2), Read(1, 5300, 5301, V(1))},
     {Fault(TFaultKind::Kill, 0, 5200, 5210)},
     {}},
    {"reads sent before the logout's answer may show the page",
     {Opened(0, 0, 1), Read(1, 10, 30, ""), Op(TKind::Logout, 0, 12, 20, TOutcome::LoggedOut),
      Op(TKind::Read, 1, 40, 41, TOutcome::Ended)},
     {},
     {}},
    {"a logout that was not answered may have ended the session",
     {Opened(0, 0, 1), Op(TKind::Logout, 0, 10, 20, TOutcome::NoAnswer), Op(TKind::Read, 1, 40, 41, TOutcome::Ended)},
     {Fault(TFaultKind::Kill, 0, 15, 16)},
     {}},
    {"503 with Retry-After while Redis is frozen and shortly after",
     {Opened(0, 0, 1), Op(TKind::Read, 1, 1000, 1001, TOutcome::Busy), Op(TKind::Read, 1, 4500, 4501, TOutcome::Busy)},
     {Fault(TFaultKind::FreezeStore, -1, 900, 2000, 0)},
     {}},
    {"503 with Retry-After while an instance is down, until its start",
     {Opened(0, 0, 1), Op(TKind::Read, 1, 2000, 2001, TOutcome::Busy)},
     {Fault(TFaultKind::Stop, 0, 100, 200), Fault(TFaultKind::Start, 0, 5000, 5100, 2)},
     {}},
    {"no answer from a process stopped meanwhile",
     {Opened(0, 0, 1), Answered(Read(0, 10, 30, ""), TOutcome::NoAnswer, 0)},
     {Fault(TFaultKind::Stop, 0, 20, 25)},
     {}},
    {"a session started just before its process was killed is gone",
     {Opened(0, 0, 1), Op(TKind::Read, 1, 200, 201, TOutcome::Ended)},
     {Fault(TFaultKind::Kill, 0, 100, 110)},
     {}},
    {"a session only Redis held, lost with a Redis restarted empty",
     {Opened(0, 0, 1), Read(0, 10, 11, ""), Op(TKind::Read, 1, 3000, 3001, TOutcome::Ended)},
     {Fault(TFaultKind::Stop, 0, 1000, 1100), Fault(TFaultKind::Start, 0, 1200, 1300, 2),
      Fault(TFaultKind::RestartStore, -1, 2000, 2100, 0)},
     {}},

    // What each rule finds.
    {"a confirmed value not seen by a read sent after it",
     {Opened(0, 0, 1), Write(0, 10, 11, 1), Write(0, 20, 21, 2), Read(1, 30, 31, V(1))},
     {},
     {TRule::StaleRead}},
    {"a write confirmed long before its process was killed is lost",
     {Opened(0, 0, 1), Write(0, 10, 11, 1), Read(1, 3000, 3001, "")},
     {Fault(TFaultKind::Kill, 0, 2000, 2010)},
     {TRule::StaleRead}},
    {"another page than the login page the start opened",
     {Opened(0, 0, 1), Answered(Read(1, 10, 11, ""), TOutcome::OtherPage, 200)},
     {},
     {TRule::StaleRead}},
    {"a value of another session, and one not typed yet",
     {Opened(0, 0, 1), Read(1, 10, 11, ValueName(0, 2, 1)), Read(1, 20, 21, V(1)), Write(0, 30, 31, 1)},
     {},
     {TRule::UnknownValue, TRule::UnknownValue}},
    {"a write answered with the value before it",
     {Opened(0, 0, 1), Write(0, 10, 11, 1), [] {
        // The write types V(2), but its page shows V(1), the value confirmed before it.
        TOperation op = Write(1, 20, 21, 2);
        op.mShown = V(1);
        return op;
      }()},
     {},
     {TRule::WriteNotShown}},
    {"a live page after the logout's answer, on another instance",
     {Opened(0, 0, 1), Op(TKind::Logout, 0, 10, 11, TOutcome::LoggedOut), Read(1, 200, 201, "")},
     {},
     {TRule::LiveAfterLogout}},
    {"a session said to have ended, live again",
     {Opened(0, 0, 1), Op(TKind::Read, 1, 10, 11, TOutcome::Ended), Read(0, 200, 201, "")},
     {},
     {TRule::EndWithoutLogout, TRule::LiveAfterEnded}},
    {"a session ended without a logout, its start long before any kill",
     {Opened(0, 0, 1), Op(TKind::Read, 1, 2000, 2001, TOutcome::Ended)},
     {Fault(TFaultKind::Kill, 0, 1000, 1010)},
     {TRule::EndWithoutLogout}},
    {"a session held by a running process, ended by a Redis restarted empty",
     {Opened(0, 0, 1), Read(0, 10, 11, ""), Op(TKind::Read, 1, 3000, 3001, TOutcome::Ended)},
     {Fault(TFaultKind::RestartStore, -1, 2000, 2100, 0)},
     {TRule::EndWithoutLogout}},
    {"503 with Retry-After long after the last fault",
     {Opened(0, 0, 1), Op(TKind::Read, 1, 9000, 9001, TOutcome::Busy)},
     {Fault(TFaultKind::FreezeStore, -1, 900, 2000, 0)},
     {TRule::BusyWithoutFault}},
    {"any other 5xx",
     {Opened(0, 0, 1), Answered(Read(1, 10, 11, ""), TOutcome::Unexpected, 502)},
     {},
     {TRule::ErrorAnswer}},
    {"no answer from a process no one stopped",
     {Opened(0, 0, 1), Answered(Read(1, 10, 11, ""), TOutcome::NoAnswer, 0)},
     {Fault(TFaultKind::Stop, 1, 500, 600)},
     {TRule::NoAnswerWithoutFault}},
    {"a made-up cookie with a live page",
     {[] {
       TOperation op = Read(0, 10, 11, "");
       // Read fills in browser 0's session; resetting both to -1 marks the cookie as made up.
       op.mKind = TKind::MadeUp;
       op.mBrowser = -1;
       op.mSession = -1;
       return op;
     }()},
     {},
     {TRule::MadeUpCookieLive}},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<TOperation> operations = c.operations;
    // These numbers mimic THistory::Add's numbering, while violation indices refer to positions in
    // this vector.
    for (std::size_t i = 0; i < operations.size(); ++i)
      operations[i].mNumber = i + 1;
    // The default rules set a 300 ms crash window and a 3 s busy grace, and the cases' times sit
    // on either side of them. The write at 5000 ms ends 199 ms before the kill at 5200, so it may
    // be lost; the write at 10 ms ends 1989 ms before the kill at 2000, so it may not. A 503 at
    // 4500 ms is 2.5 s after the freeze ended at 2000 and passes; one at 9000 ms is 7 s after and
    // is flagged.
    const std::vector<TViolation> violations = Check(operations, c.faults, TRules{});
    std::vector<TRule> found;
    for (const TViolation& violation : violations)
      found.push_back(violation.mRule);
    // The streamed report is built only when the comparison fails. Instances 0 and 1 are passed
    // under the names the header comment gives them.
    EXPECT_EQ(found, c.found) << Report(operations, c.faults, violations, {"a", "b"}, true);
  }
}

TEST(HistoryChecker, ValueNamesAreReadBackAndNothingElseIs)
{
  // Browser, session and index are three distinct numbers, so a swapped field would show up.
  const std::optional<TValue> value = ParseValue(ValueName(3, 14, 15));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->mBrowser, 3);
  EXPECT_EQ(value->mSession, 14);
  EXPECT_EQ(value->mIndex, 15);
  // Index 0 has no text, which is why a fresh session reads back as empty.
  EXPECT_EQ(ValueName(3, 14, 0), "");
  // Each text must be rejected: the empty value, an index 0 written out, an index with a leading
  // zero, a missing index, extra characters before or after, and an unrelated name.
  for (const char* text : {"", "b3s14v0", "b3s14v015", "b3s14", "xb3s14v15", "b3s14v15x", "user-1"})
  {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseValue(text));
  }
}
