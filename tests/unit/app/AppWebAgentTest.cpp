#include "AppTestServices.h"
#include "AppWebAgent.h"

#include "session/Application.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
std::string Expected(const char* aFile)
{
  std::ifstream in(std::string(QUORLANE_TESTDATA) + "/" + aFile, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string Menu(std::string_view aCurrentPage)
{
  TIWApplication session(NewSessionKey(), 0, 60'000, AppServices());
  TAgent agent(nullptr, &session);
  TStrings lines;
  agent.BuildMenu(lines, aCurrentPage);
  EXPECT_EQ(lines.Count(), 1u);
  return lines.Count() == 1 ? lines[0] : std::string();
}

// The four page items as links, and the markup with one of them current.
const char* const Links[] = {
  "<li><a href=\"/page/TAbout\">Quorlane</a></li>",
  "<li><a href=\"/page/TMainPage\">主页</a></li>",
  "<li><a href=\"/page/TChangePwd\">密码更改</a></li>",
  "<li><a href=\"/page/TBye\">退出</a></li>",
};
const char* const Currents[] = {
  "<li><a class=\"current\">Quorlane</a></li>",
  "<li><a class=\"current\">主页</a></li>",
  "<li><a class=\"current\">密码更改</a></li>",
  "<li><a class=\"current\">退出</a></li>",
};
} // namespace

TEST(BuildMenu, MainPageMarkupIsExact)
{
  EXPECT_EQ(Menu("TMainPage"), Expected("menu-TMainPage.html"));
}

TEST(BuildMenu, MarksOnlyTheNamedPageIgnoringAsciiCase)
{
  // The complete markup with every page item a link; each row then expects
  // exactly its item turned into the current one.
  std::string allLinks = Expected("menu-TMainPage.html");
  allLinks.replace(allLinks.find(Currents[1]), std::string(Currents[1]).size(), Links[1]);

  const std::pair<const char*, int> cases[] = {
    {"TAbout", 0},
    {"tabout", 0},
    {"TABOUT", 0},
    {"TMainPage", 1},
    {"tmainpage", 1},
    {"TChangePwd", 2},
    {"TBye", 3},
    // No item current.
    {"TLogin", -1},
    {"", -1},
    {"TAboutX", -1},        // only begins with a page name
    {"TAbou", -1},
    {"T\xC3\x80" "bout", -1}, // no folding beyond ASCII letters
  };
  for (const auto& [page, current] : cases)
  {
    SCOPED_TRACE(page);
    std::string expected = allLinks;
    if (current >= 0)
      expected.replace(expected.find(Links[current]), std::string(Links[current]).size(), Currents[current]);
    EXPECT_EQ(Menu(page), expected);
  }
}

TEST(BuildMenu, ReplacesTheWholeListWithOneLine)
{
  TIWApplication session(NewSessionKey(), 0, 60'000, AppServices());
  TAgent agent(nullptr, &session);
  TStrings lines;
  lines.Add("menuBar");
  lines.Add("second");
  lines.Add("third");
  agent.BuildMenu(lines, "TAbout");
  ASSERT_EQ(lines.Count(), 1u);
  EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos);
  TStrings again;
  agent.BuildMenu(again, "TAbout");
  EXPECT_EQ(again[0], lines[0]);
}

TEST(Agent, CurrentAgentIsTheServedSessions)
{
  TIWApplication first(NewSessionKey(), 0, 60'000, AppServices());
  TIWApplication second(NewSessionKey(), 0, 60'000, AppServices());
  first.SetData(std::make_unique<TAgent>(nullptr, &first));
  second.SetData(std::make_unique<TAgent>(nullptr, &second));
  for (TIWApplication* session : {&first, &second})
  {
    TCurrentSessionGuard current(session);
    ASSERT_EQ(CurrentAgent(), session->Data());
    EXPECT_EQ(CurrentAgent()->WebApplication(), session);
  }
  EXPECT_EQ(TIWApplication::Current(), nullptr);
}
