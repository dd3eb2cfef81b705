#include "session/SessionId.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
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

// Tags are HMAC-SHA256: every instance of a site, whatever its build, must
// make and accept the same ones. Secrets of every length around the hash's
// block (a longer key is hashed first), and more secrets in turn than a
// thread keeps keyed, so that each is keyed again.
TEST(SessionId, TheTagIsTheHmacOfTheRandomBytesUnderAnySecret)
{
  const std::string secrets[] = {
    "", "k", std::string(63, 'a'), NewSecret(), std::string(65, 'b'), std::string(200, 'c'), NewSecret(),
  };
  for (int round = 0; round < 3; ++round)
    for (const std::string& secret : secrets)
    {
      SCOPED_TRACE(secret.size());
      const TSessionKey key = NewSessionKey(secret);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      ASSERT_NE(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), key.data(),
                     SessionKeyRandomBytes, digest, &length),
                nullptr);
      EXPECT_EQ(std::memcmp(digest, key.data() + SessionKeyRandomBytes, key.size() - SessionKeyRandomBytes), 0);
      EXPECT_TRUE(TagHolds(key, secret));
    }
}
