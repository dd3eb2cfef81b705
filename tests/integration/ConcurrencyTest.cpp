#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// Runs aBody(i) on aCount threads released together, so that their requests
// overlap. An exception (no reply, connection refused) fails the test.
void RunTogether(int aCount, const std::function<void(int)>& aBody)
{
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < aCount; ++i)
    threads.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      try
      {
        aBody(i);
      }
      catch (const std::exception& error)
      {
        ADD_FAILURE() << "thread " << i << ": " << error.what();
      }
    });
  go = true;
  for (std::thread& thread : threads)
    thread.join();
}

std::size_t CountOf(const std::string& aText, const std::string& aPart)
{
  std::size_t count = 0;
  for (std::size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + aPart.size()))
    ++count;
  return count;
}
} // namespace

using Concurrency = TServerTest;

TEST_F(Concurrency, ParallelBrowsersEachGetTheirOwnSessionAndPages)
{
  // Each browser reports its own window width, which its pages' menu bar
  // takes: a page built from another browser's session would show.
  constexpr int Browsers = 32;
  const char* const pages[] = {"/page/TMainPage", "/page/TAbout", "/page/TLogin", "/page/TChangePwd"};
  std::mutex cookiesMutex;
  std::set<std::string> cookies; // guarded by cookiesMutex

  RunTogether(Browsers, [&](int aBrowser) {
    const int width = 1000 + aBrowser;
    const std::string menuBar = "class=\"menuBar\" style=\"width: " + std::to_string(width) + "px; height: 36px; \"";
    THttpClient client(Port());
    client.StartSession(width, 700);
    const std::string cookie = client.Cookie();
    {
      std::lock_guard lock(cookiesMutex);
      cookies.insert(cookie);
    }
    for (const char* page : pages)
    {
      SCOPED_TRACE(std::string(page) + " of browser " + std::to_string(aBrowser));
      const THttpResponse response = client.Get(page);
      EXPECT_EQ(response.mStatus, 200);
      EXPECT_FALSE(response.HasHeader("Set-Cookie"));
      EXPECT_TRUE(Contains(response.mBody, std::string("method=\"post\" action=\"") + page + "\">")) << response.mBody;
      EXPECT_TRUE(Contains(response.mBody, menuBar)) << response.mBody;
    }
    const THttpResponse bye = client.Get("/page/TBye");
    EXPECT_EQ(bye.mStatus, 200);
    EXPECT_EQ(bye.mBody, Expected::LogoutDocument);
    EXPECT_EQ(bye.Header("Set-Cookie"), Expected::DeletedSessionCookie);

    // The ended session is gone; its cookie starts nothing.
    THttpClient after(Port());
    after.SetCookie(cookie);
    EXPECT_EQ(after.Get("/page/TMainPage").mStatus, 500) << "browser " << aBrowser;
  });

  EXPECT_EQ(cookies.size(), std::size_t{Browsers}) << "two browsers were given one session";
}

TEST_F(Concurrency, ParallelRequestsOfOneSessionRunOneAtATime)
{
  // Every request stores its own user name in the session's login page and
  // renders that page. The session is locked for the whole request, so the
  // reply shows the name this very request posted; were two requests inside
  // the session at once, one could render the other's. Each connection
  // sends all its posts at once (pipelined), so that every worker has
  // requests of the session waiting.
  constexpr int Connections = 8;
  constexpr int PostsPerConnection = 50;
  THttpClient browser(Port());
  browser.StartSession();
  const std::string cookie = browser.Cookie();

  RunTogether(Connections, [&](int aConnection) {
    TConnection connection(Port());
    ASSERT_TRUE(connection.IsOpen());
    std::vector<std::string> names;
    std::string requests;
    for (int i = 0; i < PostsPerConnection; ++i)
    {
      names.push_back("user" + std::to_string(aConnection * 1000 + i));
      const std::string form = "edtID=" + names.back() + "&edtPwd=x";
      requests += "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Cookie: " + std::string(THttpClient::CookieName) + "=" + cookie + "\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
    }
    ASSERT_TRUE(connection.Send(requests));
    for (const std::string& name : names)
    {
      SCOPED_TRACE(name);
      const std::optional<THttpResponse> response = connection.ReadResponse();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->mStatus, 200);
      EXPECT_FALSE(response->HasHeader("Set-Cookie"));
      EXPECT_TRUE(Contains(response->mBody, "name=\"edtID\" value=\"" + name + "\"")) << response->mBody;
      EXPECT_EQ(CountOf(response->mBody, "name=\"edtID\""), 1u);
    }
  });

  // The session lives on and holds one of the posted names.
  const THttpResponse login = browser.Get("/page/TLogin");
  EXPECT_EQ(login.mStatus, 200);
  EXPECT_EQ(browser.Cookie(), cookie);
  EXPECT_TRUE(Contains(login.mBody, "name=\"edtID\" value=\"user")) << login.mBody;
}
