/*
 * Posts raw byte sequences as the login user name. It then checks that both the reply and a later
 * view of the login page are well-formed UTF-8 and show the expected cleaned value. IsCleanUtf8 is
 * the checker, and the table pairs each percent-encoded input with the text the page must show. In
 * the expected values, invalid bytes become U+FFFD and control characters vanish.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <string>

#include <gtest/gtest.h>

namespace
{
// Whether aText is well-formed UTF-8 (no overlong form, no surrogate, nothing
// past U+10FFFF) without NUL or other control characters but tab, CR and LF.
// Written from the definition, independently of the server's code.
bool IsCleanUtf8(const std::string& aText)
{
  // Walks the text one character at a time: an ASCII byte advances by one, while a lead byte fixes
  // the sequence length from its high bits.
  for (std::size_t at = 0; at < aText.size();)
  {
    const auto lead = static_cast<unsigned char>(aText[at]);
    if (lead < 0x80)
    {
      if ((lead < 0x20 && lead != '\t' && lead != '\r' && lead != '\n') || lead == 0x7F)
        return false;
      ++at;
      continue;
    }
    std::size_t length = 0;
    char32_t point = 0;
    // A lead of 0xC3 has the high bits 110, giving length 2 and payload 0x03. Continuation bytes
    // (10xxxxxx) and bytes 0xF8 and above fall through to the rejecting else.
    if ((lead & 0xE0) == 0xC0)
      length = 2, point = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
      length = 3, point = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
      length = 4, point = lead & 0x07;
    else
      return false;
    if (at + length > aText.size())
      return false;
    // Each continuation byte must have the high bits 10 and adds six more bits to the code point.
    for (std::size_t k = 1; k < length; ++k)
    {
      const auto next = static_cast<unsigned char>(aText[at + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length. C0 AF decodes to 0x2F,
    // below 0x80, so it is overlong; ED A0 80 decodes to 0xD800, a surrogate.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    at += length;
  }
  return true;
}
} // namespace

class PostedText : public TServerTest
{
};

TEST_F(PostedText, LoginPageStaysValidUtf8WhateverBytesWerePosted)
{
  const std::string R = "\xEF\xBF\xBD"; // U+FFFD
  struct TRow
  {
    std::string posted;
    std::string shown;
  };
  // The third row expects each byte of a surrogate or overlong sequence replaced one by one, ESC
  // and DEL dropped, and the truncated four-byte tail turned into a single U+FFFD.
  const TRow rows[] = {
    {"%ff%fe%80abc", R + R + R + "abc"},
    {"a%00b", "ab"},
    {"%ED%A0%80x%C0%AFy%1B%7Fz%F0%9F%98", R + R + R + "x" + R + R + "yz" + R},
    {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
  };
  THttpClient client(Port());
  client.StartSession();
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.posted);
    const THttpResponse posted = client.PostForm("/page/TLogin", "edtID=" + row.posted + "&edtPwd=x");
    ASSERT_EQ(posted.mStatus, 200);
    EXPECT_TRUE(IsCleanUtf8(posted.DecodedBody()));
    // Every later view shows what was kept.
    const THttpResponse later = client.Get("/page/TLogin");
    ASSERT_EQ(later.mStatus, 200);
    EXPECT_NE(later.Header("Content-Type").find("charset=UTF-8"), std::string::npos);
    const std::string body = later.DecodedBody();
    EXPECT_TRUE(IsCleanUtf8(body));
    EXPECT_NE(body.find("name=\"edtID\" value=\"" + row.shown + "\""), std::string::npos) << body;
  }
}
