#include "integration/History.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <utility>

namespace history
{
namespace
{
constexpr TMicros Never = std::numeric_limits<TMicros>::max();
// The look-ups of unknown cookies an instance makes per client address and
// second (README, "Keeping sessions in Redis"); only for the explanation of
// a violation, never a rule.
constexpr std::size_t LookUpsPerSecond = 32;
constexpr TMicros LookUpWindow = 1'000'000;

std::int64_t SteadyMicros()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

bool EndsSession(TOutcome aOutcome)
{
  return aOutcome == TOutcome::Ended || aOutcome == TOutcome::Fresh;
}

using TSessionKey = std::pair<int, int>; // browser, session

// The rules, over one record. Each Check* looks at one operation.
class TChecker
{
public:
  TChecker(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults, const TRules& aRules)
    : mOps(aOperations)
    , mFaults(aFaults)
    , mRules(aRules)
  {
    for (std::size_t i = 0; i < mOps.size(); ++i)
    {
      const TOperation& op = mOps[i];
      if (op.mBrowser >= 0)
        mSessions[{op.mBrowser, op.mSession}].ops.push_back(i);
      if (op.mOutcome == TOutcome::Ended)
        mEndedAnswers[{op.mInstance, op.mIncarnation, op.mAddress}].push_back(op.mAnswered);
    }
    for (auto& [key, session] : mSessions)
      Gather(session);
    for (auto& [process, times] : mEndedAnswers)
      std::sort(times.begin(), times.end());
    FindFaultWindows();
  }

  std::vector<TViolation> Run()
  {
    for (std::size_t i = 0; i < mOps.size(); ++i)
    {
      const TOperation& op = mOps[i];
      CheckAnswer(i);
      if (op.mBrowser < 0)
      {
        if (op.mOutcome == TOutcome::Live || op.mOutcome == TOutcome::OtherPage)
          Add(TRule::MadeUpCookieLive, i, {}, "a cookie no server made shows a page of a session");
        continue;
      }
      const TSession& session = mSessions.at({op.mBrowser, op.mSession});
      if (op.mOutcome == TOutcome::Live || op.mOutcome == TOutcome::OtherPage)
      {
        CheckValue(i, session);
        CheckNotAfterEnd(i, session);
      }
      if (EndsSession(op.mOutcome))
        CheckEndWasAsked(i, session);
    }
    std::sort(mFound.begin(), mFound.end(), [this](const TViolation& aLeft, const TViolation& aRight) {
      return mOps[aLeft.mOperation].mSent < mOps[aRight.mOperation].mSent;
    });
    return std::move(mFound);
  }

private:
  struct TWindow
  {
    TMicros began;
    TMicros ended;
  };

  // What the rules ask of one session again and again, found once.
  struct TSession
  {
    std::vector<std::size_t> ops;
    // The opening of its login page (index 0) and its confirmed writes
    // (their values' indices), by the time their answers came: one write at
    // a time, so the indices rise with it.
    std::vector<std::pair<TMicros, std::size_t>> confirmed;
    std::map<std::string, TMicros> typedAt; // each value typed, when it was first sent
    std::optional<std::size_t> loggedOut;   // the first answer to a logout that ended it
    std::optional<std::size_t> ended;       // the first other answer that ended it
  };

  void Gather(TSession& aSession) const
  {
    for (const std::size_t i : aSession.ops)
    {
      const TOperation& op = mOps[i];
      if (Opened(op) || ConfirmedWrite(op))
        aSession.confirmed.emplace_back(op.mAnswered, i);
      if (op.mKind == TKind::Write)
      {
        const auto [at, added] = aSession.typedAt.emplace(op.mTyped, op.mSent);
        at->second = std::min(at->second, op.mSent);
      }
      const bool logoutEnded =
        op.mKind == TKind::Logout && (op.mOutcome == TOutcome::LoggedOut || op.mOutcome == TOutcome::Ended);
      const bool otherEnded = op.mKind != TKind::Logout && EndsSession(op.mOutcome);
      std::optional<std::size_t>& first = logoutEnded ? aSession.loggedOut : aSession.ended;
      if ((logoutEnded || otherEnded) && (!first || op.mAnswered < mOps[*first].mAnswered))
        first = i;
    }
    std::sort(aSession.confirmed.begin(), aSession.confirmed.end());
  }

  static bool Opened(const TOperation& aOperation)
  {
    return aOperation.mKind == TKind::Start && aOperation.mOutcome == TOutcome::Live;
  }

  int IndexOf(const TOperation& aConfirmed) const
  {
    return Opened(aConfirmed) ? 0 : ParseValue(aConfirmed.mTyped).value_or(TValue{}).mIndex;
  }

  void Add(TRule aRule, std::size_t aOperation, std::optional<std::size_t> aCause, std::string aWhy)
  {
    mFound.push_back({aRule, aOperation, aCause, std::move(aWhy)});
  }

  // When a fault is under way: a stopped or killed instance until its next
  // start has reported its port, a frozen or restarting Redis, a burst of
  // made-up cookies.
  void FindFaultWindows()
  {
    for (const TFault& fault : mFaults)
    {
      TWindow window{fault.mBegan, fault.mEnded};
      if (fault.mKind == TFaultKind::Stop || fault.mKind == TFaultKind::Kill)
      {
        window.ended = Never;
        for (const TFault& start : mFaults)
          if (start.mKind == TFaultKind::Start && start.mInstance == fault.mInstance && start.mBegan >= fault.mBegan)
            window.ended = std::min(window.ended, start.mEnded);
      }
      mWindows.push_back(window);
    }
  }

  // Whether [aFrom, aTo] meets a fault or the grace after it.
  bool DuringFault(TMicros aFrom, TMicros aTo) const
  {
    return std::any_of(mWindows.begin(), mWindows.end(), [&](const TWindow& aWindow) {
      const TMicros end = aWindow.ended == Never ? Never : aWindow.ended + mRules.mBusyGrace;
      return aWindow.began <= aTo && aFrom <= end;
    });
  }

  // When the process aInstance/aIncarnation got its SIGTERM or SIGKILL
  // (aKillOnly: its SIGKILL); Never if it did not.
  TMicros WentDown(int aInstance, int aIncarnation, bool aKillOnly = false) const
  {
    TMicros at = Never;
    for (const TFault& fault : mFaults)
      if ((fault.mKind == TFaultKind::Kill || (!aKillOnly && fault.mKind == TFaultKind::Stop))
          && fault.mInstance == aInstance && fault.mIncarnation == aIncarnation)
        at = std::min(at, fault.mBegan);
    return at;
  }

  // Whether what aOperation's answer confirmed may have been lost by the
  // time aUntil: its process was killed within the crash window after it.
  bool MayBeLost(const TOperation& aOperation, TMicros aUntil) const
  {
    const TMicros killed = WentDown(aOperation.mInstance, aOperation.mIncarnation, true);
    return killed != Never && killed <= aUntil && aOperation.mAnswered >= killed - mRules.mCrashWindow;
  }

  static bool ConfirmedWrite(const TOperation& aOperation)
  {
    return aOperation.mKind == TKind::Write && aOperation.mOutcome == TOutcome::Live
        && aOperation.mShown == aOperation.mTyped;
  }

  // Answers no browser may get, whatever the session: any status but the
  // framework's own pages, 503 away from faults, silence from a process no
  // one stopped.
  void CheckAnswer(std::size_t aIndex)
  {
    const TOperation& op = mOps[aIndex];
    switch (op.mOutcome)
    {
    case TOutcome::Unexpected:
      Add(TRule::ErrorAnswer, aIndex, {},
          "status " + std::to_string(op.mStatus) + (op.mRetryAfter ? " with Retry-After" : ""));
      break;
    case TOutcome::Busy:
      if (!DuringFault(op.mSent, op.mAnswered))
        Add(TRule::BusyWithoutFault, aIndex, {}, "503 with Retry-After, and no fault under way or just over");
      break;
    case TOutcome::NoAnswer:
      if (WentDown(op.mInstance, op.mIncarnation) > op.mAnswered)
        Add(TRule::NoAnswerWithoutFault, aIndex, {}, "no answer, and its process was neither stopped nor killed");
      break;
    default:
      break;
    }
  }

  // The value a live page shows: typed into this session before the answer
  // came, and not older than any write confirmed before the request was sent
  // (unless that write's process was killed right after confirming it).
  // Another page than the login page is older than every value: the start
  // of the session opened the login page.
  void CheckValue(std::size_t aIndex, const TSession& aSession)
  {
    const TOperation& op = mOps[aIndex];
    if (op.mKind == TKind::Write && op.mShown != op.mTyped)
      Add(TRule::WriteNotShown, aIndex, {},
          "the post of \"" + op.mTyped + "\" answered "
            + (op.mOutcome == TOutcome::Live ? "a page showing \"" + op.mShown + "\"" : "another page"));
    int shown = op.mOutcome == TOutcome::Live ? 0 : -1;
    if (!op.mShown.empty())
    {
      const std::optional<TValue> value = ParseValue(op.mShown);
      if (!value || value->mBrowser != op.mBrowser || value->mSession != op.mSession)
      {
        Add(TRule::UnknownValue, aIndex, {}, "shows \"" + op.mShown + "\", never typed into this session");
        return;
      }
      shown = value->mIndex;
      const auto typed = aSession.typedAt.find(op.mShown);
      if (typed == aSession.typedAt.end() || typed->second > op.mAnswered)
      {
        Add(TRule::UnknownValue, aIndex, {}, "shows \"" + op.mShown + "\", not typed before the answer came");
        return;
      }
    }
    // The newest confirmation before the request was sent that was not lost.
    std::optional<std::size_t> newest;
    auto at = std::lower_bound(aSession.confirmed.begin(), aSession.confirmed.end(),
                               std::make_pair(op.mSent, std::size_t{0}));
    while (at != aSession.confirmed.begin() && !newest)
    {
      --at;
      if (!MayBeLost(mOps[at->second], op.mAnswered))
        newest = at->second;
    }
    if (!newest || IndexOf(mOps[*newest]) <= shown)
      return;
    const TOperation& confirmed = mOps[*newest];
    Add(TRule::StaleRead, aIndex, newest,
        (op.mOutcome == TOutcome::Live ? "shows \"" + op.mShown + "\"" : "shows " + op.mPage) + ", but "
          + (Opened(confirmed) ? "the login page" : "\"" + confirmed.mTyped + "\"") + " was confirmed "
          + std::to_string((op.mSent - confirmed.mAnswered) / 1000) + " ms before it was sent, by "
          + (SameProcess(op, confirmed) ? "the same process" : "another process") + " (#"
          + std::to_string(confirmed.mNumber) + ")");
  }

  void CheckNotAfterEnd(std::size_t aIndex, const TSession& aSession)
  {
    const TOperation& op = mOps[aIndex];
    for (const bool logout : {true, false})
    {
      const std::optional<std::size_t> end = logout ? aSession.loggedOut : aSession.ended;
      if (!end || op.mSent <= mOps[*end].mAnswered)
        continue;
      Add(logout ? TRule::LiveAfterLogout : TRule::LiveAfterEnded, aIndex, end,
          std::string("a live page, sent ") + std::to_string((op.mSent - mOps[*end].mAnswered) / 1000)
            + " ms after the answer \"" + OutcomeName(mOps[*end].mOutcome) + "\" came (#"
            + std::to_string(mOps[*end].mNumber) + ")");
      return;
    }
  }

  // A session ends only when its browser logs out, or when what made it
  // was lost with a killed process (its start or a change within the crash
  // window before the SIGKILL), or when Redis restarted empty while no
  // running process held it.
  void CheckEndWasAsked(std::size_t aIndex, const TSession& aSession)
  {
    const TOperation& op = mOps[aIndex];
    for (const std::size_t other : aSession.ops)
    {
      const TOperation& logout = mOps[other];
      if (logout.mKind == TKind::Logout && logout.mOutcome != TOutcome::Busy && logout.mSent <= op.mAnswered)
        return;
    }
    for (const std::size_t other : aSession.ops)
    {
      const TOperation& change = mOps[other];
      const bool made = (change.mKind == TKind::Start
                         && (change.mOutcome == TOutcome::Started || change.mOutcome == TOutcome::Live))
                     || ConfirmedWrite(change);
      if (made && MayBeLost(change, op.mAnswered))
        return;
    }
    for (const TFault& fault : mFaults)
      if (fault.mKind == TFaultKind::RestartStore && fault.mBegan <= op.mAnswered
          && HeldByNoOne(aSession.ops, fault.mBegan))
        return;
    // What the session was last known to hold, and what may explain the
    // answer: its start or its newest change not long before, a burst of
    // made-up cookies, many "session ended" answers to the same address.
    std::optional<std::size_t> made;
    const auto before = std::lower_bound(aSession.confirmed.begin(), aSession.confirmed.end(),
                                         std::make_pair(op.mSent, std::size_t{0}));
    if (before != aSession.confirmed.begin())
      made = std::prev(before)->second;
    std::string why = std::string("\"") + OutcomeName(op.mOutcome) + "\" for a session never logged out";
    if (made)
      why += std::string(mOps[*made].mKind == TKind::Start ? "; it started " : "; its newest change was confirmed ")
           + std::to_string((op.mSent - mOps[*made].mAnswered) / 1000) + " ms before, by "
           + (SameProcess(op, mOps[*made]) ? "the same process" : "another process") + " (#"
           + std::to_string(mOps[*made].mNumber) + ")";
    if (std::any_of(mFaults.begin(), mFaults.end(), [&](const TFault& aFault) {
          return aFault.mKind == TFaultKind::MadeUpCookies && aFault.mBegan <= op.mAnswered
              && op.mSent <= aFault.mEnded + LookUpWindow;
        }))
      why += "; within a second after a burst of made-up cookies";
    const std::size_t ended = EndedAnswersBefore(op);
    if (ended > LookUpsPerSecond)
      why += "; its process had answered \"session ended\" to this address " + std::to_string(ended)
           + " times in the second before (it looks up at most " + std::to_string(LookUpsPerSecond)
           + " unknown cookies an address a second)";
    Add(TRule::EndWithoutLogout, aIndex, made, why);
  }

  static bool SameProcess(const TOperation& aLeft, const TOperation& aRight)
  {
    return aLeft.mInstance == aRight.mInstance && aLeft.mIncarnation == aRight.mIncarnation;
  }

  // "Session ended" answers of aOp's process to aOp's address in the second
  // before aOp's answer.
  std::size_t EndedAnswersBefore(const TOperation& aOp) const
  {
    const auto found = mEndedAnswers.find({aOp.mInstance, aOp.mIncarnation, aOp.mAddress});
    if (found == mEndedAnswers.end())
      return 0;
    const std::vector<TMicros>& times = found->second;
    return std::upper_bound(times.begin(), times.end(), aOp.mAnswered)
         - std::upper_bound(times.begin(), times.end(), aOp.mAnswered - 1'000'000);
  }

  // Whether, at aAt, the session may have been held by no running process
  // (only Redis had it): a process that answered it since its last live
  // answer before aAt, or that was asked and never answered, had been
  // stopped or killed by then.
  bool HeldByNoOne(const std::vector<std::size_t>& aSession, TMicros aAt) const
  {
    TMicros lastLiveSent = std::numeric_limits<TMicros>::min();
    TMicros lastLiveAnswered = std::numeric_limits<TMicros>::min();
    for (const std::size_t other : aSession)
    {
      const TOperation& op = mOps[other];
      if ((op.mOutcome == TOutcome::Live || op.mOutcome == TOutcome::OtherPage || op.mOutcome == TOutcome::Started)
          && op.mAnswered <= aAt
          && op.mAnswered > lastLiveAnswered)
      {
        lastLiveAnswered = op.mAnswered;
        lastLiveSent = op.mSent;
      }
    }
    for (const std::size_t other : aSession)
    {
      const TOperation& op = mOps[other];
      if (op.mSent > aAt || op.mOutcome == TOutcome::Busy || EndsSession(op.mOutcome))
        continue;
      if (op.mOutcome != TOutcome::NoAnswer && op.mAnswered < lastLiveSent)
        continue;
      if (WentDown(op.mInstance, op.mIncarnation) <= aAt)
        return true;
    }
    return false;
  }

  const std::vector<TOperation>& mOps;
  const std::vector<TFault>& mFaults;
  const TRules mRules;
  std::map<TSessionKey, TSession> mSessions;
  // When each process answered "session ended" to each address, in order.
  std::map<std::tuple<int, int, std::string>, std::vector<TMicros>> mEndedAnswers;
  std::vector<TWindow> mWindows;
  std::vector<TViolation> mFound;
};

} // namespace

const char* OutcomeName(TOutcome aOutcome)
{
  switch (aOutcome)
  {
  case TOutcome::Live: return "live";
  case TOutcome::Started: return "started";
  case TOutcome::OtherPage: return "another page";
  case TOutcome::Fresh: return "a new session's page";
  case TOutcome::Ended: return "session ended";
  case TOutcome::LoggedOut: return "logged out";
  case TOutcome::Busy: return "busy";
  case TOutcome::Unexpected: return "unexpected";
  case TOutcome::NoAnswer: return "no answer";
  }
  return "?";
}

const char* RuleName(TRule aRule)
{
  switch (aRule)
  {
  case TRule::StaleRead: return "stale read";
  case TRule::UnknownValue: return "a value never typed";
  case TRule::WriteNotShown: return "a write answered with another value";
  case TRule::LiveAfterLogout: return "live page after the logout";
  case TRule::LiveAfterEnded: return "live page after \"session ended\"";
  case TRule::EndWithoutLogout: return "session ended without a logout";
  case TRule::MadeUpCookieLive: return "made-up cookie got a live page";
  case TRule::ErrorAnswer: return "error answer";
  case TRule::BusyWithoutFault: return "503 without a fault";
  case TRule::NoAnswerWithoutFault: return "no answer without a fault";
  }
  return "?";
}

THistory::THistory()
  : mStart(SteadyMicros())
{
}

TMicros THistory::Now() const
{
  return SteadyMicros() - mStart;
}

void THistory::Add(TOperation aOperation)
{
  std::lock_guard lock(mMutex);
  aOperation.mNumber = mOperations.size() + 1;
  mOperations.push_back(std::move(aOperation));
}

void THistory::Add(const TFault& aFault)
{
  std::lock_guard lock(mMutex);
  mFaults.push_back(aFault);
}

std::vector<TOperation> THistory::TakeOperations()
{
  std::lock_guard lock(mMutex);
  return std::move(mOperations);
}

std::vector<TFault> THistory::TakeFaults()
{
  std::lock_guard lock(mMutex);
  return std::move(mFaults);
}

std::string ValueName(int aBrowser, int aSession, int aIndex)
{
  if (aIndex == 0)
    return {};
  return "b" + std::to_string(aBrowser) + "s" + std::to_string(aSession) + "v" + std::to_string(aIndex);
}

std::optional<TValue> ParseValue(const std::string& aText)
{
  static const std::regex Form("b(\\d{1,6})s(\\d{1,6})v(\\d{1,6})");
  std::smatch match;
  if (!std::regex_match(aText, match, Form))
    return std::nullopt;
  const TValue value{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3])};
  if (value.mIndex == 0 || ValueName(value.mBrowser, value.mSession, value.mIndex) != aText)
    return std::nullopt;
  return value;
}

std::vector<TViolation> Check(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults,
                              const TRules& aRules)
{
  return TChecker(aOperations, aFaults, aRules).Run();
}

} // namespace history
