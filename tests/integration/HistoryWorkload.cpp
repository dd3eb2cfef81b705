#include "integration/HistoryWorkload.h"

#include "integration/HistoryCluster.h"
#include "integration/HistoryReport.h"
#include "support/RedisProcess.h"
#include "support/SentinelGroup.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <unistd.h>

namespace fs = std::filesystem;

namespace history
{
namespace
{
using TClock = std::chrono::steady_clock;

// The writer writes every 50 ms, so the crash window is that and a margin;
// reports come quickly so that /$/status is fresh.
constexpr int WriteIntervalMs = 50;
constexpr TMicros CrashMargin = 250'000;
// Once Redis answers again, the instances write within a second or two what
// waited for it; no instance is stopped or killed until then, nor while
// Redis is frozen or down. What an instance changed while Redis could not
// be reached is lost with that instance (the README says so), and the
// checker has no rule for that case: the faults never make it.
constexpr auto StoreSettle = std::chrono::seconds(3);
// How long the sentinels may take to replace a master (about 2.5 s after a
// SIGKILL with a down-after time of 1 s), and to demote a failed-over master
// that still runs (at their next look at it, up to about 10 s later).
constexpr auto MasterSwitchBound = std::chrono::seconds(20);
// The session store's recovery window (5 s), in the history's microseconds.
constexpr TMicros RecoveryWindow = 5'000'000;
// Browsers run this long before the first fault and after the last one:
// a 503 there (past the grace after the last fault) is one too many, and
// any other violation happened without a fault at all.
constexpr auto QuietStart = std::chrono::seconds(4);
constexpr auto QuietEnd = std::chrono::seconds(5);
// Browsers come from a few client addresses, three from each, as from
// offices behind one address each; the instances limit their look-ups of
// unknown cookies per address.
constexpr int BrowsersPerOffice = 3;
// How long a browser keeps a session before it logs out, in milliseconds.
// Each logout is followed by three probes, look-ups that find nothing: an
// office's three browsers make about six a second, well below the 32 an
// instance allows an address.
constexpr std::pair<int, int> SessionLife{300, 2500};

std::string OfficeAddress(int aOffice)
{
  return "127.0.0." + std::to_string(2 + aOffice);
}

std::mt19937_64 Seeded(std::uint64_t aSeed, std::uint64_t aStream)
{
  std::seed_seq sequence{static_cast<std::uint32_t>(aSeed), static_cast<std::uint32_t>(aSeed >> 32),
                         static_cast<std::uint32_t>(aStream)};
  return std::mt19937_64(sequence);
}

int Roll(std::mt19937_64& aRandom, int aBelow)
{
  return std::uniform_int_distribution<int>(0, aBelow - 1)(aRandom);
}

std::chrono::milliseconds Between(std::mt19937_64& aRandom, int aLowMs, int aHighMs)
{
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(aLowMs, aHighMs)(aRandom));
}

// Another instance than aInstance, chosen by aRandom.
int OtherThan(int aInstance, int aCount, std::mt19937_64& aRandom)
{
  return (aInstance + 1 + Roll(aRandom, aCount - 1)) % aCount;
}

// A cookie value no server made, of the shape of aReal, as an attacker who
// knows the shape makes them: its characters replaced by others of the same
// kind, but for the part after a last dot (a route, today) and the
// character before it (base64's last character carries padding bits, which
// a well-formed identifier leaves zero).
std::string MadeUpCookie(std::string aReal, std::mt19937_64& aRandom)
{
  static const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t dot = aReal.rfind('.');
  const std::size_t end = dot == std::string::npos ? aReal.size() : dot;
  for (std::size_t i = 0; i + 1 < end; ++i)
    if (Alphabet.find(aReal[i]) != std::string::npos)
      aReal[i] = Alphabet[Roll(aRandom, static_cast<int>(Alphabet.size()))];
  return aReal;
}

// One browser: a session at a time, into which it types its values one
// write at a time, reading them back through any instance on several
// connections at once, and now and then logging out. The sessions it
// ended it still asks for a while, as another tab would (probes): each
// must stay ended. A session that ended without its logout is followed by
// a pause, as its user reads the page, before a new one starts.
class TBrowser
{
public:
  TBrowser(int aId, TCluster& aCluster, THistory& aHistory, std::uint64_t aSeed)
    : mId(aId)
    , mAddress(OfficeAddress(aId / BrowsersPerOffice))
    , mCluster(aCluster)
    , mHistory(aHistory)
    , mRandom(Seeded(aSeed, static_cast<std::uint64_t>(aId) + 1))
  {
  }

  void Run(const std::atomic<bool>& aStop)
  {
    while (!aStop)
      Step();
  }

  // Once the faults are over: its session read at every instance in turn,
  // and the probes still due.
  void FinishReads()
  {
    for (int i = 0; i < mCluster.Count() && mLive; ++i)
      Send({Request(TKind::Read, i)});
    std::vector<TRequest> probes;
    AddDueProbes(probes, true);
    if (!probes.empty())
      Exchange(mCluster, mHistory, probes, mRandom);
  }

private:
  struct TGhost
  {
    int mSession = 0;
    std::vector<std::string> mCookies; // every value its cookie had
    std::vector<TMicros> mDue;         // when to probe it
  };

  void Step()
  {
    if (!mLive)
      return StartSession();
    if (mLoggingOut || mHistory.Now() >= mLogoutAt)
    {
      mLoggingOut = true;
      return Logout(Roll(mRandom, 2) == 0);
    }
    const int roll = Roll(mRandom, 100);
    if (roll < 30)
      Reads();
    else if (roll < 45)
      Write(false);
    else if (roll < 65)
      Write(true);
    else
      WriteThenSplitReads();
  }

  TRequest Request(TKind aKind, int aInstance) const
  {
    TRequest request;
    request.mKind = aKind;
    request.mBrowser = mId;
    request.mSession = mSession;
    request.mInstance = aInstance;
    request.mCookie = mCookie;
    request.mSource = mAddress;
    if (aKind == TKind::Write)
    {
      request.mMethod = "POST";
      request.mTarget = "/page/TLogin";
      request.mTyped = ValueName(mId, mSession, mNext);
      request.mBody = "edtID=" + request.mTyped + "&edtPwd=pw-" + request.mTyped;
    }
    else if (aKind == TKind::Logout)
      request.mTarget = "/page/TBye";
    return request;
  }

  int AnyInstance() { return mCluster.PickRunning(mRandom); }

  // The start sequence, all on the instance that answered the first request.
  void StartSession()
  {
    ++mSession;
    mNext = 1;
    mCookie.clear();
    mCookies.clear();
    TRequest request = Request(TKind::Start, AnyInstance());
    request.mTarget = "/";
    for (const char* next : {"/$/start?w=1200&h=800", "/page/TLogin", ""})
    {
      const std::vector<TExchanged> answer = Exchange(mCluster, mHistory, {request}, mRandom);
      if (!answer[0].mSent)
        return; // its process is gone: the session is left as it was
      const TOperation& op = answer[0].mOperation;
      if (!op.mSetCookie.empty())
        mCookie = op.mSetCookie;
      const TOutcome expected = request.mTarget == "/page/TLogin" ? TOutcome::Live : TOutcome::Started;
      if (op.mOutcome != expected || mCookie.empty())
      {
        std::this_thread::sleep_for(op.mOutcome == TOutcome::Busy ? Between(mRandom, 20, 80)
                                                                  : Between(mRandom, 100, 300));
        return;
      }
      request = Request(TKind::Start, op.mInstance);
      request.mTarget = next;
      request.mExact = true;
      request.mIncarnation = op.mIncarnation;
    }
    mCookies.push_back(mCookie);
    mLive = true;
    // Half of the users read the login page a moment before they type,
    // long enough for a writer's round; the others type at once.
    if (Roll(mRandom, 2) == 0)
      std::this_thread::sleep_for(Between(mRandom, 100, 300));
    mLogoutAt = mHistory.Now() + Between(mRandom, SessionLife.first, SessionLife.second).count() * 1000;
  }

  void Reads()
  {
    std::vector<TRequest> batch;
    for (int n = 1 + Roll(mRandom, 4); n > 0; --n)
      batch.push_back(Request(TKind::Read, AnyInstance()));
    Send(std::move(batch));
  }

  // A write, alone or with reads on other connections sent around it.
  void Write(bool aWithReads)
  {
    std::vector<TRequest> batch{Request(TKind::Write, AnyInstance())};
    if (aWithReads)
      for (int n = 1 + Roll(mRandom, 3); n > 0; --n)
        batch.push_back(Request(TKind::Read, AnyInstance()));
    std::shuffle(batch.begin(), batch.end(), mRandom);
    for (TRequest& request : batch)
      request.mDelay = std::chrono::microseconds(Roll(mRandom, 1500));
    Send(std::move(batch));
  }

  // What found a lost update: a change confirmed by one instance, then
  // reads split over it and the others at once.
  void WriteThenSplitReads()
  {
    const std::vector<TExchanged> written = Send({Request(TKind::Write, AnyInstance())});
    const TOperation& write = written[0].mOperation;
    if (!mLive || write.mOutcome != TOutcome::Live || write.mShown != write.mTyped)
      return;
    std::vector<TRequest> batch{Request(TKind::Read, write.mInstance)};
    for (int n = 1 + Roll(mRandom, 3); n > 0; --n)
      batch.push_back(Request(TKind::Read, OtherThan(write.mInstance, mCluster.Count(), mRandom)));
    Send(std::move(batch));
  }

  // A logout, alone (perhaps with a read beside it), or sent 1 to 3 ms
  // after reads of the session went to other instances: it must win,
  // whatever those reads do on the way.
  void Logout(bool aAfterReadsElsewhere)
  {
    const int at = AnyInstance();
    std::vector<TRequest> batch;
    TRequest logout = Request(TKind::Logout, at);
    if (aAfterReadsElsewhere)
    {
      for (int n = 1 + Roll(mRandom, 3); n > 0; --n)
        batch.push_back(Request(TKind::Read, OtherThan(at, mCluster.Count(), mRandom)));
      logout.mDelay = std::chrono::microseconds(1000 + Roll(mRandom, 2001));
    }
    else if (Roll(mRandom, 2) == 0)
      batch.push_back(Request(TKind::Read, AnyInstance()));
    batch.push_back(logout);
    // Unanswered, or answered 503, it is sent again at the next step.
    Send(std::move(batch));
  }

  // Sends aBatch with the probes that are due, and follows the answers as a
  // browser does, in the order they came.
  std::vector<TExchanged> Send(std::vector<TRequest> aBatch)
  {
    AddDueProbes(aBatch, false);
    std::vector<TExchanged> results = Exchange(mCluster, mHistory, aBatch, mRandom);
    std::vector<const TOperation*> answers;
    for (const TExchanged& result : results)
      if (result.mSent)
        answers.push_back(&result.mOperation);
    std::sort(answers.begin(), answers.end(),
              [](const TOperation* aLeft, const TOperation* aRight) { return aLeft->mAnswered < aRight->mAnswered; });
    bool busy = false;
    const bool wasLoggingOut = mLoggingOut;
    for (const TOperation* answer : answers)
    {
      busy = busy || answer->mOutcome == TOutcome::Busy;
      Follow(*answer);
    }
    if (!mLive && !wasLoggingOut)
      std::this_thread::sleep_for(Between(mRandom, 100, 300));
    else if (busy)
      std::this_thread::sleep_for(Between(mRandom, 20, 80));
    return results;
  }

  void Follow(const TOperation& aAnswer)
  {
    if (!mLive || aAnswer.mSession != mSession)
      return; // a probe, or a late answer of an ended session
    if (!aAnswer.mSetCookie.empty() && aAnswer.mSetCookie != mCookie)
    {
      mCookie = aAnswer.mSetCookie;
      if (std::find(mCookies.begin(), mCookies.end(), mCookie) == mCookies.end())
        mCookies.push_back(mCookie);
    }
    switch (aAnswer.mOutcome)
    {
    case TOutcome::Live:
    case TOutcome::OtherPage:
      // The value is typed, whatever the page showed; a new one is next.
      if (aAnswer.mKind == TKind::Write && aAnswer.mTyped == ValueName(mId, mSession, mNext))
        ++mNext;
      break;
    case TOutcome::Ended:
    case TOutcome::Fresh:
    case TOutcome::LoggedOut:
      EndSession();
      break;
    default:
      // Busy or unanswered: the same write or logout goes again.
      break;
    }
  }

  void EndSession()
  {
    TGhost ghost;
    ghost.mSession = mSession;
    ghost.mCookies = mCookies;
    const TMicros now = mHistory.Now();
    for (const auto& [low, high] : {std::pair{0, 30}, std::pair{150, 400}, std::pair{600, 1500}})
      ghost.mDue.push_back(now + Between(mRandom, low, high).count() * 1000);
    mGhosts.push_back(std::move(ghost));
    mLive = false;
    mLoggingOut = false;
  }

  void AddDueProbes(std::vector<TRequest>& aBatch, bool aAll)
  {
    const TMicros now = mHistory.Now();
    for (TGhost& ghost : mGhosts)
    {
      const auto due = std::remove_if(ghost.mDue.begin(), ghost.mDue.end(), [&](TMicros aAt) {
        if (!aAll && aAt > now)
          return false;
        TRequest probe = Request(TKind::Read, AnyInstance());
        probe.mSession = ghost.mSession;
        probe.mCookie = Roll(mRandom, 3) > 0 ? ghost.mCookies.back()
                                             : ghost.mCookies[Roll(mRandom, static_cast<int>(ghost.mCookies.size()))];
        aBatch.push_back(probe);
        return true;
      });
      ghost.mDue.erase(due, ghost.mDue.end());
    }
    std::erase_if(mGhosts, [](const TGhost& aGhost) { return aGhost.mDue.empty(); });
  }

  const int mId;
  const std::string mAddress;
  TCluster& mCluster;
  THistory& mHistory;
  std::mt19937_64 mRandom;
  int mSession = 0;
  bool mLive = false;
  bool mLoggingOut = false;
  int mNext = 1;         // the index of the value to type next
  TMicros mLogoutAt = 0; // when its session is logged out
  std::string mCookie;
  std::vector<std::string> mCookies; // every value the session's cookie had
  std::vector<TGhost> mGhosts;
};

// The faults, one kind after another in a shuffled order, with quiet
// stretches between them. At least one instance runs at any time.
class TFaultMaker
{
public:
  TFaultMaker(TCluster& aCluster, THistory& aHistory, TRedisProcess* aRedis, TSentinelGroup* aSentinels,
              int aOffices, std::uint64_t aSeed)
    : mCluster(aCluster)
    , mHistory(aHistory)
    , mRedis(aRedis)
    , mSentinels(aSentinels)
    , mOffices(aOffices)
    , mRandom(Seeded(aSeed, 0))
  {
  }

  // Until aUntil, and at least until every kind was done once; every
  // instance runs again when it returns.
  void Run(TClock::time_point aUntil)
  {
    std::vector<TFaultKind> kinds = {TFaultKind::Stop, TFaultKind::Kill, TFaultKind::MadeUpCookies};
    if (mRedis)
      kinds.insert(kinds.end(), {TFaultKind::FreezeStore, TFaultKind::RestartStore});
    if (mSentinels)
      kinds.insert(kinds.end(),
                   {TFaultKind::KillMaster, TFaultKind::FailOver, TFaultKind::FreezeMaster, TFaultKind::SentinelDown});
    for (bool first = true; first || TClock::now() < aUntil; first = false)
    {
      std::shuffle(kinds.begin(), kinds.end(), mRandom);
      for (const TFaultKind kind : kinds)
      {
        if (!first && TClock::now() >= aUntil)
          break;
        std::this_thread::sleep_for(Between(mRandom, 1000, 4000));
        Do(kind);
      }
    }
  }

  const std::vector<std::string>& Failures() const { return mFailures; }

private:
  void Do(TFaultKind aKind)
  {
    switch (aKind)
    {
    case TFaultKind::Stop: return TakeDownAndUp(SIGTERM);
    case TFaultKind::Kill: return TakeDownAndUp(SIGKILL);
    case TFaultKind::FreezeStore: return FreezeStore();
    case TFaultKind::RestartStore: return RestartStore();
    case TFaultKind::MadeUpCookies: return MadeUpCookies();
    case TFaultKind::KillMaster:
    case TFaultKind::FailOver:
    case TFaultKind::FreezeMaster: return SwitchMaster(aKind);
    case TFaultKind::SentinelDown: return SentinelDown();
    case TFaultKind::Start: return;
    }
  }

  // The master replaced by the replica, the way aKind says; the fault lasts
  // until every sentinel names the new master, and the old one is back as
  // its replica before the next fault.
  void SwitchMaster(TFaultKind aKind)
  {
    std::this_thread::sleep_until(mStoreSettled);
    const int old = mSentinels->MasterIndex();
    if (old < 0)
    {
      mFailures.push_back("no sentinel names a master");
      return;
    }
    const int next = 1 - old;
    TFault fault;
    fault.mKind = aKind;
    fault.mBegan = mHistory.Now();
    bool switched = false;
    switch (aKind)
    {
    case TFaultKind::KillMaster:
      mSentinels->KillRedis(old);
      switched = mSentinels->WaitForMaster(next, MasterSwitchBound);
      break;
    case TFaultKind::FailOver:
      switched = mSentinels->Failover() && mSentinels->WaitForMaster(next, MasterSwitchBound);
      break;
    default:
      mSentinels->FreezeRedis(old);
      switched = mSentinels->WaitForMaster(next, MasterSwitchBound);
      mSentinels->ThawRedis(old);
      break;
    }
    // A new master may lack the old one's last writes: for the store's
    // recovery window after it, a session it does not have is answered 503
    // while the instances write theirs again. That is part of the switch.
    fault.mEnded = mHistory.Now() + RecoveryWindow;
    mHistory.Add(fault);
    if (!switched)
      mFailures.push_back(std::string("the sentinels did not switch to the replica after ") + FaultName(aKind));
    if (aKind == TFaultKind::KillMaster && !mSentinels->StartRedis(old))
      mFailures.push_back("the old master did not start again");
    // The old master is a replica again (a thawed or failed-over one only
    // once a sentinel demoted it, some seconds on) before another switch.
    if (!mSentinels->WaitForReplicaOf(old, MasterSwitchBound))
      mFailures.push_back(std::string("the old master did not become a replica after ") + FaultName(aKind));
    mStoreSettled = TClock::now() + StoreSettle;
  }

  void SentinelDown()
  {
    const int sentinel = Roll(mRandom, 3);
    TFault fault;
    fault.mKind = TFaultKind::SentinelDown;
    fault.mBegan = mHistory.Now();
    mSentinels->KillSentinel(sentinel);
    std::this_thread::sleep_for(Between(mRandom, 1000, 3000));
    if (!mSentinels->StartSentinel(sentinel))
      mFailures.push_back("a sentinel did not start again");
    fault.mEnded = mHistory.Now();
    mHistory.Add(fault);
  }

  // One instance down for a moment (now and then a second one as well,
  // while a third runs), then up again.
  void TakeDownAndUp(int aSignal)
  {
    std::this_thread::sleep_until(mStoreSettled);
    std::vector<int> down;
    const auto takeDown = [&](int aHow) {
      if (mCluster.RunningCount() < 2)
        return;
      const int instance = mCluster.PickRunning(mRandom);
      const int status = mCluster.TakeDown(instance, aHow);
      if (aHow == SIGTERM && !ExitedCleanly(status))
        mFailures.push_back("instance " + mCluster.Names()[instance] + " after SIGTERM: " + DescribeWaitStatus(status));
      down.push_back(instance);
    };
    takeDown(aSignal);
    std::this_thread::sleep_for(Between(mRandom, 300, 1500));
    if (mCluster.Count() > 2 && Roll(mRandom, 3) == 0)
    {
      takeDown(Roll(mRandom, 2) == 0 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(Between(mRandom, 300, 1000));
    }
    for (const int instance : down)
      if (!mCluster.BringUp(instance))
        mFailures.push_back("instance " + mCluster.Names()[instance] + " did not start again");
    // Now and then made-up cookies reach an instance that has just started:
    // it holds no session yet, so every browser it gets must be looked up.
    if (Roll(mRandom, 2) == 0 && mCluster.IsRunning(down.back()))
      MadeUpCookies(down.back());
  }

  // redis-server's process id, as it tells it.
  pid_t StorePid() const
  {
    static const std::regex Line("process_id:(\\d+)");
    const std::string info = mRedis->Command({"INFO", "server"}).text;
    std::smatch match;
    return std::regex_search(info, match, Line) ? static_cast<pid_t>(std::stol(match[1])) : -1;
  }

  void FreezeStore()
  {
    const pid_t pid = StorePid();
    if (pid <= 0)
    {
      mFailures.push_back("redis-server did not tell its process id");
      return;
    }
    TFault fault;
    fault.mKind = TFaultKind::FreezeStore;
    fault.mBegan = mHistory.Now();
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(Between(mRandom, 1000, 3000));
    kill(pid, SIGCONT);
    fault.mEnded = mHistory.Now();
    mHistory.Add(fault);
    mStoreSettled = TClock::now() + StoreSettle;
  }

  void RestartStore()
  {
    TFault fault;
    fault.mKind = TFaultKind::RestartStore;
    fault.mBegan = mHistory.Now();
    mRedis->Kill();
    if (!mRedis->Start())
      mFailures.push_back("redis-server did not start again");
    fault.mEnded = mHistory.Now();
    mHistory.Add(fault);
    mStoreSettled = TClock::now() + StoreSettle;
  }

  // A burst of cookies no server made, from the address of one office of
  // browsers to one instance (as a balancer sends them by the route they
  // name), as fast as they are answered, 8 at a time: more than the 32
  // look-ups a second the instance makes for an address.
  void MadeUpCookies(int aInstance = -1)
  {
    const std::string address = OfficeAddress(Roll(mRandom, mOffices));
    const int instance = aInstance >= 0 ? aInstance : mCluster.PickRunning(mRandom);
    TFault fault;
    fault.mKind = TFaultKind::MadeUpCookies;
    fault.mBegan = mHistory.Now();
    for (int left = 48 + Roll(mRandom, 81); left > 0; left -= 8)
    {
      std::vector<TRequest> batch(8);
      for (TRequest& request : batch)
      {
        request.mKind = TKind::MadeUp;
        request.mInstance = instance;
        request.mCookie = MadeUpCookie(mCluster.SomeCookie(mRandom), mRandom);
        request.mSource = address;
      }
      Exchange(mCluster, mHistory, batch, mRandom);
    }
    fault.mEnded = mHistory.Now();
    mHistory.Add(fault);
  }

  TCluster& mCluster;
  THistory& mHistory;
  TRedisProcess* mRedis;
  TSentinelGroup* mSentinels;
  const int mOffices;
  std::mt19937_64 mRandom;
  TClock::time_point mStoreSettled = TClock::now();
  std::vector<std::string> mFailures;
};

std::string Counters(TCluster& aCluster)
{
  static const char* const Names[] = {"live sessions", "sessions taken over", "sessions lost to other instances",
                                      "store look-ups refused", "session store outages"};
  std::ostringstream out;
  for (int i = 0; i < aCluster.Count(); ++i)
  {
    if (!aCluster.IsRunning(i))
      continue;
    out << "  instance " << aCluster.Names()[i] << " (its last process):";
    for (const char* name : Names)
    {
      long value = -1;
      try
      {
        value = StatusNumber(aCluster.Instance(i).Port(), name);
      }
      catch (const std::exception&)
      {
      }
      if (value >= 0)
        out << " " << name << " " << value << ";";
    }
    out << "\n";
  }
  return out.str();
}
} // namespace

TRunSettings FromEnvironment(TRunSettings aDefaults)
{
  if (const char* seed = std::getenv("QUORLANE_HISTORY_SEED"); seed && *seed)
    aDefaults.mSeed = std::stoull(seed);
  if (const char* seconds = std::getenv("QUORLANE_HISTORY_SECONDS"); seconds && *seconds)
    aDefaults.mDuration = std::chrono::seconds(std::stol(seconds));
  return aDefaults;
}

TRunResult RunHistory(const TRunSettings& aSettings, TRedisProcess* aRedis, TSentinelGroup* aSentinels)
{
  const auto began = TClock::now();
  std::cout << "history: seed " << aSettings.mSeed << " (QUORLANE_HISTORY_SEED), " << aSettings.mDuration.count()
            << " s of faults (QUORLANE_HISTORY_SECONDS), " << aSettings.mBrowsers << " browsers, "
            << aSettings.mInstances << " instances on "
            << (aSentinels ? "Redis with sentinels" : aSettings.mRedis ? "Redis" : "one SQLite file")
            << std::endl;

  TRunResult result;
  const std::string tuning = "[SESSIONS]\nWriteIntervalMs=" + std::to_string(WriteIntervalMs)
                           + "\n[REPORTS]\nIntervalMs=200\n";
  fs::path storeFolder;
  std::string store;
  if (aSentinels)
    store = aSentinels->Url();
  else if (aSettings.mRedis)
    store = aRedis->Url();
  else
  {
    std::random_device random;
    storeFolder =
      fs::temp_directory_path() / ("quorlane-history-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    fs::create_directories(storeFolder);
    store = "file:" + (storeFolder / "sessions.db").string();
  }
  std::vector<TServerOptions> options(aSettings.mInstances);
  for (int i = 0; i < aSettings.mInstances; ++i)
  {
    result.mInstanceNames.push_back(std::string(1, static_cast<char>('a' + i)));
    options[i].mPortIni =
      "[PORTS]\nPort=" + std::to_string(TServerProcess::FreePort()) + "\n[SESSIONS]\nStore=" + store + "\n";
    if (aSettings.mRedis)
      options[i].mPortIni += "[CLUSTER]\nRoute=" + result.mInstanceNames.back() + "\n";
    options[i].mTuningIni = tuning;
  }

  THistory history;
  {
    TCluster cluster(result.mInstanceNames, options, history);
    if (!cluster.StartAll())
    {
      result.mFailures.push_back("the instances did not start");
      return result;
    }
    std::vector<std::unique_ptr<TBrowser>> browsers;
    for (int i = 0; i < aSettings.mBrowsers; ++i)
      browsers.push_back(std::make_unique<TBrowser>(i, cluster, history, aSettings.mSeed));
    std::atomic<bool> stop = false;
    std::mutex failuresMutex;
    const auto guarded = [&](const char* aWho, const std::function<void()>& aWork) {
      try
      {
        aWork();
      }
      catch (const std::exception& e)
      {
        std::lock_guard lock(failuresMutex);
        result.mFailures.push_back(std::string(aWho) + " gave up: " + e.what());
      }
    };
    std::vector<std::thread> threads;
    for (auto& browser : browsers)
      threads.emplace_back([&, b = browser.get()] { guarded("a browser", [&] { b->Run(stop); }); });

    const int offices = (aSettings.mBrowsers + BrowsersPerOffice - 1) / BrowsersPerOffice;
    TFaultMaker faults(cluster, history, aSettings.mRedis && !aSentinels ? aRedis : nullptr, aSentinels, offices,
                       aSettings.mSeed);
    std::this_thread::sleep_for(QuietStart);
    guarded("the fault thread", [&] { faults.Run(TClock::now() + aSettings.mDuration); });
    std::this_thread::sleep_for(QuietEnd);
    stop = true;
    for (std::thread& thread : threads)
      thread.join();
    threads.clear();
    for (auto& browser : browsers)
      threads.emplace_back([&, b = browser.get()] { guarded("a browser", [&] { b->FinishReads(); }); });
    for (std::thread& thread : threads)
      thread.join();

    result.mFailures.insert(result.mFailures.end(), faults.Failures().begin(), faults.Failures().end());
    result.mSummary = "instances' counters at the end:\n" + Counters(cluster);
    result.mSummary += "connections refused while their instance counted as running: "
                     + std::to_string(cluster.Refused()) + "\n";
    cluster.StopAll(result.mFailures);
  }
  if (!storeFolder.empty())
  {
    std::error_code ignored;
    fs::remove_all(storeFolder, ignored);
  }

  result.mOperations = history.TakeOperations();
  result.mFaults = history.TakeFaults();
  TRules rules;
  rules.mCrashWindow = WriteIntervalMs * 1000 + CrashMargin;
  result.mViolations = Check(result.mOperations, result.mFaults, rules);
  result.mSeconds = std::chrono::duration<double>(TClock::now() - began).count();
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << "history: " << result.mSeconds << " s, seed " << aSettings.mSeed << "\n"
      << Summary(result.mOperations, result.mFaults, result.mViolations, result.mInstanceNames) << result.mSummary;
  result.mSummary = out.str();
  result.mReport = Report(result.mOperations, result.mFaults, result.mViolations, result.mInstanceNames, false);
  if (const char* path = std::getenv("QUORLANE_HISTORY_REPORT"); path && *path)
  {
    std::ofstream(path) << result.mSummary
                        << Report(result.mOperations, result.mFaults, result.mViolations, result.mInstanceNames, true);
    result.mSummary += "every violation: " + std::string(path) + "\n";
  }
  return result;
}
} // namespace history
