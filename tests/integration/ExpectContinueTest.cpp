#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;

// How long a reply that must not come yet is waited for.
constexpr auto Quiet = 300ms;
} // namespace

using ExpectContinue = TServerTest;

// A client that sends "Expect: 100-continue" waits for a go-ahead before it
// sends the body. HTTP/1.0 has no interim replies: such a client gets none
// and sends its body after a while anyway.
TEST_F(ExpectContinue, GoAheadComesBeforeTheBodyAndTheAnswerAfterIt)
{
  struct TRow
  {
    const char* mName;
    const char* mVersion;
    const char* mExpect;
    bool mGoAhead;
  };
  const TRow rows[] = {
    {"HTTP/1.1", "HTTP/1.1", "100-continue", true},
    {"letter case of the expectation", "HTTP/1.1", "100-Continue", true},
    {"HTTP/1.0", "HTTP/1.0", "100-continue", false},
  };
  THttpClient client(Port());
  client.StartSession();
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mName);
    const std::string name = "waited" + std::to_string(&row - rows);
    const std::string body = "edtID=" + name;
    TConnection connection(Port());
    ASSERT_TRUE(connection.Send(std::string("POST /page/TLogin ") + row.mVersion + "\r\nHost: 127.0.0.1\r\nCookie: IW_MyApp="
      + client.Cookie() + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
      + std::to_string(body.size()) + "\r\nExpect: " + row.mExpect + "\r\n\r\n"));
    if (row.mGoAhead)
    {
      const std::optional<THttpResponse> goAhead = connection.ReadResponse();
      ASSERT_TRUE(goAhead.has_value()) << "no go-ahead";
      EXPECT_EQ(goAhead->mVersion, "HTTP/1.1");
      EXPECT_EQ(goAhead->mStatus, 100);
      EXPECT_EQ(goAhead->mReason, "Continue");
      EXPECT_TRUE(goAhead->mHeaders.empty());
    }
    // Nothing more until the body is there.
    const std::optional<THttpResponse> early = connection.ReadResponse(false, Quiet);
    ASSERT_FALSE(early.has_value()) << "answered " << early->mStatus << " before the body was sent";

    ASSERT_TRUE(connection.Send(body));
    const std::optional<THttpResponse> answer = connection.ReadResponse();
    ASSERT_TRUE(answer.has_value()) << "no answer after the body";
    EXPECT_EQ(answer->mStatus, 200);
    EXPECT_NE(answer->mBody.find("name=\"edtID\" value=\"" + name + "\""), std::string::npos) << answer->mBody;
  }
}

TEST_F(ExpectContinue, BodyTooLargeIsRefusedWithoutAGoAhead)
{
  TConnection connection(Port());
  ASSERT_TRUE(connection.Send("POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n"
                              "Expect: 100-continue\r\n\r\n"));
  const std::optional<THttpResponse> answer = connection.ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->mStatus, 413);
  EXPECT_TRUE(connection.WaitForClose());
}
