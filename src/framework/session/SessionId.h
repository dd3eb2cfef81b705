#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A session identifier: 128 bits from the operating system's CSPRNG and a
// 64-bit tag, the first bytes of HMAC-SHA256 of those bits under one of the
// site's secrets. A cookie carries it as 32 characters of unpadded
// base64url. The tag lets a server tell an identifier it (or another
// instance of the site) made from a made-up one without asking anyone: a
// made-up cookie never reaches the session store.
using TSessionKey = std::array<std::uint8_t, 24>;

// How many of the key's bytes are random; the rest is the tag.
constexpr std::size_t SessionKeyRandomBytes = 16;

struct TSessionKeyHash
{
  std::size_t operator()(const TSessionKey& aKey) const noexcept;
};

// A new identifier tagged under aSecret. Throws std::system_error when the
// operating system has no randomness to give.
TSessionKey NewSessionKey(std::string_view aSecret);
// The same under this process's own secret (LocalSecret): for a server
// without a session store, and for tests.
TSessionKey NewSessionKey();
// Whether aKey's tag was made under aSecret.
bool TagHolds(const TSessionKey& aKey, std::string_view aSecret);
// A secret drawn once per process (32 random bytes, as hex).
const std::string& LocalSecret();
// 32 random bytes as 64 lowercase hexadecimal characters: a new secret.
std::string NewSecret();

std::string SessionKeyText(const TSessionKey& aKey);
// Nothing for text that no NewSessionKey could have produced (the tag is
// not checked here: see TagHolds).
std::optional<TSessionKey> ParseSessionKey(std::string_view aText);
