#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

// What the harnesses share: a check that ends the run when a property of the
// code under test breaks (libFuzzer then keeps the input that broke it), a
// search the fuzzer cannot learn from, and zlib's inflate to read a
// compressed reply back.

[[noreturn]] inline void FuzzFail(const char* aCondition, const char* aFile, int aLine)
{
  std::fprintf(stderr, "%s:%d: broken: %s\n", aFile, aLine, aCondition);
  std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? void() : FuzzFail(#condition, __FILE__, __LINE__))

// Whether aNeedle occurs in aText. A rolling hash instead of memmem: libFuzzer
// watches memcmp and memmem and feeds what they compare back into its
// inputs, and a secret the harness looks for must not become something the
// fuzzer sends (a page that echoes the request would then "leak" it).
// Left out of the coverage instrumentation, and on raw pointers (a
// string_view's checked operator[] is a traced call of its own): it runs
// over every byte of every reply.
__attribute__((no_sanitize("coverage"))) inline bool ContainsSecret(std::string_view aText, std::string_view aNeedle)
{
  const std::size_t n = aNeedle.size();
  if (n == 0 || aText.size() < n)
    return n == 0;
  const auto* text = reinterpret_cast<const unsigned char*>(aText.data());
  const auto* needle = reinterpret_cast<const unsigned char*>(aNeedle.data());
  constexpr std::uint64_t Base = 1099511628211ull;
  std::uint64_t needleHash = 0, windowHash = 0, power = 1;
  for (std::size_t i = 0; i < n; ++i)
  {
    needleHash = needleHash * Base + needle[i];
    windowHash = windowHash * Base + text[i];
    if (i > 0)
      power *= Base;
  }
  for (std::size_t at = 0;; ++at)
  {
    if (windowHash == needleHash)
    {
      std::size_t same = 0;
      while (same < n && text[at + same] == needle[same])
        ++same;
      if (same == n)
        return true;
    }
    if (at + n == aText.size())
      return false;
    windowHash = (windowHash - text[at] * power) * Base + text[at + n];
  }
}

// The bytes a gzip (aGzip) or zlib ("deflate") stream holds; nothing when it
// is not one whole, valid stream.
inline std::optional<std::string> Inflate(std::string_view aData, bool aGzip)
{
  z_stream stream{};
  if (inflateInit2(&stream, aGzip ? 15 + 16 : 15) != Z_OK)
    return std::nullopt;
  std::string out;
  char chunk[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  stream.avail_in = static_cast<uInt>(aData.size());
  int result = Z_OK;
  while (result == Z_OK)
  {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0)
      break;
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? std::optional(std::move(out)) : std::nullopt;
}
