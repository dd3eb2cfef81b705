#include "session/SessionId.h"

// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP, yet
// they are the only way to keep a keyed HMAC state and copy it: see Tag.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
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

// HMAC-SHA256 under one secret, keyed once: the SHA-256 states after the
// inner and after the outer padded key. A tag then costs two compressions
// and no allocation; OpenSSL's one-shot HMAC() fetches the digest, takes
// locks and allocates contexts on every call, which cost new browsers a
// sixth of their throughput.
struct TKeyedHmac
{
  std::string secret;
  SHA256_CTX inner;
  SHA256_CTX outer;

  void Key(std::string_view aSecret)
  {
    secret.assign(aSecret);
    std::uint8_t block[SHA256_CBLOCK] = {};
    if (aSecret.size() > sizeof block)
      SHA256(reinterpret_cast<const unsigned char*>(aSecret.data()), aSecret.size(), block);
    else
      std::memcpy(block, aSecret.data(), aSecret.size());
    std::uint8_t pad[SHA256_CBLOCK];
    for (std::size_t i = 0; i < sizeof pad; ++i)
      pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, sizeof pad);
    for (std::size_t i = 0; i < sizeof pad; ++i)
      pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
};

// Each thread keeps the keyed states of the last few secrets it used: a site
// has one secret and, while it changes, the few it retired.
TKeyedHmac& KeyedFor(std::string_view aSecret)
{
  thread_local std::array<TKeyedHmac, 4> keyed;
  thread_local std::size_t next = 0;
  for (TKeyedHmac& entry : keyed)
    if (!entry.secret.empty() && entry.secret == aSecret)
      return entry;
  TKeyedHmac& entry = keyed[next];
  next = (next + 1) % keyed.size();
  entry.Key(aSecret);
  return entry;
}

// The tag of a key's random bytes under aSecret, written into its last bytes.
void Tag(const TSessionKey& aKey, std::string_view aSecret, std::uint8_t* aTag)
{
  const TKeyedHmac& keyed = KeyedFor(aSecret);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context = keyed.inner;
  SHA256_Update(&context, aKey.data(), SessionKeyRandomBytes);
  SHA256_Final(digest, &context);
  context = keyed.outer;
  SHA256_Update(&context, digest, sizeof digest);
  SHA256_Final(digest, &context);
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
