// What large forms cost the server, measured on the real executable: its
// resident memory before, and after many connections that each posted one
// large form, whether they then sat idle or the forms came all at once.
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
class IdleConnections : public TServerTest
{
};

class LargeForms : public TServerTest
{
};

// A post of aForm to the login page in aCookie's session.
std::string Post(const std::string& aCookie, const std::string& aForm)
{
  return "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(THttpClient::CookieName) + "=" +
         aCookie + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(aForm.size()) + "\r\n\r\n" + aForm;
}

// 60 KB in 1,000 fields of 60 bytes: as many fields as a request may carry.
std::string ThousandFields()
{
  std::string form;
  for (int i = 0; i < 1000; ++i)
    form += (i == 0 ? "" : "&") + std::string("a=") + std::string(57, 'v');
  return form;
}
} // namespace

TEST_F(IdleConnections, ManyIdleConnectionsAfterALargeFormKeepLittleMemory)
{
  if (!ResidentMemoryIsMeaningful())
    GTEST_SKIP() << "resident memory is the sanitizer's here; measured in the plain build";
  constexpr int Connections = 200;
  THttpClient browser(Port());
  browser.StartSession();
  const std::string request = Post(browser.Cookie(), ThousandFields());

  // One connection first, so that the measurement starts from a server that
  // has served such a request.
  {
    TConnection warm(Port());
    ASSERT_TRUE(warm.Send(request));
    const std::optional<THttpResponse> response = warm.ReadResponse(false, 10s);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->mStatus, 200);
  }
  const long before = ResidentKiB(mServer->Pid());
  ASSERT_GT(before, 0);

  std::vector<TConnection> connections;
  connections.reserve(Connections);
  for (int i = 0; i < Connections; ++i)
  {
    connections.emplace_back(Port());
    ASSERT_TRUE(connections.back().Send(request));
    const std::optional<THttpResponse> response = connections.back().ReadResponse(false, 10s);
    ASSERT_TRUE(response.has_value()) << "connection " << i;
    ASSERT_EQ(response->mStatus, 200);
  }
  // All of them open and idle now.
  const long after = ResidentKiB(mServer->Pid());
  ASSERT_GT(after, 0);
  const long grownKiB = after - before;
  std::cout << "Resident memory grew by " << grownKiB / 1024 << " MiB (" << grownKiB << " KiB) for " << Connections
            << " idle connections." << std::endl;
  EXPECT_LT(grownKiB, 32 * 1024);
  for (TConnection& connection : connections)
    EXPECT_TRUE(connection.IsOpen());
}

// 200 forms of 60 KB read at the same time: every request holds its body at
// once. Of 30,000 empty fields ("a&a&..."), each is refused (413) before a
// field is decoded (decoded, they held a megabyte each, and 210 MiB stayed);
// of 1,000 fields, each is answered. Either way, two seconds after the last
// answer the server has given the memory back: without the trim after a
// fall of what requests hold, 17 to 27 MiB stayed here; with it, under 1.
TEST_F(LargeForms, ManyAtOnceLeaveLittleMemoryBehind)
{
  if (!ResidentMemoryIsMeaningful())
    GTEST_SKIP() << "resident memory is the sanitizer's here; measured in the plain build";
  constexpr int Connections = 200;
  THttpClient browser(Port());
  browser.StartSession();
  std::string emptyFields = "a";
  for (int i = 1; i < 30'000; ++i)
    emptyFields += "&a";
  struct TCase
  {
    const char* what;
    std::string request;
    int status;
  };
  const TCase cases[] = {
    {"30,000 empty fields", Post(browser.Cookie(), emptyFields), 413},
    {"1,000 fields of 60 bytes", Post(browser.Cookie(), ThousandFields()), 200},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    {
      TConnection warm(Port());
      ASSERT_TRUE(warm.Send(c.request));
      const std::optional<THttpResponse> response = warm.ReadResponse(false, 10s);
      ASSERT_TRUE(response.has_value());
      ASSERT_EQ(response->mStatus, c.status);
    }
    const long before = ResidentKiB(mServer->Pid());
    ASSERT_GT(before, 0);
    // Every request's header and half its body first, then the rest.
    const std::size_t half = c.request.size() - 30'000;
    std::vector<TConnection> connections;
    connections.reserve(Connections);
    for (int i = 0; i < Connections; ++i)
    {
      connections.emplace_back(Port());
      ASSERT_TRUE(connections.back().Send(std::string_view(c.request).substr(0, half)));
    }
    for (TConnection& connection : connections)
      ASSERT_TRUE(connection.Send(std::string_view(c.request).substr(half)));
    for (int i = 0; i < Connections; ++i)
    {
      const std::optional<THttpResponse> response = connections[i].ReadResponse(false, 10s);
      ASSERT_TRUE(response.has_value()) << "connection " << i;
      ASSERT_EQ(response->mStatus, c.status);
    }
    connections.clear();
    std::this_thread::sleep_for(2s);
    const long after = ResidentKiB(mServer->Pid());
    ASSERT_GT(after, 0);
    const long grownKiB = after - before;
    std::cout << c.what << ": resident memory " << grownKiB / 1024 << " MiB (" << grownKiB << " KiB) above where it"
              << " was, 2 s after " << Connections << " at once." << std::endl;
    EXPECT_LT(grownKiB, 16 * 1024);
  }
}
