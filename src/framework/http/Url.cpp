#include "http/Url.h"

namespace
{
int HexValue(char aChar)
{
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// Decodes "%XY" at aText[aAt]; -1 if there is no well-formed escape there.
int EscapeAt(std::string_view aText, std::size_t aAt)
{
  if (aAt + 2 >= aText.size())
    return -1;
  const int high = HexValue(aText[aAt + 1]);
  const int low = HexValue(aText[aAt + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}
} // namespace

bool PercentDecode(std::string_view aText, std::string& aOut)
{
  std::string& out = aOut;
  out.clear();
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i)
  {
    if (aText[i] != '%')
    {
      out += aText[i];
      continue;
    }
    const int value = EscapeAt(aText, i);
    if (value < 0)
      return false;
    out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

std::string FormDecode(std::string_view aText)
{
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i)
  {
    const char c = aText[i];
    const int value = c == '%' ? EscapeAt(aText, i) : -1;
    if (value >= 0)
    {
      out += static_cast<char>(value);
      i += 2;
    }
    else
    {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}
