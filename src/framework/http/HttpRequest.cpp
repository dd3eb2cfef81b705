#include "http/HttpRequest.h"

#include "core/Strings.h"
#include "http/Url.h"

namespace http = boost::beast::http;

THttpRequest::THttpRequest(TMessage&& aMessage, bool aSecure) : mMessage(std::move(aMessage)), mSecure(aSecure)
{
}

std::string_view THttpRequest::Target() const
{
  const auto target = mMessage.target();
  return {target.data(), target.size()};
}

std::string_view THttpRequest::Query() const
{
  const std::string_view target = Target();
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::string_view THttpRequest::Header(http::field aField) const
{
  auto it = mMessage.find(aField);
  if (it == mMessage.end())
    return {};
  return {it->value().data(), it->value().size()};
}

std::string_view THttpRequest::Header(std::string_view aName) const
{
  auto it = mMessage.find(aName);
  if (it == mMessage.end())
    return {};
  return {it->value().data(), it->value().size()};
}

std::string_view THttpRequest::Cookie(std::string_view aName, std::size_t aIndex) const
{
  // A request may carry several Cookie headers; they count in order.
  for (auto it = mMessage.find(http::field::cookie); it != mMessage.end() && it->name() == http::field::cookie; ++it)
  {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty())
    {
      const auto semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!pair.empty() && pair.front() == ' ')
        pair.remove_prefix(1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos)
        continue;
      std::string_view name = pair.substr(0, equals);
      while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
      if (name != aName)
        continue;
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ')
        value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (aIndex-- == 0)
        return value;
    }
  }
  return {};
}

void ParseFormEncoded(std::string_view aText, TParams& aOut)
{
  while (!aText.empty())
  {
    const auto amp = aText.find('&');
    const std::string_view pair = aText.substr(0, amp);
    aText = amp == std::string_view::npos ? std::string_view() : aText.substr(amp + 1);
    if (pair.empty())
      continue;
    const auto equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    aOut.emplace_back(FormDecode(name), FormDecode(value));
  }
}

const TParams& THttpRequest::Params() const
{
  if (!mParamsParsed)
  {
    mParamsParsed = true;
    ParseFormEncoded(Query(), mParams);
    const std::string_view type = Header(http::field::content_type);
    const std::string_view formType = "application/x-www-form-urlencoded";
    if (mMessage.method() == http::verb::post && type.size() >= formType.size() &&
        IEquals(type.substr(0, formType.size()), formType))
      ParseFormEncoded(mMessage.body(), mParams);
  }
  return mParams;
}

std::string_view THttpRequest::Param(std::string_view aName) const
{
  for (const auto& [name, value] : Params())
    if (name == aName)
      return value;
  return {};
}
