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

// Pauses between a session's requests, around its idle timeout of 300 ms; the
// expiry check, every 50 ms, ends a session between 300 and 350 ms after its
// last request. A browser goes through them in turn, each from its own start.
constexpr std::array Pauses = {240ms, 270ms, 290ms, 300ms, 310ms, 330ms, 350ms, 380ms, 420ms};
constexpr int Browsers = 12;
constexpr int Rounds = 8;
// The pause of a browser that keeps its session busy.
constexpr auto BusyPause = 25ms;

// What the browsers saw; filled by their threads.
struct TTally
{
  std::mutex mutex;
  int pages = 0;
  int ended = 0;
  std::vector<std::string> others; // anything else, described
};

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
      && response.mBody.find("This session has expired") != std::string::npos)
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
      for (int round = 0; round < Rounds; ++round)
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

TEST_F(ExpiryRace, RequestsAtTheDeadlineGetThePageOrTheEndedPageAndABusySessionLivesOn)
{
  // A browser that keeps its session busy throughout, well within the timeout.
  std::atomic<bool> browsing = true;
  int busyPages = 0;
  std::vector<std::string> busyFailures;
  std::thread busy([&] {
    try
    {
      THttpClient client(Port());
      // The start itself may meet the first timeout on a loaded machine; the
      // session is busy only once started.
      for (int attempt = 1;; ++attempt)
      {
        try
        {
          client.StartSession();
          break;
        }
        catch (const std::exception&)
        {
          if (attempt == 3)
            throw;
        }
      }
      while (browsing)
      {
        std::string what;
        if (Classify(client.Get("/$/page"), what) == TAnswer::Page)
          ++busyPages;
        else
          busyFailures.push_back(what.empty() ? "the session ended" : what);
        std::this_thread::sleep_for(BusyPause);
      }
    }
    catch (const std::exception& e)
    {
      busyFailures.push_back(e.what());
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
  EXPECT_TRUE(busyFailures.empty()) << "the busy session: " << busyFailures.front();
  EXPECT_GT(busyPages, 20) << "the busy session was hardly used";
}
