#include "dispatch/Compression.h"
#include "dispatch/CompressionCache.h"

#include "unit/TestCaches.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace
{
std::string Inflate(const std::string& aData, int aWindowBits)
{
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, aWindowBits), Z_OK);
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  stream.avail_in = static_cast<uInt>(aData.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}
} // namespace

TEST(Compression, ChoosesGzipThenDeflateHonouringQValues)
{
  using E = TContentEncoding;
  const std::pair<const char*, E> cases[] = {
    {"", E::Identity},
    {"gzip", E::Gzip},
    {"deflate", E::Deflate},
    {"gzip, deflate, br", E::Gzip},
    {"deflate, gzip", E::Gzip},        // gzip preferred whatever the order
    {"GZIP", E::Gzip},
    {"gzip;q=0", E::Identity},
    {"gzip;q=0, deflate", E::Deflate},
    {"gzip ; q=0.0, deflate;q=0.5", E::Deflate},
    {"gzip;q=0.001", E::Gzip},
    {"*", E::Gzip},
    {"*;q=0", E::Identity},
    {"*, gzip;q=0", E::Deflate},       // named coding overrides the wildcard
    {"identity", E::Identity},
    {"br", E::Identity},
    {"gzip;q=abc", E::Identity},       // malformed q refuses
    {"gzip;q=2", E::Identity},
  };
  for (const auto& [header, expected] : cases)
  {
    SCOPED_TRACE(header);
    EXPECT_EQ(ChooseEncoding(header), expected);
  }
}

TEST(Compression, CompressibleTypes)
{
  const std::pair<const char*, bool> cases[] = {
    {"text/html; charset=UTF-8", true},
    {"text/css", true},
    {"TEXT/PLAIN", true},
    {"application/x-javascript", true},
    {"application/javascript", false},
    {"image/png", false},
    {"text", false},
    {"", false},
  };
  for (const auto& [type, expected] : cases)
  {
    SCOPED_TRACE(type);
    EXPECT_EQ(IsCompressibleType(type), expected);
  }
}

TEST(Compression, RoundTripsInBothFramings)
{
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "<li><a href=\"/page/TAbout\">Quorlane</a></li> " + std::to_string(i);
  const std::string gzip = Compress(text, TContentEncoding::Gzip, 1);
  ASSERT_GE(gzip.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
  EXPECT_EQ(Inflate(gzip, 15 + 16), text);
  EXPECT_EQ(Inflate(Compress(text, TContentEncoding::Deflate, 1), 15), text);
  EXPECT_LT(gzip.size(), text.size());
}

TEST(CompressionCache, GivesEachBodyItsOwnCompressedForm)
{
  TCompressionCache cache(1, KeepCaches());
  std::string first(4000, 'a');
  std::string second(4000, 'b');
  for (int round = 0; round < 2; ++round) // a cache that keeps bodies answers the second round
  {
    SCOPED_TRACE(round);
    EXPECT_EQ(Inflate(*cache.Compress(first, TContentEncoding::Gzip), 15 + 16), first);
    EXPECT_EQ(Inflate(*cache.Compress(second, TContentEncoding::Gzip), 15 + 16), second);
    EXPECT_EQ(Inflate(*cache.Compress(first, TContentEncoding::Deflate), 15), first);
  }
  // More distinct bodies than the cache keeps: it starts afresh and stays right.
  for (std::size_t i = 0; i < TCompressionCache::MaxEntries + 10; ++i)
  {
    const std::string body = "body " + std::to_string(i) + std::string(100, 'x');
    ASSERT_EQ(Inflate(*cache.Compress(body, TContentEncoding::Gzip), 15 + 16), body);
  }
  EXPECT_EQ(Inflate(*cache.Compress(first, TContentEncoding::Gzip), 15 + 16), first);
}
