#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The history of a randomized run against instances that share a session
// store: every request the test's browsers sent (to which instance, when,
// what came back) and every fault done meanwhile, and the checker that
// judges it against what the README promises. The checker reads the record
// only, never a socket or a process, so that its rules can be tried on
// histories made by hand (HistoryCheckerTest.cpp). HistoryReport.h puts a
// judged record into words.
//
// A session is a register: each browser types the values b<browser>s<session>v1,
// v2, ... into the login page's edtID, one write at a time, and reads it back
// through any instance; a new session starts with the empty value.
namespace history
{
// Microseconds since the run began.
using TMicros = std::int64_t;

enum class TKind
{
  Start,  // GET /, GET /$/start and GET /page/TLogin of a new session, on one instance
  Read,   // GET /$/page
  Write,  // POST /page/TLogin with a value typed into edtID
  Logout, // GET /page/TBye
  MadeUp  // GET /$/page with a cookie no server made
};

enum class TOutcome
{
  Live,       // a page of the session, showing mShown in edtID
  Started,    // GET / of a start: the start page and a cookie; GET /$/start: its redirect
  OtherPage,  // a page of the application other than the login page (mPage names it)
  Fresh,      // a 200 page that is none of the application's: a new session's start page
  Ended,      // the "session ended" page (500)
  LoggedOut,  // the logout document
  Busy,       // 503 with Retry-After
  Unexpected, // any other answer (mStatus says which)
  NoAnswer    // the connection closed, or no whole answer came in time
};

struct TOperation
{
  std::size_t mNumber = 0; // given by THistory::Add, in the order answers came
  int mBrowser = -1;       // -1: a made-up cookie
  int mSession = -1;       // the browser's n-th session
  TKind mKind = TKind::Read;
  int mInstance = -1;
  int mIncarnation = 0; // the instance's n-th process (1: the first)
  TMicros mSent = 0;    // just before its bytes were sent
  TMicros mAnswered = 0; // when the whole answer was in; NoAnswer: when waiting ended
  int mStatus = 0;       // 0 without an answer
  TOutcome mOutcome = TOutcome::NoAnswer;
  bool mRetryAfter = false;
  std::string mTyped;  // Write: the value typed
  std::string mShown;  // Live: the value edtID shows
  std::string mCookie; // the cookie value sent; empty: none
  std::string mSetCookie; // the value the answer set; empty: it set none or deleted it
  std::string mAddress;   // the client address it came from
  std::string mPage;      // OtherPage, Fresh, Unexpected: the page's address, title, or the start of its body
};

enum class TFaultKind
{
  Stop,          // SIGTERM, until the process exited
  Kill,          // SIGKILL, until the process exited
  Start,         // until the instance reported its port
  FreezeStore,   // SIGSTOP of redis-server until its SIGCONT
  RestartStore,  // redis-server killed and started again, empty
  MadeUpCookies, // a burst of made-up cookies from the address of some of the browsers
  // With sentinels: from the fault until every sentinel names the new master.
  KillMaster,    // the master's SIGKILL
  FailOver,      // SENTINEL FAILOVER while the master runs
  FreezeMaster,  // the master's SIGSTOP, past the sentinels' down-after time, then SIGCONT
  SentinelDown   // one sentinel killed, until it runs again
};

struct TFault
{
  TFaultKind mKind = TFaultKind::Stop;
  int mInstance = -1;   // Stop, Kill, Start
  int mIncarnation = 0; // the process stopped, killed, or started
  TMicros mBegan = 0;
  TMicros mEnded = 0;
};

// Where every thread of a run records what it did. Add may be called from
// any thread; Take* hand the record over once the run is over.
class THistory
{
public:
  THistory();

  TMicros Now() const;
  void Add(TOperation aOperation);
  void Add(const TFault& aFault);

  std::vector<TOperation> TakeOperations();
  std::vector<TFault> TakeFaults();

private:
  const std::int64_t mStart; // steady clock, in microseconds
  mutable std::mutex mMutex;
  std::vector<TOperation> mOperations;
  std::vector<TFault> mFaults;
};

// The value a browser types as its aIndex-th value of its aSession-th
// session; index 0 is the empty value a session starts with.
std::string ValueName(int aBrowser, int aSession, int aIndex);

struct TValue
{
  int mBrowser = -1;
  int mSession = -1;
  int mIndex = 0;
};
// The value ValueName made aText from; empty when no call could have.
std::optional<TValue> ParseValue(const std::string& aText);

struct TRules
{
  // What an instance confirmed this long before its SIGKILL may be lost: its
  // write interval and a margin.
  TMicros mCrashWindow = 300'000;
  // A 503 with Retry-After is expected while a fault is under way and this
  // long after it ended.
  TMicros mBusyGrace = 3'000'000;
};

// What the checker finds. What the README allows is never one: a change
// confirmed by a process within the crash window before its SIGKILL may be
// lost (with it, a session whose start was); a session that only Redis held
// (its last processes stopped or killed) is gone with a Redis restarted
// empty; a 503 with Retry-After may come while a fault is under way and for
// the grace after it; a request sent before an answer came may or may not
// see what that answer confirmed.
enum class TRule
{
  StaleRead,         // older than a value confirmed before the read was sent (another page than
                     // the login page is older than any value: the session's start opened it)
  UnknownValue,      // a value never typed into this session (before the answer came)
  WriteNotShown,     // a write's 200 shows another value than the one typed
  LiveAfterLogout,   // a live page for a request sent after the logout's answer came
  LiveAfterEnded,    // a live page for a request sent after "session ended" came for it
  EndWithoutLogout,  // "session ended" or a new session's page, and no logout was sent
  MadeUpCookieLive,  // a made-up cookie got a page of a session
  ErrorAnswer,       // any other answer than the pages and 503 with Retry-After (a 502, a 500 error page ...)
  BusyWithoutFault,  // 503 with Retry-After while no fault was under way or just over
  NoAnswerWithoutFault // no answer from a process that was neither stopped nor killed
};

const char* RuleName(TRule aRule);
const char* OutcomeName(TOutcome aOutcome);

struct TViolation
{
  TRule mRule = TRule::StaleRead;
  std::size_t mOperation = 0;           // index into the checked operations
  std::optional<std::size_t> mCause;    // index of the operation it contradicts, if one
  std::string mWhy;
};

// Judges a run's record. Operations are given in any order; indices in the
// result refer to aOperations.
std::vector<TViolation> Check(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults,
                              const TRules& aRules);
} // namespace history
