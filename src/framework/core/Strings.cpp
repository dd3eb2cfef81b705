#include "core/Strings.h"

#include "core/InternedText.h"

void TStrings::Clear()
{
  mLines.clear();
  Changed();
}

void TStrings::Add(std::string aLine)
{
  mLines.push_back(InternText(std::move(aLine)));
  Changed();
}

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
      mLines.push_back(InternText(std::string(aText.substr(start, i - start))));
      i += (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ? 2 : 1;
      start = i;
    }
    else
    {
      ++i;
    }
  }
  if (start < aText.size())
    mLines.push_back(InternText(std::string(aText.substr(start))));
  Changed();
}

std::string TStrings::Text() const
{
  std::string text;
  for (const auto& line : mLines)
  {
    text += *line;
    text += "\r\n";
  }
  return text;
}

namespace
{
char AsciiLower(char aChar)
{
  return aChar >= 'A' && aChar <= 'Z' ? static_cast<char>(aChar - 'A' + 'a') : aChar;
}
} // namespace

bool IEquals(std::string_view aLeft, std::string_view aRight)
{
  if (aLeft.size() != aRight.size())
    return false;
  for (std::size_t i = 0; i < aLeft.size(); ++i)
    if (AsciiLower(aLeft[i]) != AsciiLower(aRight[i]))
      return false;
  return true;
}

bool IStartsWith(std::string_view aText, std::string_view aPrefix)
{
  return aText.size() >= aPrefix.size() && IEquals(aText.substr(0, aPrefix.size()), aPrefix);
}

std::string_view TrimBlanks(std::string_view aText)
{
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t'))
    aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t'))
    aText.remove_suffix(1);
  return aText;
}

namespace
{
// The length of the well-formed UTF-8 sequence at aText[aAt], or 1 when none
// starts there (a stray byte counts as one character).
std::size_t SequenceLength(std::string_view aText, std::size_t aAt)
{
  const auto lead = static_cast<unsigned char>(aText[aAt]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (aAt + length > aText.size())
    return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(aText[aAt + k]) & 0xC0) != 0x80)
      return 1;
  return length;
}
} // namespace

std::string_view Utf8Prefix(std::string_view aText, std::size_t aCount)
{
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < aCount && at < aText.size(); ++taken)
    at += SequenceLength(aText, at);
  return aText.substr(0, at);
}

namespace
{
// At aText[aAt], which is not ASCII: the length of a well-formed UTF-8
// sequence (positive), or minus the length of the maximal subpart of an
// ill-formed one (at least one byte). The ranges are those of the Unicode
// standard's table of well-formed byte sequences.
int Utf8Step(std::string_view aText, std::size_t aAt)
{
  const auto lead = static_cast<unsigned char>(aText[aAt]);
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
  {
    length = 2;
  }
  else if (lead >= 0xE0 && lead <= 0xEF)
  {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0; // shorter forms are overlong
    else if (lead == 0xED)
      high = 0x9F; // above are the surrogates
  }
  else if (lead >= 0xF0 && lead <= 0xF4)
  {
    length = 4;
    if (lead == 0xF0)
      low = 0x90; // shorter forms are overlong
    else if (lead == 0xF4)
      high = 0x8F; // above is past U+10FFFF
  }
  else
  {
    return -1; // a continuation byte, C0, C1 or F5..FF: never a lead
  }
  for (int k = 1; k < length; ++k)
  {
    if (aAt + static_cast<std::size_t>(k) >= aText.size())
      return -k;
    const auto next = static_cast<unsigned char>(aText[aAt + static_cast<std::size_t>(k)]);
    if (next < low || next > high)
      return -k;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

bool IsKeptAscii(unsigned char aChar)
{
  return (aChar >= 0x20 && aChar != 0x7F) || aChar == '\t' || aChar == '\r' || aChar == '\n';
}
} // namespace

void MakeValidUtf8Text(std::string& aText)
{
  // Most text needs nothing: find the first byte that does without copying.
  std::size_t at = 0;
  while (at < aText.size())
  {
    const auto c = static_cast<unsigned char>(aText[at]);
    if (c < 0x80)
    {
      if (!IsKeptAscii(c))
        break;
      ++at;
      continue;
    }
    const int step = Utf8Step(aText, at);
    if (step < 0)
      break;
    at += static_cast<std::size_t>(step);
  }
  if (at == aText.size())
    return;

  std::string out;
  out.reserve(aText.size() + 8);
  out.append(aText, 0, at);
  while (at < aText.size())
  {
    const auto c = static_cast<unsigned char>(aText[at]);
    if (c < 0x80)
    {
      if (IsKeptAscii(c))
        out += static_cast<char>(c);
      ++at;
      continue;
    }
    const int step = Utf8Step(aText, at);
    if (step > 0)
      out.append(aText, at, static_cast<std::size_t>(step));
    else
      out += "\xEF\xBF\xBD"; // U+FFFD
    at += static_cast<std::size_t>(step > 0 ? step : -step);
  }
  aText = std::move(out);
}
