#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A session identifier: 128 bits from the operating system's CSPRNG, carried
// in the cookie as 22 characters of unpadded base64url.
using TSessionKey = std::array<std::uint8_t, 16>;

struct TSessionKeyHash
{
  std::size_t operator()(const TSessionKey& aKey) const noexcept;
};

// Throws std::system_error when the operating system has no randomness to give.
TSessionKey NewSessionKey();
std::string SessionKeyText(const TSessionKey& aKey);
// Nothing for text that no NewSessionKey could have produced.
std::optional<TSessionKey> ParseSessionKey(std::string_view aText);
