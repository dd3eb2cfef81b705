#include "redisstore/RedisSessionStore.h"

#include "session/SessionId.h"

#include <gtest/gtest.h>

#include <set>

// The key a session is stored under in Redis: HMAC-SHA256 of its identifier
// under the site's hash key.
TEST(RedisKey, IsTheKeyedHashOfTheIdentifier)
{
  // RFC 4231, test case 2: the hash is HMAC-SHA256 itself.
  EXPECT_EQ(TRedisSessionStore::KeyedHash("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  const std::string hashKey(64, 'a');
  const std::string otherKey = std::string(63, 'a') + "b";
  std::set<std::string> keys;
  for (int n = 0; n < 200; ++n)
  {
    const std::string identifier = SessionKeyText(NewSessionKey());
    const std::string key = TRedisSessionStore::KeyedHash(hashKey, identifier);
    SCOPED_TRACE(identifier);
    // Stable: every instance with the site's hash key finds the same key.
    EXPECT_EQ(TRedisSessionStore::KeyedHash(hashKey, identifier), key);
    // Keyed: another hash key, another key; and not the plain hash either.
    EXPECT_NE(TRedisSessionStore::KeyedHash(otherKey, identifier), key);
    EXPECT_NE(SessionStoreKey(identifier), key);
    // Never the identifier, nor any part of it a cookie would give away.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.find(identifier), std::string::npos);
    EXPECT_EQ(key.find(identifier.substr(0, 8)), std::string::npos);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 200u);
}
