#include "session/SessionId.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/random.h>

namespace
{
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t KeyTextLength = 22; // ceil(128 / 6)

int AlphabetIndex(char aChar)
{
  if (aChar >= 'A' && aChar <= 'Z') return aChar - 'A';
  if (aChar >= 'a' && aChar <= 'z') return aChar - 'a' + 26;
  if (aChar >= '0' && aChar <= '9') return aChar - '0' + 52;
  if (aChar == '-') return 62;
  if (aChar == '_') return 63;
  return -1;
}
} // namespace

std::size_t TSessionKeyHash::operator()(const TSessionKey& aKey) const noexcept
{
  // The key is uniformly random already; its first bytes are a perfect hash.
  std::size_t hash;
  std::memcpy(&hash, aKey.data(), sizeof hash);
  return hash;
}

TSessionKey NewSessionKey()
{
  TSessionKey key;
  std::size_t filled = 0;
  while (filled < key.size())
  {
    const ssize_t n = getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return key;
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
  if (bitCount > 0)
    text += Alphabet[(bits << (6 - bitCount)) & 0x3F];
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
      if (out < key.size())
        key[out++] = static_cast<std::uint8_t>((bits >> bitCount) & 0xFF);
    }
  }
  // The last character carries 2 padding bits, which an encoder leaves zero:
  // accepting other values would give one key several spellings.
  if ((bits & ((1u << bitCount) - 1)) != 0)
    return std::nullopt;
  return key;
}
