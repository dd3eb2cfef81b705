#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

namespace
{
// How a request is sent: without a cookie, with a live session, or with a
// cookie that belongs to no session.
enum class TCookie
{
  None,
  Live,
  Stale,
};

THttpResponse Fetch(unsigned short aPort, TCookie aCookie, const std::string& aTarget, const THeaders& aHeaders = {})
{
  THttpClient client(aPort);
  if (aCookie == TCookie::Live)
    client.StartSession();
  else if (aCookie == TCookie::Stale)
    client.SetCookie("AAAAAAAAAAAAAAAAAAAAAA");
  return client.Get(aTarget, aHeaders);
}
} // namespace

using ReplyHeaders = TServerTest;

// Only a 200 reply of the default HTML type carries X-UA-Compatible: the
// framework's error pages are HTML too, and claim nothing.
TEST_F(ReplyHeaders, EveryReplyForbidsCachingAndOnlySuccessfulHtmlClaimsEdgeMode)
{
  struct TRow
  {
    const char* mTarget;
    TCookie mCookie;
    int mStatus;
    bool mEdgeMode;
  };
  const TRow rows[] = {
    {"/", TCookie::None, 200, true}, // start page
    {"/$/page", TCookie::Live, 200, true}, // main page
    {"/page/TLogin", TCookie::Live, 200, true},
    {"/page/Nothing", TCookie::Live, 200, true}, // login redirect document
    {"/page/TBye", TCookie::Live, 200, true}, // logout document
    {"/x", TCookie::Live, 200, true}, // not-found document
    {"/", TCookie::Live, 302, false},
    {"/css/app.css", TCookie::None, 200, false},
    {"/images/logo.png", TCookie::None, 200, false},
    {"/$/iw.js", TCookie::None, 200, false},
    {"/$/start", TCookie::None, 400, false},
    {"/css/missing.css", TCookie::None, 404, false},
    {"/a/b", TCookie::Live, 404, false},
    {"/page/missing.css", TCookie::Live, 404, false},
    {"/$/page", TCookie::Stale, 500, false},
    {"/%zz", TCookie::None, 400, false},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(std::string(row.mTarget) + " cookie " + std::to_string(static_cast<int>(row.mCookie)));
    const THttpResponse response = Fetch(Port(), row.mCookie, row.mTarget);
    EXPECT_EQ(response.mStatus, row.mStatus);
    EXPECT_EQ(response.HeaderValues("Cache-Control"), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(response.HeaderValues("Pragma"), std::vector<std::string>{"no-cache"});
    if (row.mEdgeMode)
    {
      EXPECT_EQ(response.Header("Content-Type"), Expected::HtmlUtf8);
      EXPECT_EQ(response.HeaderValues("X-UA-Compatible"), std::vector<std::string>{"IE=EDGE"});
    }
    else
    {
      EXPECT_FALSE(response.HasHeader("X-UA-Compatible"));
    }
  }
}

TEST_F(ReplyHeaders, NotModifiedReplyForbidsCachingToo)
{
  THttpClient client(Port());
  const std::string lastModified = client.Get("/css/app.css").Header("Last-Modified");
  const THttpResponse response = client.Get("/css/app.css", {{"If-Modified-Since", lastModified}});
  ASSERT_EQ(response.mStatus, 304);
  EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(response.Header("Pragma"), "no-cache");
  EXPECT_FALSE(response.HasHeader("X-UA-Compatible"));
}

using Compression = TServerTest;

TEST_F(Compression, LargeTextRepliesFollowAcceptEncodingAtLevelOne)
{
  struct TTarget
  {
    const char* mTarget;
    TCookie mCookie;
  };
  const TTarget targets[] = {
    {"/css/app.css", TCookie::None},
    {"/$/iw.js", TCookie::None},
    {"/$/page", TCookie::Live},
  };
  struct TRow
  {
    const char* mAcceptEncoding;
    const char* mContentEncoding; // empty: sent as is
  };
  const TRow rows[] = {
    {"gzip", "gzip"},
    {"deflate", "deflate"},
    {"gzip, deflate", "gzip"},
    {"deflate, gzip", "gzip"},
    {"gzip;q=0.1, deflate;q=0.9", "gzip"},
    {"gzip;q=0, deflate", "deflate"},
    {"x-gzip", "gzip"},
    {"*", "gzip"},
    {"gzip;q=0", ""},
    {"br", ""},
    {"identity", ""},
  };
  for (const TTarget& target : targets)
  {
    SCOPED_TRACE(target.mTarget);
    THttpClient client(Port());
    if (target.mCookie == TCookie::Live)
      client.StartSession();
    const THttpResponse plain = client.Get(target.mTarget);
    ASSERT_EQ(plain.mStatus, 200);
    ASSERT_GE(plain.mBody.size(), 1024u) << "the reply is too small to be compressed";
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");

    for (const TRow& row : rows)
    {
      SCOPED_TRACE(row.mAcceptEncoding);
      const THttpResponse response = client.Get(target.mTarget, {{"Accept-Encoding", row.mAcceptEncoding}});
      ASSERT_EQ(response.mStatus, 200);
      EXPECT_EQ(response.Header("Content-Encoding"), row.mContentEncoding);
      EXPECT_EQ(response.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.mBody.size()));
      const std::string encoding = row.mContentEncoding;
      if (encoding == "gzip")
      {
        ASSERT_GE(response.mBody.size(), 10u);
        EXPECT_EQ(static_cast<unsigned char>(response.mBody[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(response.mBody[1]), 0x8B);
        EXPECT_EQ(static_cast<unsigned char>(response.mBody[8]), 4) << "gzip header does not say fastest level";
      }
      else if (encoding == "deflate")
      {
        // zlib wrapper, compression level 1: header bytes 78 01.
        ASSERT_GE(response.mBody.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(response.mBody[0]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>(response.mBody[1]), 0x01);
      }
      EXPECT_EQ(response.DecodedBody(), plain.mBody);
    }
  }
}

TEST_F(Compression, SmallNonTextOrNonOkRepliesAreSentAsIs)
{
  struct TRow
  {
    const char* mTarget;
    TCookie mCookie;
    int mStatus;
  };
  const TRow rows[] = {
    {"/", TCookie::None, 200}, // start page, under 1024 bytes
    {"/$/iw.css", TCookie::None, 200}, // text, under 1024 bytes
    {"/images/404.jpg", TCookie::None, 200}, // large, but not text
    {"/favicon.ico", TCookie::None, 200},
    {"/page/TBye", TCookie::Live, 200},
    {"/", TCookie::Live, 302},
    {"/$/page", TCookie::Stale, 500},
    {"/css/missing.css", TCookie::None, 404},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mTarget);
    const THttpResponse response = Fetch(Port(), row.mCookie, row.mTarget, {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(response.mStatus, row.mStatus);
    EXPECT_FALSE(response.HasHeader("Content-Encoding"));
    EXPECT_FALSE(response.HasHeader("Vary"));
  }
}
