#include "core/InternedText.h"
#include "core/Strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(Strings, SetTextSplitsAtEveryKindOfLineBreak)
{
  const std::pair<const char*, std::vector<std::string>> cases[] = {
    {"", {}},
    {"one", {"one"}},
    {"one\r\ntwo", {"one", "two"}},
    {"one\ntwo\rthree", {"one", "two", "three"}},
    {"one\r\n", {"one"}},       // a final break starts no line
    {"\r\n\r\n", {"", ""}},
    {"a\n\rb", {"a", "", "b"}}, // LF CR is two breaks
  };
  for (const auto& [text, lines] : cases)
  {
    SCOPED_TRACE(text);
    TStrings strings;
    strings.Add("old line");
    strings.SetText(text);
    ASSERT_EQ(strings.Count(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(strings[i], lines[i]);
  }
}

TEST(Strings, TextEndsEveryLineWithCrLf)
{
  TStrings strings;
  strings.Add("a");
  strings.Add("b");
  EXPECT_EQ(strings.Text(), "a\r\nb\r\n");
}

TEST(InternedText, EqualLongTextsShareOneCopyWhileHeld)
{
  const std::string longText(MinInternedBytes, 'm');
  auto first = InternText(longText);
  auto second = InternText(longText);
  EXPECT_EQ(first.get(), second.get()) << "equal long texts share a copy";
  EXPECT_NE(InternText(longText + "x").get(), first.get());
  EXPECT_EQ(*InternText(longText + "x"), longText + "x");

  const std::string shortText(MinInternedBytes - 1, 's');
  EXPECT_NE(InternText(shortText).get(), InternText(shortText).get()) << "short texts get their own";

  // Once every owner has let go, an equal text is interned anew.
  first.reset();
  second.reset();
  auto again = InternText(longText);
  EXPECT_EQ(*again, longText);
}

TEST(InternedText, ListsOfEqualLongLinesShareThem)
{
  TStrings one;
  TStrings two;
  const std::string menu(300, '<');
  one.SetText(menu + "\r\nshort");
  two.Add(menu);
  EXPECT_EQ(&one[0], &two[0]);
  EXPECT_EQ(one[1], "short");
  one.Clear();
  EXPECT_EQ(two[0], menu) << "the other list keeps its line";
}

TEST(Strings, PostedTextBecomesValidUtf8WithoutControlCharacters)
{
  using namespace std::string_literals;
  const std::string R = "\xEF\xBF\xBD"; // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
    {"", ""},
    {"plain ASCII, tab\there,\r\nlines", "plain ASCII, tab\there,\r\nlines"},
    {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    // The edges of the well-formed ranges are kept.
    {"\x7E\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\x7E\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    // What an attack posted.
    {"\xFF\xFE\x80" "abc", R + R + R + "abc"},
    {"a\0b"s, "ab"},
    // C0 controls but tab, CR, LF, and DEL are dropped; C1 (U+0080..) is text.
    {"\x01\x08\x0B\x0C\x1B\x1F\x7F|\xC2\x85", "|\xC2\x85"},
    // Overlong forms: each byte is its own maximal subpart.
    {"\xC0\xAF", R + R},
    {"\xC1\xBF", R + R},
    {"\xE0\x80\xAF", R + R + R},
    {"\xF0\x80\x80\xAF", R + R + R + R},
    // Surrogates, and past U+10FFFF.
    {"\xED\xA0\x80", R + R + R},
    {"\xED\xBF\xBF", R + R + R},
    {"\xF4\x90\x80\x80", R + R + R + R},
    {"\xF5\x80\x80\x80", R + R + R + R},
    // Cut short: the valid start of a sequence is one subpart.
    {"a\xE2\x82", "a" + R},
    {"\xF0\x9F\x98", R},
    {"\xF0\x9F\x98x", R + "x"},
    {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
    {"\xC3", R},
    // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& [text, expected] : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string cleaned = text;
    MakeValidUtf8Text(cleaned);
    EXPECT_EQ(cleaned, expected);
    std::string again = cleaned;
    MakeValidUtf8Text(again);
    EXPECT_EQ(again, cleaned) << "cleaning clean text changes it";
  }
}
