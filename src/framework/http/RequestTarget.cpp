#include "http/RequestTarget.h"

#include "core/Strings.h"

#include <cctype>

std::string_view OriginForm(std::string_view aTarget)
{
  std::size_t schemeEnd = 0;
  if (IStartsWith(aTarget, "http://"))
    schemeEnd = 7;
  else if (IStartsWith(aTarget, "https://"))
    schemeEnd = 8;
  else
    return aTarget;
  const std::size_t pathStart = aTarget.find_first_of("/?", schemeEnd);
  return pathStart == std::string_view::npos ? std::string_view("/") : aTarget.substr(pathStart);
}

std::optional<std::string_view> HostName(std::string_view aHost)
{
  std::string_view name = aHost;
  if (name.starts_with('['))
  {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    name = name.substr(0, close + 1);
    for (char c : name.substr(1, name.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    return name.size() > 2 ? std::optional(name) : std::nullopt;
  }
  name = name.substr(0, name.find(':'));
  if (name.empty())
    return std::nullopt;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
      return std::nullopt;
  return name;
}

std::string RequestLine(const THttpRequest& aRequest)
{
  std::string_view target = OriginForm(aRequest.Target());
  target = target.substr(0, target.find('?'));
  std::string line(boost::beast::http::to_string(aRequest.Method()));
  line += ' ';
  // Bytes a terminal would act on are shown escaped.
  for (const char c : target.substr(0, 200))
  {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
    {
      static const char hex[] = "0123456789ABCDEF";
      line += '%';
      line += hex[(c >> 4) & 0xF];
      line += hex[c & 0xF];
    }
    else
      line += c;
  }
  return line;
}

std::string_view ReturnAddress(std::string_view aWanted)
{
  if (aWanted.size() < 2 || aWanted[0] != '/' || aWanted[1] == '/' || aWanted[1] == '\\')
    return "/";
  for (char c : aWanted)
    if (c <= ' ' || c > '~')
      return "/";
  return aWanted;
}
