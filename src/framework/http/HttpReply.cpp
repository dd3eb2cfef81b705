#include "http/HttpReply.h"

#include "core/Strings.h"

#include <stdexcept>

namespace
{
bool HasControlBreak(std::string_view aText)
{
  return aText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
} // namespace

void THttpReply::AddHeader(std::string_view aName, std::string_view aValue)
{
  if (aName.empty() || HasControlBreak(aName) || HasControlBreak(aValue) || aName.find(':') != std::string_view::npos)
    throw std::invalid_argument("invalid characters in a reply header");
  mHeaders.emplace_back(aName, aValue);
}

std::string_view THttpReply::HeaderValue(std::string_view aName) const
{
  for (const auto& [name, value] : mHeaders)
    if (IEquals(name, aName))
      return value;
  return {};
}

void THttpReply::Redirect(std::string_view aLocation)
{
  mStatus = 302;
  AddHeader("Location", aLocation);
}

void THttpReply::Reset()
{
  *this = THttpReply();
}
