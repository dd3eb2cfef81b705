#include "session/SessionRecord.h"

#include <climits>

namespace
{
// The kind byte in front of each property value. A bool is its kind alone.
enum TKind : unsigned char
{
  KindFalse = 0,
  KindTrue = 1,
  KindInteger = 2,
  KindText = 3,
  KindTexts = 4,
};

std::uint64_t ZigZag(std::int64_t aValue)
{
  return (static_cast<std::uint64_t>(aValue) << 1) ^ (aValue < 0 ? ~std::uint64_t{0} : 0);
}

std::int64_t UnZigZag(std::uint64_t aValue)
{
  return static_cast<std::int64_t>(aValue >> 1) ^ -static_cast<std::int64_t>(aValue & 1);
}

class TWriter
{
public:
  void Unsigned(std::uint64_t aValue)
  {
    while (aValue >= 0x80)
    {
      mOut += static_cast<char>((aValue & 0x7F) | 0x80);
      aValue >>= 7;
    }
    mOut += static_cast<char>(aValue);
  }
  void Signed(std::int64_t aValue) { Unsigned(ZigZag(aValue)); }
  void Byte(unsigned char aValue) { mOut += static_cast<char>(aValue); }
  void Text(std::string_view aText)
  {
    Unsigned(aText.size());
    mOut += aText;
  }
  void Value(const TStoredValue& aValue)
  {
    if (const bool* flag = std::get_if<bool>(&aValue))
    {
      Byte(*flag ? KindTrue : KindFalse);
    }
    else if (const std::int64_t* number = std::get_if<std::int64_t>(&aValue))
    {
      Byte(KindInteger);
      Signed(*number);
    }
    else if (const std::string* text = std::get_if<std::string>(&aValue))
    {
      Byte(KindText);
      Text(*text);
    }
    else
    {
      const auto& texts = std::get<std::vector<std::string>>(aValue);
      Byte(KindTexts);
      Unsigned(texts.size());
      for (const std::string& item : texts)
        Text(item);
    }
  }
  std::string Take() { return std::move(mOut); }

private:
  std::string mOut;
};

// Reads from the front of the bytes; every read checks the bytes left and
// returns false on anything EncodeSessionRecord would not have written.
class TReader
{
public:
  explicit TReader(std::string_view aBytes) : mRest(aBytes) {}

  bool AtEnd() const { return mRest.empty(); }

  bool Unsigned(std::uint64_t& aValue)
  {
    aValue = 0;
    for (int shift = 0; shift < 64; shift += 7)
    {
      if (mRest.empty())
        return false;
      const auto byte = static_cast<unsigned char>(mRest.front());
      mRest.remove_prefix(1);
      // The tenth byte holds the 64th bit only.
      if (shift == 63 && byte > 1)
        return false;
      aValue |= std::uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80))
        return byte != 0 || shift == 0; // a trailing zero byte is an over-long form
    }
    return false;
  }
  bool Signed(std::int64_t& aValue)
  {
    std::uint64_t raw;
    if (!Unsigned(raw))
      return false;
    aValue = UnZigZag(raw);
    return true;
  }
  bool Int(int& aValue)
  {
    std::int64_t wide;
    if (!Signed(wide) || wide < INT_MIN || wide > INT_MAX)
      return false;
    aValue = static_cast<int>(wide);
    return true;
  }
  bool Flag(bool& aValue)
  {
    if (mRest.empty() || static_cast<unsigned char>(mRest.front()) > 1)
      return false;
    aValue = mRest.front() == 1;
    mRest.remove_prefix(1);
    return true;
  }
  // A count of items that take at least aItemBytes each: more than the
  // bytes left can hold cannot be right. Lists are still filled item by
  // item, so that garbage fails before much is allocated.
  bool Count(std::size_t& aCount, std::size_t aItemBytes)
  {
    std::uint64_t count;
    if (!Unsigned(count) || count > mRest.size() / aItemBytes)
      return false;
    aCount = static_cast<std::size_t>(count);
    return true;
  }
  bool Text(std::string& aText)
  {
    std::uint64_t size;
    if (!Unsigned(size) || size > mRest.size())
      return false;
    aText.assign(mRest.substr(0, static_cast<std::size_t>(size)));
    mRest.remove_prefix(static_cast<std::size_t>(size));
    return true;
  }
  bool Value(TStoredValue& aValue)
  {
    if (mRest.empty())
      return false;
    const auto kind = static_cast<unsigned char>(mRest.front());
    mRest.remove_prefix(1);
    switch (kind)
    {
    case KindFalse:
    case KindTrue:
      aValue = kind == KindTrue;
      return true;
    case KindInteger:
    {
      std::int64_t number;
      if (!Signed(number))
        return false;
      aValue = number;
      return true;
    }
    case KindText:
    {
      std::string text;
      if (!Text(text))
        return false;
      aValue = std::move(text);
      return true;
    }
    case KindTexts:
    {
      std::size_t count;
      if (!Count(count, 1))
        return false;
      std::vector<std::string> texts;
      for (std::string item; count > 0; --count)
      {
        if (!Text(item))
          return false;
        texts.push_back(std::move(item));
      }
      aValue = std::move(texts);
      return true;
    }
    default:
      return false;
    }
  }

private:
  std::string_view mRest;
};

// The fewest bytes a property (an empty name and a bool), a component or a
// page (an empty name and no items) can take.
constexpr std::size_t MinItemBytes = 2;

bool ReadComponent(TReader& aReader, TComponentState& aComponent)
{
  std::size_t count;
  if (!aReader.Text(aComponent.name) || !aReader.Count(count, MinItemBytes))
    return false;
  for (; count > 0; --count)
  {
    auto& [name, value] = aComponent.properties.emplace_back();
    if (!aReader.Text(name) || !aReader.Value(value))
      return false;
  }
  return true;
}

bool ReadPage(TReader& aReader, TPageState& aPage)
{
  std::size_t count;
  if (!aReader.Text(aPage.className) || !aReader.Count(count, MinItemBytes))
    return false;
  for (; count > 0; --count)
    if (!ReadComponent(aReader, aPage.components.emplace_back()))
      return false;
  return true;
}
} // namespace

std::string EncodeSessionRecord(const TSessionRecord& aRecord)
{
  TWriter out;
  out.Unsigned(TSessionRecord::CurrentVersion);
  out.Text(aRecord.owner);
  out.Unsigned(aRecord.generation);
  out.Signed(aRecord.expiresAt);
  out.Signed(aRecord.idleTimeoutMs);
  out.Byte(aRecord.returned ? 1 : 0);
  out.Signed(aRecord.browserWidth);
  out.Signed(aRecord.browserHeight);
  out.Text(aRecord.activePage);
  out.Unsigned(aRecord.pages.size());
  for (const TPageState& page : aRecord.pages)
  {
    out.Text(page.className);
    out.Unsigned(page.components.size());
    for (const TComponentState& component : page.components)
    {
      out.Text(component.name);
      out.Unsigned(component.properties.size());
      for (const auto& [name, value] : component.properties)
      {
        out.Text(name);
        out.Value(value);
      }
    }
  }
  out.Text(aRecord.data);
  return out.Take();
}

std::optional<TSessionRecord> DecodeSessionRecord(std::string_view aBytes)
{
  TReader in(aBytes);
  TSessionRecord record;
  std::uint64_t version;
  if (!in.Unsigned(version) || version != TSessionRecord::CurrentVersion)
    return std::nullopt;
  std::size_t pages;
  if (!in.Text(record.owner) || !in.Unsigned(record.generation) || !in.Signed(record.expiresAt) ||
      !in.Signed(record.idleTimeoutMs) || !in.Flag(record.returned) || !in.Int(record.browserWidth) ||
      !in.Int(record.browserHeight) || !in.Text(record.activePage) || !in.Count(pages, MinItemBytes))
    return std::nullopt;
  for (; pages > 0; --pages)
    if (!ReadPage(in, record.pages.emplace_back()))
      return std::nullopt;
  if (!in.Text(record.data) || !in.AtEnd())
    return std::nullopt;
  return record;
}
