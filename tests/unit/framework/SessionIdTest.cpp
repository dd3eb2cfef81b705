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
    ASSERT_EQ(text.size(), 32u);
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
    "AAAAAAAAAAAAAAAAAAAAAA",            // the old 22-character form
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",   // 31 characters
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", // 33
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // padding is not ours
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+",  // not URL-safe
    "AAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAA",
  };
  for (const char* text : cases)
  {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseSessionKey(text).has_value());
  }
  EXPECT_TRUE(ParseSessionKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").has_value());
}

TEST(SessionId, TheTagHoldsUnderItsSecretOnly)
{
  const std::string secret = NewSecret();
  const std::string other = NewSecret();
  ASSERT_EQ(secret.size(), 64u);
  ASSERT_NE(secret, other);
  const TSessionKey key = NewSessionKey(secret);
  EXPECT_TRUE(TagHolds(key, secret));
  EXPECT_FALSE(TagHolds(key, other));
  // Any change of the random part or of the tag breaks it: a guessed or
  // altered identifier is told apart without asking anyone.
  for (std::size_t byte = 0; byte < key.size(); ++byte)
  {
    TSessionKey changed = key;
    changed[byte] ^= 0x01;
    EXPECT_FALSE(TagHolds(changed, secret)) << "byte " << byte;
  }
  // The process's own secret, for a server without a store.
  EXPECT_TRUE(TagHolds(NewSessionKey(), LocalSecret()));
}
