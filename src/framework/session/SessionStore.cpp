#include "session/SessionStore.h"

#include <openssl/evp.h>

#include <array>

std::string SessionStoreKey(std::string_view aIdentifier)
{
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only fails when the library cannot allocate its context: the key would
  // be wrong, so that is no case to carry on from.
  if (EVP_Digest(aIdentifier.data(), aIdentifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw TSessionStoreError("session store key: SHA-256 failed");
  static constexpr char Hex[] = "0123456789abcdef";
  std::string key(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i)
  {
    key[2 * i] = Hex[digest[i] >> 4];
    key[2 * i + 1] = Hex[digest[i] & 0x0F];
  }
  return key;
}

std::int64_t SystemNowMillis()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
