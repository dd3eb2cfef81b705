#include "http/HttpRequest.h"

#include "core/Limits.h"
#include "core/Strings.h"
#include "http/Url.h"

namespace http = boost::beast::http;

THttpRequest::THttpRequest(const TMessage& aMessage, bool aSecure) : mSecure(aSecure)
{
  SetRequestLine(aMessage.method(), aMessage.target(), aMessage.version());
  for (const auto& field : aMessage)
    AddField(field.name(), field.name_string(), field.value());
  mBody = aMessage.body();
}

namespace
{
// Empties aText; gives its memory back when it grew large.
void Empty(std::string& aText)
{
  if (aText.capacity() > limits::KeptBufferBytes)
    std::string().swap(aText);
  else
    aText.clear();
}

template <class T>
void Empty(std::vector<T>& aList)
{
  if (aList.capacity() > limits::KeptListEntries)
    std::vector<T>().swap(aList);
  else
    aList.clear();
}

// The heap bytes of a string: none while it fits in the string itself.
std::size_t HeapBytes(const std::string& aText)
{
  return aText.capacity() > std::string().capacity() ? aText.capacity() + 1 : 0;
}
} // namespace

void THttpRequest::Reset()
{
  Empty(mText);
  mTargetLength = 0;
  mMethodLength = 0;
  Empty(mFields);
  Empty(mBody);
  mMethod = http::verb::get;
  mVersion = 11;
  mSecure = false;
  mPeerAddress = mClientAddress = TIpAddress();
  Empty(mPath);
  Empty(mMappedPath);
  Empty(mPathname);
  mParamsParsed = false;
  Empty(mParams);
}

std::size_t THttpRequest::RetainedBytes() const
{
  std::size_t bytes = HeapBytes(mText) + HeapBytes(mBody) + HeapBytes(mPath) + HeapBytes(mMappedPath) +
                      HeapBytes(mPathname) + mFields.capacity() * sizeof(TField) +
                      mParams.capacity() * sizeof(TParams::value_type);
  for (const auto& [name, value] : mParams)
    bytes += HeapBytes(name) + HeapBytes(value);
  return bytes;
}

void THttpRequest::SetRequestLine(http::verb aMethod, std::string_view aTarget, unsigned aVersion,
                                  std::string_view aMethodText)
{
  mMethod = aMethod;
  mVersion = aVersion;
  mText.assign(aTarget);
  mTargetLength = static_cast<std::uint32_t>(aTarget.size());
  mMethodLength = 0;
  if (aMethod == http::verb::unknown)
  {
    mText += aMethodText;
    mMethodLength = static_cast<std::uint32_t>(aMethodText.size());
  }
}

std::string_view THttpRequest::MethodText() const
{
  if (mMethod != http::verb::unknown)
    return http::to_string(mMethod);
  return {mText.data() + mTargetLength, mMethodLength};
}

void THttpRequest::AddField(http::field aField, std::string_view aName, std::string_view aValue)
{
  TField field{aField, static_cast<std::uint32_t>(mText.size()), static_cast<std::uint32_t>(aName.size()), 0,
               static_cast<std::uint32_t>(aValue.size())};
  mText += aName;
  field.valueAt = static_cast<std::uint32_t>(mText.size());
  mText += aValue;
  mFields.push_back(field);
}

std::string_view THttpRequest::Query() const
{
  const std::string_view target = Target();
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::string_view THttpRequest::Header(http::field aField) const
{
  for (const TField& field : mFields)
    if (field.id == aField)
      return Value(field);
  return {};
}

std::string_view THttpRequest::Header(std::string_view aName) const
{
  for (const TField& field : mFields)
    if (IEquals(std::string_view(mText.data() + field.nameAt, field.nameLength), aName))
      return Value(field);
  return {};
}

std::string_view THttpRequest::LastHeader(std::string_view aName) const
{
  for (auto field = mFields.rbegin(); field != mFields.rend(); ++field)
    if (IEquals(std::string_view(mText.data() + field->nameAt, field->nameLength), aName))
      return Value(*field);
  return {};
}

std::size_t THttpRequest::FieldCount(http::field aField) const
{
  std::size_t count = 0;
  for (const TField& field : mFields)
    count += field.id == aField ? 1 : 0;
  return count;
}

bool THttpRequest::HasHeader(std::string_view aName) const
{
  for (const TField& field : mFields)
    if (IEquals(std::string_view(mText.data() + field.nameAt, field.nameLength), aName))
      return true;
  return false;
}

std::string_view THttpRequest::Cookie(std::string_view aName, std::size_t aIndex) const
{
  // A request may carry several Cookie headers; they count in order.
  for (const TField& field : mFields)
  {
    if (field.id != http::field::cookie)
      continue;
    std::string_view rest = Value(field);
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
    // Browsers post UTF-8; whatever else arrives is made valid text here,
    // once, before a page stores or shows it.
    auto& [decodedName, decodedValue] = aOut.emplace_back(FormDecode(name), FormDecode(value));
    MakeValidUtf8Text(decodedName);
    MakeValidUtf8Text(decodedValue);
  }
}

std::size_t CountFormEncoded(std::string_view aText)
{
  std::size_t count = 0;
  while (!aText.empty())
  {
    const auto amp = aText.find('&');
    count += amp == 0 ? 0 : 1; // an empty part is no pair
    aText = amp == std::string_view::npos ? std::string_view() : aText.substr(amp + 1);
  }
  return count;
}

bool THttpRequest::HasFormBody() const
{
  return mMethod == http::verb::post &&
         IStartsWith(Header(http::field::content_type), "application/x-www-form-urlencoded");
}

const TParams& THttpRequest::Params() const
{
  if (!mParamsParsed)
  {
    mParamsParsed = true;
    ParseFormEncoded(Query(), mParams);
    if (HasFormBody())
      ParseFormEncoded(mBody, mParams);
  }
  return mParams;
}

std::size_t THttpRequest::ParamCount() const
{
  return CountFormEncoded(Query()) + (HasFormBody() ? CountFormEncoded(mBody) : 0);
}

std::string_view THttpRequest::Param(std::string_view aName) const
{
  for (const auto& [name, value] : Params())
    if (name == aName)
      return value;
  return {};
}
