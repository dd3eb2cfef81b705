#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;

using TSteady = std::chrono::steady_clock;

// The server's timeouts (see the fixture): a new session ends 200 ms after its
// first request unless a second one comes, then 300 ms after its last one.
constexpr auto FirstTimeout = 200ms;
constexpr auto IdleTimeout = 300ms;
// The server counts whole milliseconds: a session it ended had been left
// alone for more than a timeout less a millisecond. What the client measures
// around that is longer still; this allows for the rounding.
constexpr auto Rounding = 10ms;
// Pauses between a session's requests, around its idle timeout; the expiry
// check, every 50 ms, ends a session between 300 and 350 ms after its last
// request. A browser goes through them in turn, each from its own start.
constexpr std::array Pauses = {240ms, 270ms, 290ms, 300ms, 310ms, 330ms, 350ms, 380ms, 420ms};
constexpr int Browsers = 12;
// Each browser's rounds; more, up to MaxRounds, until both outcomes have been
// seen (a slow machine may blur the pauses).
constexpr int Rounds = 8;
constexpr int MaxRounds = 64;
// The pause of a browser that keeps its session busy, and how many pages it
// gets at least (it goes on while the others browse); MaxBusyRequests only
// keeps a broken server from running the test for ever.
constexpr auto BusyPause = 25ms;
constexpr int MinBusyPages = 20;
constexpr int MaxBusyRequests = 2000;

// What the browsers saw; filled by their threads.
struct TTally
{
  std::mutex mutex;
  int pages = 0;
  int ended = 0;
  std::vector<std::string> others; // anything else, described

  bool BothSeen()
  {
    std::lock_guard lock(mutex);
    return pages > 0 && ended > 0;
  }
};

long Millis(TSteady::duration aTime)
{
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(aTime).count());
}

enum class TAnswer
{
  Page,
  Ended,
  Other,
};

// A session near its end may answer with its page or with the "session
// ended" page, which deletes the cookie; nothing else.
TAnswer Classify(const std::optional<THttpResponse>& aResponse, std::string& aDescription)
{
  if (!aResponse)
  {
    aDescription = "no complete answer";
    return TAnswer::Other;
  }
  const THttpResponse& response = *aResponse;
  const std::vector<std::string> cookies = response.HeaderValues("Set-Cookie");
  if (response.mStatus == 200 && cookies.empty() && response.mBody.rfind("<!DOCTYPE HTML>", 0) == 0
      && response.mBody.ends_with("</html>\n"))
    return TAnswer::Page;
  if (response.mStatus == 500 && cookies == std::vector<std::string>{Expected::DeletedSessionCookie}
      && response.mBody.find(Expected::SessionEndedTitle) != std::string::npos)
    return TAnswer::Ended;
  aDescription = std::to_string(response.mStatus) + " " + (cookies.empty() ? "" : cookies.front()) + " "
    + response.mBody.substr(0, 120);
  return TAnswer::Other;
}

std::string RawRequest(const std::string& aMethod, const std::string& aTarget, const std::string& aCookie,
  const std::string& aBody = {})
{
  std::string request = aMethod + " " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  request += "Cookie: " + std::string(THttpClient::CookieName) + "=" + aCookie + "\r\n";
  if (aMethod == "POST")
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(aBody.size())
      + "\r\n";
  return request + "\r\n" + aBody;
}

// One browser: starts a session, then again and again waits about as long as
// the session has left and sends three requests of it at once. A session that
// ended is started anew.
class TBrowser
{
public:
  TBrowser(unsigned short aPort, int aIndex, TTally& aTally)
    : mPort(aPort)
    , mIndex(aIndex)
    , mTally(aTally)
    , mClient(aPort)
  {
  }

  void Run()
  {
    try
    {
      for (int round = 0; round < MaxRounds && (round < Rounds || !mTally.BothSeen()); ++round)
      {
        if (mClient.Cookie().empty() && !Start())
          continue;
        std::this_thread::sleep_for(Pauses[static_cast<std::size_t>(mIndex + round) % Pauses.size()]);
        if (Burst(round))
          ExpectStaysEnded();
      }
    }
    catch (const std::exception& e)
    {
      Count(TAnswer::Other, std::string("browser failed: ") + e.what());
    }
  }

private:
  // The start sequence; the first timeout may end it half-way. True when the
  // session is ready.
  bool Start()
  {
    std::string what;
    const THttpResponse first = mClient.Get("/");
    if (first.mStatus != 200 || mClient.Cookie().empty())
    {
      Count(TAnswer::Other, "start page: " + std::to_string(first.mStatus));
      return false;
    }
    const THttpResponse start = mClient.Get("/$/start?w=1200&h=800");
    if (start.mStatus == 302)
      return true;
    Count(Classify(start, what), "start: " + what);
    return false;
  }

  // Two pages and a form post, sent together. True when the session ended.
  bool Burst(int aRound)
  {
    const std::string cookie = mClient.Cookie();
    const std::string requests[] = {
      RawRequest("GET", "/$/page", cookie),
      RawRequest("GET", "/page/TAbout", cookie),
      RawRequest("POST", "/page/TLogin", cookie, "edtID=round" + std::to_string(aRound)),
    };
    std::vector<TConnection> connections;
    for (const std::string& request : requests)
    {
      connections.emplace_back(mPort);
      connections.back().Send(request);
    }
    bool ended = false;
    for (TConnection& connection : connections)
    {
      std::string what;
      const TAnswer answer = Classify(connection.ReadResponse(), what);
      Count(answer, what);
      ended = ended || answer == TAnswer::Ended;
    }
    return ended;
  }

  // An ended session never answers again: its cookie stays refused.
  void ExpectStaysEnded()
  {
    const std::string cookie = mClient.Cookie();
    TConnection connection(mPort);
    connection.Send(RawRequest("GET", "/$/page", cookie));
    std::string what;
    const TAnswer answer = Classify(connection.ReadResponse(), what);
    if (answer != TAnswer::Ended)
      Count(TAnswer::Other, "an ended session answered again: " + (answer == TAnswer::Page ? "its page" : what));
    mClient.ClearCookie();
  }

  void Count(TAnswer aAnswer, const std::string& aDescription)
  {
    std::lock_guard lock(mTally.mutex);
    switch (aAnswer)
    {
    case TAnswer::Page:
      ++mTally.pages;
      break;
    case TAnswer::Ended:
      ++mTally.ended;
      break;
    case TAnswer::Other:
      mTally.others.push_back("browser " + std::to_string(mIndex) + ": " + aDescription);
      break;
    }
  }

  unsigned short mPort;
  int mIndex;
  TTally& mTally;
  THttpClient mClient;
};
} // namespace

// Sessions end fast: 200 ms until the second request, 300 ms idle, checked
// every 50 ms.
class ExpiryRace : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mTuningIni = "[SESSIONS]\nFirstTimeoutMs=200\nIdleTimeoutMs=300\nExpiryIntervalMs=50\n";
    return options;
  }
};

namespace
{
// The browser that keeps its session busy: a page every BusyPause. On a
// quiet machine that is far within the timeouts and the session must live
// on; a loaded machine may stretch a gap past them. So an ended session is a
// fault only when the client's own clock shows the gap was too short for it
// to be due: from sending the request that last touched it (the server's
// touch came later) to receiving the answer that says it ended (the server
// found it gone earlier). Otherwise it counts as slow and starts anew.
struct TBusyBrowser
{
  int pages = 0;
  int slowEnds = 0;
  std::vector<std::string> failures;

  void Run(unsigned short aPort, const std::atomic<bool>& aBrowsing)
  {
    THttpClient client(aPort);
    bool started = false;
    TSteady::time_point lastSent; // when the last request that touched the session was sent
    for (int request = 0; request < MaxBusyRequests && (aBrowsing || pages < MinBusyPages); ++request)
    {
      std::string what;
      if (!started)
      {
        client.ClearCookie();
        const TSteady::time_point firstSent = TSteady::now();
        const THttpResponse first = client.Get("/");
        if (first.mStatus != 200 || client.Cookie().empty())
        {
          failures.push_back("start page: " + std::to_string(first.mStatus));
          return;
        }
        lastSent = TSteady::now();
        const THttpResponse start = client.Get("/$/start?w=1200&h=800");
        const TSteady::duration span = TSteady::now() - firstSent;
        if (start.mStatus == 302)
          started = true;
        else if (Classify(start, what) == TAnswer::Ended && span > FirstTimeout - Rounding)
          ++slowEnds;
        else
          failures.push_back("start after " + std::to_string(Millis(span)) + " ms: " +
                             (what.empty() ? "the session ended" : what));
        continue;
      }
      const TSteady::time_point sent = TSteady::now();
      const TAnswer answer = Classify(client.Get("/$/page"), what);
      const TSteady::duration span = TSteady::now() - lastSent;
      if (answer == TAnswer::Page)
      {
        ++pages;
        lastSent = sent;
      }
      else if (answer == TAnswer::Ended && span > IdleTimeout - Rounding)
      {
        ++slowEnds;
        started = false;
      }
      else
      {
        failures.push_back(answer == TAnswer::Ended ? "ended " + std::to_string(Millis(span)) +
                                                          " ms after its last request was sent"
                                                    : what);
        started = false;
      }
      std::this_thread::sleep_for(BusyPause);
    }
  }
};
} // namespace

TEST_F(ExpiryRace, RequestsAtTheDeadlineGetThePageOrTheEndedPageAndABusySessionLivesOn)
{
  std::atomic<bool> browsing = true;
  TBusyBrowser busyBrowser;
  std::thread busy([&] {
    try
    {
      busyBrowser.Run(Port(), browsing);
    }
    catch (const std::exception& e)
    {
      busyBrowser.failures.push_back(e.what());
    }
  });

  TTally tally;
  std::vector<TBrowser> browsers;
  for (int i = 0; i < Browsers; ++i)
    browsers.emplace_back(Port(), i, tally);
  std::vector<std::thread> threads;
  for (TBrowser& browser : browsers)
    threads.emplace_back([&browser] { browser.Run(); });
  for (std::thread& thread : threads)
    thread.join();
  browsing = false;
  busy.join();

  EXPECT_TRUE(mServer->CheckAlive()) << "the server died";
  EXPECT_TRUE(tally.others.empty()) << tally.others.size() << " other answers, the first: " << tally.others.front();
  // Both outcomes happened, so requests did race the expiry check.
  EXPECT_GT(tally.pages, 0);
  EXPECT_GT(tally.ended, 0);
  EXPECT_TRUE(busyBrowser.failures.empty()) << "the busy session: " << busyBrowser.failures.front();
  EXPECT_GE(busyBrowser.pages, MinBusyPages) << "the busy session was hardly used";
  // Gaps a loaded machine stretched past the timeout; not a fault.
  RecordProperty("busySlowEnds", busyBrowser.slowEnds);
}
