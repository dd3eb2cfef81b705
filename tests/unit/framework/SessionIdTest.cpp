#include "session/SessionId.h"

#include <gtest/gtest.h>

#include <set>

TEST(SessionId, TextRoundTripsAndIsUrlSafe)
{
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i)
  {
    const TSessionKey key = NewSessionKey();
    const std::string text = SessionKeyText(key);
    ASSERT_EQ(text.size(), 22u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const auto parsed = ParseSessionKey(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, key);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionId, RejectsTextNoKeyCanHave)
{
  const char* cases[] = {
    "",
    "short",
    "AAAAAAAAAAAAAAAAAAAAAAA",  // 23 characters
    "AAAAAAAAAAAAAAAAAAAAA=",   // padding is not ours
    "AAAAAAAAAAAAAAAAAAAAA+",   // not URL-safe
    "AAAAAAAAAAAAAAAAAAAAAB",   // non-zero padding bits: a second spelling
  };
  for (const char* text : cases)
  {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseSessionKey(text).has_value());
  }
  EXPECT_TRUE(ParseSessionKey("AAAAAAAAAAAAAAAAAAAAAA").has_value());
}
