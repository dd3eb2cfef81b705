#include "core/InternedText.h"
#include "core/Strings.h"

#include <gtest/gtest.h>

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
