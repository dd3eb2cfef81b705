#include "core/ErrorLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

TEST(ErrorLog, EscapesEveryControlCharacter)
{
  const std::pair<std::string, std::string> cases[] = {
    {"plain text", "plain text"},
    {"a\nb", "a\\nb"},
    {"a\rb", "a\\rb"},
    {"a\r\nb", "a\\r\\nb"},
    {"a\tb", "a\\tb"},
    {std::string("a\0b", 3), "a\\x00b"},
    {"\x01", "\\x01"},
    {"\x1b[2J", "\\x1B[2J"},
    {"\x1f", "\\x1F"},
    {"\x7f", "\\x7F"},
    {"a\\nb", "a\\\\nb"},        // a written-out escape is not taken for one made here
    {" ~", " ~"},                // the printable edges stay
    {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 stays
    {"\x80\xff", "\x80\xff"},
  };
  for (const auto& [text, escaped] : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(EscapeControls(text), escaped);
  }
}

TEST(ErrorLog, EachEntryIsOneLineWhateverItsPartsHold)
{
  struct TRow
  {
    const char* name;
    std::string what, where, message;
    std::string tail; // what the entry ends with, after the time stamp
  };
  const TRow rows[] = {
    {"plain", "request failed", "GET /x", "boom", "request failed: GET /x: boom"},
    {"line break in the message", "request failed", "GET /x", "one\ntwo\r\n2026-01-01 00:00:00 forged: entry",
     "request failed: GET /x: one\\ntwo\\r\\n2026-01-01 00:00:00 forged: entry"},
    {"control bytes in what", "a\tb\x7f", "GET /x", "m", "a\\tb\\x7F: GET /x: m"},
    {"control bytes in where", "w", std::string("GET /a\0\x1b", 8), "m", "w: GET /a\\x00\\x1B: m"},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    std::ostringstream out;
    TErrorLog log(out);
    log.Report(row.what, row.where, row.message);
    const std::string text = out.str();
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([^\n]*)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, entry)) << text;
    EXPECT_EQ(match[1].str(), row.tail);
    for (const char c : text.substr(0, text.size() - 1))
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "control byte " << int(c) << " in " << text;
  }
}
