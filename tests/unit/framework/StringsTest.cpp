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
