/*
 * Turns a judged history into text. Summary counts operations by kind and outcome, faults by kind
 * and in start order, and violations by rule, with how many sessions each touches and how many
 * came before any fault. Report groups violations by rule and by browser session; for each shown
 * group it prints the first violation's reason, the session's operations around it with >> for the
 * violating one and * for its cause, the faults near it and the rest of the group. Describe gives
 * the single line used for an operation or a fault in both.
 */
#include "integration/HistoryReport.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace history
{
namespace
{
using TSessionKey = std::pair<int, int>; // browser, session

const char* KindName(TKind aKind)
{
  switch (aKind)
  {
  case TKind::Start: return "start";
  case TKind::Read: return "read";
  case TKind::Write: return "write";
  case TKind::Logout: return "logout";
  case TKind::MadeUp: return "made-up";
  }
  // Reached only by a value outside the listed enumerators.
  return "?";
}


// Microseconds to milliseconds with one decimal, e.g. 12345 gives "12.3".
std::string Millis(TMicros aMicros)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(aMicros) / 1000.0);
  return text;
}

// Name#incarnation, with ? for an index outside aNames, such as -1.
std::string InstanceName(const std::vector<std::string>& aNames, int aInstance, int aIncarnation)
{
  const std::string name =
    aInstance >= 0 && static_cast<std::size_t>(aInstance) < aNames.size() ? aNames[aInstance] : "?";
  return name + "#" + std::to_string(aIncarnation);
}

std::string Describe(const TOperation& aOp, const std::vector<std::string>& aNames)
{
  std::ostringstream out;
  out << "#" << aOp.mNumber << "  " << Millis(aOp.mSent) << " → " << Millis(aOp.mAnswered) << " ms  ";
  // A negative mBrowser marks an operation of no browser, shown as made-up.
  if (aOp.mBrowser >= 0)
    out << "b" << aOp.mBrowser << "/s" << aOp.mSession;
  else
    out << "made-up";
  out << "  " << KindName(aOp.mKind) << " at " << InstanceName(aNames, aOp.mInstance, aOp.mIncarnation) << ": ";
  if (aOp.mOutcome == TOutcome::NoAnswer)
    out << "no answer";
  else
    out << aOp.mStatus << " " << OutcomeName(aOp.mOutcome);
  if (aOp.mOutcome == TOutcome::Live)
    out << " \"" << aOp.mShown << "\"";
  if (aOp.mKind == TKind::Write)
    out << " (typed \"" << aOp.mTyped << "\")";
  if (aOp.mRetryAfter)
    out << " Retry-After";
  if (!aOp.mPage.empty())
    out << " [" << aOp.mPage << "]";
  out << "  cookie " << (aOp.mCookie.empty() ? "(none)" : aOp.mCookie);
  // The cookie set is shown only when it differs from the one sent.
  if (!aOp.mSetCookie.empty() && aOp.mSetCookie != aOp.mCookie)
    out << " → " << aOp.mSetCookie;
  if (!aOp.mAddress.empty())
    out << "  from " << aOp.mAddress;
  return out.str();
}

std::string Describe(const TFault& aFault, const std::vector<std::string>& aNames)
{
  std::string text = Millis(aFault.mBegan) + " → " + Millis(aFault.mEnded) + " ms  " + FaultName(aFault.mKind);
  // The instance is left out for faults with a negative mInstance.
  if (aFault.mInstance >= 0)
    text += " " + InstanceName(aNames, aFault.mInstance, aFault.mIncarnation);
  return text;
}
} // namespace

const char* FaultName(TFaultKind aKind)
{
  switch (aKind)
  {
  case TFaultKind::Stop: return "stop (SIGTERM)";
  case TFaultKind::Kill: return "kill (SIGKILL)";
  case TFaultKind::Start: return "start";
  case TFaultKind::FreezeStore: return "Redis frozen (SIGSTOP)";
  case TFaultKind::RestartStore: return "Redis restarted empty";
  case TFaultKind::MadeUpCookies: return "made-up cookies";
  case TFaultKind::KillMaster: return "Redis master killed (SIGKILL)";
  case TFaultKind::FailOver: return "Redis failover by hand";
  case TFaultKind::FreezeMaster: return "Redis master frozen past the sentinels' patience";
  case TFaultKind::SentinelDown: return "a sentinel down";
  }
  return "?";
}

std::string Summary(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults,
                    const std::vector<TViolation>& aViolations, const std::vector<std::string>& aInstanceNames)
{
  // std::map orders kinds, outcomes, faults and rules by their enum values in the output.
  std::map<TKind, std::map<TOutcome, std::size_t>> byKind;
  for (const TOperation& op : aOperations)
    ++byKind[op.mKind][op.mOutcome];
  std::ostringstream out;
  out << aOperations.size() << " operations\n";
  for (const auto& [kind, outcomes] : byKind)
  {
    std::size_t total = 0;
    std::string parts;
    for (const auto& [outcome, count] : outcomes)
    {
      total += count;
      parts += std::string(parts.empty() ? "" : ", ") + OutcomeName(outcome) + " " + std::to_string(count);
    }
    out << "  " << KindName(kind) << " " << total << ": " << parts << "\n";
  }
  std::map<TFaultKind, std::size_t> faults;
  for (const TFault& fault : aFaults)
    ++faults[fault.mKind];
  out << aFaults.size() << " faults\n";
  for (const auto& [kind, count] : faults)
    out << "  " << FaultName(kind) << " " << count << "\n";
  std::vector<TFault> inOrder = aFaults;
  std::sort(inOrder.begin(), inOrder.end(),
            [](const TFault& aLeft, const TFault& aRight) { return aLeft.mBegan < aRight.mBegan; });
  out << "  in order:";
  // Faults sorted by start time, three to a line.
  for (std::size_t i = 0; i < inOrder.size(); ++i)
    out << (i % 3 == 0 ? "\n    " : "; ") << Describe(inOrder[i], aInstanceNames);
  out << "\n";
  std::map<TRule, std::pair<std::size_t, std::set<TSessionKey>>> rules;
  for (const TViolation& violation : aViolations)
  {
    const TOperation& op = aOperations[violation.mOperation];
    auto& [count, sessions] = rules[violation.mRule];
    ++count;
    // Sessions are counted by the (browser, session) pair of each violating operation, each pair
    // once.
    sessions.insert({op.mBrowser, op.mSession});
  }
  // Those before the first fault happened with no fault at all.
  TMicros firstFault = std::numeric_limits<TMicros>::max();
  for (const TFault& fault : aFaults)
    firstFault = std::min(firstFault, fault.mBegan);
  std::map<TRule, std::size_t> beforeFaults;
  for (const TViolation& violation : aViolations)
    if (aOperations[violation.mOperation].mAnswered < firstFault)
      ++beforeFaults[violation.mRule];
  out << aViolations.size() << " violations\n";
  for (const auto& [rule, found] : rules)
    out << "  " << RuleName(rule) << ": " << found.first << ", in " << found.second.size() << " sessions ("
        << beforeFaults[rule] << " before the first fault)\n";
  return out.str();
}

std::string Report(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults,
                   const std::vector<TViolation>& aViolations, const std::vector<std::string>& aInstanceNames,
                   bool aEvery, std::size_t aExamplesPerRule)
{
  // Violations come sorted by the time their operation was sent; they are
  // grouped by rule and session, each group shown by its first.
  using TGroupKey = std::pair<TRule, TSessionKey>;
  std::map<TGroupKey, std::vector<const TViolation*>> groups;
  std::map<TRule, std::vector<TGroupKey>> byRule;
  std::map<TRule, std::size_t> counts;
  for (const TViolation& violation : aViolations)
  {
    const TOperation& op = aOperations[violation.mOperation];
    const TGroupKey key{violation.mRule, {op.mBrowser, op.mSession}};
    // byRule keeps each rule's sessions in the order their first violation appears.
    if (groups[key].empty())
      byRule[violation.mRule].push_back(key);
    groups[key].push_back(&violation);
    ++counts[violation.mRule];
  }
  std::map<TSessionKey, std::vector<std::size_t>> sessions;
  for (std::size_t i = 0; i < aOperations.size(); ++i)
    sessions[{aOperations[i].mBrowser, aOperations[i].mSession}].push_back(i);
  std::ostringstream out;
  for (const auto& [rule, keys] : byRule)
  {
    out << "\n=== " << RuleName(rule) << ": " << counts[rule] << " in " << keys.size() << " sessions\n";
    constexpr std::size_t MaxOneLine = 20;
    std::size_t shown = 0;
    for (const TGroupKey& key : keys)
    {
      const std::vector<const TViolation*>& group = groups[key];
      // Beyond the first aExamplesPerRule sessions: one line each for the next 20, then a count of
      // the rest, then nothing; e.g. with 3 examples, sessions 4 to 23 get a line and the 24th
      // prints the count of itself and those after.
      if (!aEvery && shown >= aExamplesPerRule)
      {
        if (shown == aExamplesPerRule)
          out << "\n   the first violation of each other session:\n";
        if (shown < aExamplesPerRule + MaxOneLine)
          out << "     " << Describe(aOperations[group.front()->mOperation], aInstanceNames) << "\n       ("
              << group.front()->mWhy << ")\n";
        else if (shown == aExamplesPerRule + MaxOneLine)
          out << "     ... and " << keys.size() - shown << " more sessions\n";
        ++shown;
        continue;
      }
      ++shown;
      const TViolation& first = *group.front();
      const TOperation& op = aOperations[first.mOperation];
      out << "\n" << first.mWhy << "\n";
      // The operations of its session from a second before it was sent to
      // shortly after its answer, and its cause however long before.
      std::vector<std::size_t> around;
      for (const std::size_t i : sessions[key.second])
      {
        const TOperation& other = aOperations[i];
        // Kept: those answered from 1 s before its send and sent up to 0.3 s after its answer
        // (times in microseconds), itself, and its cause.
        if ((other.mAnswered >= op.mSent - 1'000'000 && other.mSent <= op.mAnswered + 300'000)
            || i == first.mOperation || (first.mCause && i == *first.mCause))
          around.push_back(i);
      }
      // The cause may belong to another session, so it is added when the session list did not hold
      // it.
      if (first.mCause && std::find(around.begin(), around.end(), *first.mCause) == around.end())
        around.push_back(*first.mCause);
      std::sort(around.begin(), around.end(), [&](std::size_t aLeft, std::size_t aRight) {
        return aOperations[aLeft].mSent < aOperations[aRight].mSent;
      });
      constexpr std::size_t MaxLines = 24;
      // Over 24 lines: a window of 24 starting up to 16 before the violating one, clamped to the
      // list, with the cause put in front when outside; e.g. 40 lines with it at 30 keep 14 to 37.
      if (around.size() > MaxLines)
      {
        // The lines nearest the violating operation, and its cause.
        const auto at = std::find(around.begin(), around.end(), first.mOperation) - around.begin();
        const std::ptrdiff_t from =
          std::clamp<std::ptrdiff_t>(at - 16, 0, static_cast<std::ptrdiff_t>(around.size() - MaxLines));
        std::vector<std::size_t> kept(around.begin() + from, around.begin() + from + MaxLines);
        if (first.mCause && std::find(kept.begin(), kept.end(), *first.mCause) == kept.end())
          kept.insert(kept.begin(), *first.mCause);
        around = kept;
      }
      for (const std::size_t i : around)
        out << (i == first.mOperation ? "  >> " : first.mCause && i == *first.mCause ? "   * " : "     ")
            << Describe(aOperations[i], aInstanceNames) << "\n";
      // Faults overlapping the span from 5 s before the send to 1 s after the answer.
      for (const TFault& fault : aFaults)
        if (fault.mEnded >= op.mSent - 5'000'000 && fault.mBegan <= op.mAnswered + 1'000'000)
          out << "     fault: " << Describe(fault, aInstanceNames) << "\n";
      if (group.size() > 1)
      {
        // A lost value makes every later read of its session stale: the
        // first few say enough, unless every one is asked for.
        constexpr std::size_t MaxFollowing = 12;
        out << "   and " << group.size() - 1 << " more of this rule in this session:\n";
        // At most 12 of the rest unless aEvery; the ellipsis shows when more than 12 remain.
        for (std::size_t n = 1; n < group.size() && (aEvery || n <= MaxFollowing); ++n)
          out << "     " << Describe(aOperations[group[n]->mOperation], aInstanceNames) << "\n       ("
              << group[n]->mWhy << ")\n";
        if (!aEvery && group.size() > MaxFollowing + 1)
          out << "     ...\n";
      }
    }
  }
  return out.str();
}
} // namespace history
