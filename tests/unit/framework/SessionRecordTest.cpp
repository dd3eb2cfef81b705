/*
 * Tests the binary form of session records. EncodeSessionRecord and DecodeSessionRecord must carry
 * every field and every kind of value through unchanged, and the decoder must return an empty
 * optional for any input the encoder would not itself write. Byte strings built with Bytes cover
 * broken versions, integers, lengths, counts, value kinds and trailing bytes, and also edge values
 * that must still decode. FullRecord supplies a record at the limits of each range, and the cut
 * and bit-flip tests reuse it. Whenever the decoder does accept an input, encoding the result must
 * give back exactly those bytes.
 */
#include "session/SessionRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace
{
// A record with every field away from its default and every kind of value,
// at the edges of their ranges.
TSessionRecord FullRecord()
{
  // Every integer is set to an extreme of its type. The strings with an inner NUL use the
  // pointer-and-length constructor, so the NUL and the text after it are kept.
  TSessionRecord record;
  record.owner = "node-2";
  record.generation = UINT64_MAX;
  record.expiresAt = 1'800'000'000'123;
  record.idleTimeoutMs = INT64_MIN;
  record.returned = true;
  record.browserWidth = INT_MAX;
  record.browserHeight = INT_MIN;
  record.activePage = "TLogin";
  TPageState login;
  login.className = "TLogin";
  // This component has an empty name, multibyte UTF-8 text and a bool value, so the round trip
  // cannot depend on non-empty names or on ASCII.
  login.components.push_back({"", {{"Title", std::string("登录 – ünï 🙂")}, {"LeftToRight", false}}});
  login.components.push_back({"edtID",
                              {{"Text", std::string("名前")},
                               {"Visible", true},
                               {"Left", std::int64_t{-5}},
                               {"Top", std::int64_t{INT64_MAX}}}});
  // This list holds an empty string and a string with an inner NUL, and the property beside it is
  // an empty list. Together they cover every size case of a string list.
  login.components.push_back({"txtNotes",
                              {{"Lines", std::vector<std::string>{"a", "", std::string("nul\0inside", 10)}},
                               {"Font.Style", std::vector<std::string>{}}}});
  record.pages.push_back(login);
  // This page has no components, so a zero component count is also written and read.
  record.pages.push_back({"TMainPage", {}});
  record.data = std::string("agent\0state", 11);
  return record;
}

// Each int is cut to a char, so values from 0 to 255 become raw bytes, and zeros stay inside the
// string.
std::string Bytes(std::initializer_list<int> aBytes)
{
  std::string out;
  for (int byte : aBytes)
    out += static_cast<char>(byte);
  return out;
}
} // namespace

TEST(SessionRecord, EveryFieldAndValueKindSurvivesTheRoundTrip)
{
  // The default record and the full record cover the two ends of every field.
  const TSessionRecord records[] = {TSessionRecord(), FullRecord()};
  for (const TSessionRecord& record : records)
  {
    const std::string bytes = EncodeSessionRecord(record);
    const std::optional<TSessionRecord> decoded = DecodeSessionRecord(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, record);
    // Encoding the decoded record again must give identical bytes, so each record has only one
    // encoding.
    EXPECT_EQ(EncodeSessionRecord(*decoded), bytes);
  }
  // An empty record is a version and ten empty fields.
  EXPECT_EQ(EncodeSessionRecord(TSessionRecord()), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SessionRecord, RefusesWhatItDidNotWrite)
{
  // Built on the empty record: version, owner, generation, expiry, idle
  // timeout, returned, width, height, active page, page count, data.
  const std::pair<const char*, std::string> refused[] = {
    {"nothing", ""},
    {"version 0", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"version 2", Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"version 1 written over-long", Bytes({0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"a huge version", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"owner longer than the rest", Bytes({1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"owner length past 2^63", Bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"an eleven-byte integer", Bytes({1, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"a ten-byte integer past 64 bits", Bytes({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"returned flag 2", Bytes({1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0})},
    {"width 2^31", Bytes({1, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0, 0, 0})},
    {"height -2^31-1", Bytes({1, 0, 0, 0, 0, 0, 0, 0x81, 0x80, 0x80, 0x80, 0x10, 0, 0, 0})},
    {"a billion pages", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0})},
    {"one page more than the bytes hold", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0})},
    {"component count past the end", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 5, 0})},
    {"value of an unknown kind", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 5, 0})},
    {"list longer than the rest", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 4, 3, 0, 0})},
    {"a byte after the end", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"data cut short", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'x'})},
  };
  // SCOPED_TRACE puts the label of each row into any failure message.
  for (const auto& [what, bytes] : refused)
  {
    SCOPED_TRACE(what);
    EXPECT_FALSE(DecodeSessionRecord(bytes).has_value());
  }
  // The edges that do fit.
  const std::string edges[] = {
    Bytes({1, 0, 0, 0, 0, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0}), // INT_MAX, INT_MIN
    Bytes({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), // UINT64_MAX
    Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 4, 0, 0}), // a property of an empty list
  };
  for (const std::string& bytes : edges)
  {
    // PrintToString shows which byte string was wrongly refused.
    EXPECT_TRUE(DecodeSessionRecord(bytes).has_value()) << testing::PrintToString(bytes);
  }
}

TEST(SessionRecord, EveryCutOrChangedByteOfARealRecordIsRefusedOrExact)
{
  const std::string bytes = EncodeSessionRecord(FullRecord());
  // Every proper prefix is tested, from empty up to one byte short, so no cut point may decode.
  for (std::size_t size = 0; size < bytes.size(); ++size)
  {
    EXPECT_FALSE(DecodeSessionRecord(std::string_view(bytes).substr(0, size)).has_value()) << "cut at " << size;
  }
  // One extra zero byte must also be refused, because the decoder must use up its whole input.
  EXPECT_FALSE(DecodeSessionRecord(bytes + '\0').has_value());
  // A changed byte either breaks the record or makes another record that
  // encodes back to exactly those bytes: nothing decodes loosely.
  for (std::size_t at = 0; at < bytes.size(); ++at)
    for (int bit = 0; bit < 8; ++bit)
    {
      // A record of N bytes gives 8N one-bit changes here.
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      if (const std::optional<TSessionRecord> decoded = DecodeSessionRecord(changed))
      {
        EXPECT_EQ(EncodeSessionRecord(*decoded), changed) << "byte " << at << ", bit " << bit;
      }
    }
}

TEST(SessionRecord, GarbageIsRefusedWithoutHarm)
{
  // Fixed seed: the same inputs on every run.
  std::mt19937 random(20261213);
  std::size_t decoded = 0;
  for (int n = 0; n < 20000; ++n)
  {
    std::string garbage(random() % 64, '\0');
    for (char& c : garbage)
      c = static_cast<char>(random());
    if (n % 2 == 0 && !garbage.empty())
      garbage[0] = 1; // past the version, into the fields
    // About half the inputs start with 1 and so reach the field parsing. An input that does decode
    // must encode back to itself.
    if (const std::optional<TSessionRecord> record = DecodeSessionRecord(garbage))
    {
      ++decoded;
      EXPECT_EQ(EncodeSessionRecord(*record), garbage);
    }
  }
  // The random inputs are between 0 and 63 bytes long. Out of 20000 of them, fewer than 20 may
  // decode.
  EXPECT_LT(decoded, 20u);
}
