#include "session/SessionId.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/random.h>

namespace
{
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t KeyTextLength = 32; // 192 bits, 6 to a character

int AlphabetIndex(char aChar)
{
  if (aChar >= 'A' && aChar <= 'Z') return aChar - 'A';
  if (aChar >= 'a' && aChar <= 'z') return aChar - 'a' + 26;
  if (aChar >= '0' && aChar <= '9') return aChar - '0' + 52;
  if (aChar == '-') return 62;
  if (aChar == '_') return 63;
  return -1;
}

void FillRandom(std::uint8_t* aBytes, std::size_t aCount)
{
  std::size_t filled = 0;
  while (filled < aCount)
  {
    const ssize_t n = getrandom(aBytes + filled, aCount - filled, 0);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
}

// The tag of a key's random bytes under aSecret, written into its last bytes.
void Tag(const TSessionKey& aKey, std::string_view aSecret, std::uint8_t* aTag)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), aSecret.data(), static_cast<int>(aSecret.size()), aKey.data(), SessionKeyRandomBytes,
            digest, &length) ||
      length < aKey.size() - SessionKeyRandomBytes)
    throw std::runtime_error("session identifier: HMAC-SHA256 failed");
  std::memcpy(aTag, digest, aKey.size() - SessionKeyRandomBytes);
}
} // namespace

std::size_t TSessionKeyHash::operator()(const TSessionKey& aKey) const noexcept
{
  // The key's first bytes are uniformly random: a perfect hash already.
  std::size_t hash;
  std::memcpy(&hash, aKey.data(), sizeof hash);
  return hash;
}

TSessionKey NewSessionKey(std::string_view aSecret)
{
  TSessionKey key{};
  FillRandom(key.data(), SessionKeyRandomBytes);
  Tag(key, aSecret, key.data() + SessionKeyRandomBytes);
  return key;
}

TSessionKey NewSessionKey()
{
  return NewSessionKey(LocalSecret());
}

bool TagHolds(const TSessionKey& aKey, std::string_view aSecret)
{
  std::uint8_t tag[sizeof(TSessionKey) - SessionKeyRandomBytes];
  Tag(aKey, aSecret, tag);
  return CRYPTO_memcmp(tag, aKey.data() + SessionKeyRandomBytes, sizeof tag) == 0;
}

std::string NewSecret()
{
  std::uint8_t bytes[32];
  FillRandom(bytes, sizeof bytes);
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text(2 * sizeof bytes, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i)
  {
    text[2 * i] = Digits[bytes[i] >> 4];
    text[2 * i + 1] = Digits[bytes[i] & 0x0F];
  }
  return text;
}

const std::string& LocalSecret()
{
  static const std::string secret = NewSecret();
  return secret;
}

std::string SessionKeyText(const TSessionKey& aKey)
{
  std::string text;
  text.reserve(KeyTextLength);
  unsigned bits = 0;
  int bitCount = 0;
  for (std::uint8_t byte : aKey)
  {
    bits = (bits << 8) | byte;
    bitCount += 8;
    while (bitCount >= 6)
    {
      bitCount -= 6;
      text += Alphabet[(bits >> bitCount) & 0x3F];
    }
  }
  return text;
}

std::optional<TSessionKey> ParseSessionKey(std::string_view aText)
{
  if (aText.size() != KeyTextLength)
    return std::nullopt;
  TSessionKey key{};
  unsigned bits = 0;
  int bitCount = 0;
  std::size_t out = 0;
  for (char c : aText)
  {
    const int index = AlphabetIndex(c);
    if (index < 0)
      return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(index);
    bitCount += 6;
    if (bitCount >= 8)
    {
      bitCount -= 8;
      key[out++] = static_cast<std::uint8_t>((bits >> bitCount) & 0xFF);
    }
  }
  return key;
}
