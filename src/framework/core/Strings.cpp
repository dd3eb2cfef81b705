#include "core/Strings.h"

void TStrings::SetText(std::string_view aText)
{
  mLines.clear();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < aText.size())
  {
    const char c = aText[i];
    if (c == '\r' || c == '\n')
    {
      mLines.emplace_back(aText.substr(start, i - start));
      i += (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ? 2 : 1;
      start = i;
    }
    else
    {
      ++i;
    }
  }
  if (start < aText.size())
    mLines.emplace_back(aText.substr(start));
}

std::string TStrings::Text() const
{
  std::string text;
  for (const std::string& line : mLines)
  {
    text += line;
    text += "\r\n";
  }
  return text;
}
