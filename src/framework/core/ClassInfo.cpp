#include "core/ClassInfo.h"

#include <cstdint>

std::size_t TDesignValue::AsEnum(const std::vector<std::string_view>& aNames) const
{
  const std::string value = AsString();
  for (std::size_t i = 0; i < aNames.size(); ++i)
    if (aNames[i] == value)
      return i;
  std::string expected;
  for (std::string_view name : aNames)
    expected += (expected.empty() ? "" : ", ") + std::string(name);
  throw EDesignError("expects one of " + expected + ", not \"" + value + "\"");
}

int TStoredDesignValue::AsInt() const
{
  const auto* value = std::get_if<std::int64_t>(&mValue);
  if (!value)
    throw EDesignError("expects an integer");
  if (*value < INT32_MIN || *value > INT32_MAX)
    throw EDesignError("is out of range");
  return static_cast<int>(*value);
}

bool TStoredDesignValue::AsBool() const
{
  const auto* value = std::get_if<bool>(&mValue);
  if (!value)
    throw EDesignError("expects true or false");
  return *value;
}

std::string TStoredDesignValue::AsString() const
{
  const auto* value = std::get_if<std::string>(&mValue);
  if (!value)
    throw EDesignError("expects a string");
  return *value;
}

std::vector<std::string> TStoredDesignValue::AsStrings() const
{
  const auto* value = std::get_if<std::vector<std::string>>(&mValue);
  if (!value)
    throw EDesignError("expects a list of strings");
  return *value;
}

bool TClassInfo::InheritsFrom(const TClassInfo& aOther) const
{
  for (const TClassInfo* c = this; c; c = c->parent)
    if (c == &aOther)
      return true;
  return false;
}

namespace
{
template <class Map>
const typename Map::mapped_type* FindInChain(const TClassInfo* aClass, Map TClassInfo::*aMap, std::string_view aName)
{
  for (const TClassInfo* c = aClass; c; c = c->parent)
  {
    const Map& map = c->*aMap;
    if (auto it = map.find(aName); it != map.end())
      return &it->second;
  }
  return nullptr;
}
} // namespace

const TClassInfo::TPropertySetter* TClassInfo::FindProperty(std::string_view aName) const
{
  return FindInChain(this, &TClassInfo::properties, aName);
}

const TClassInfo::TPropertyReader* TClassInfo::FindReader(std::string_view aName) const
{
  return FindInChain(this, &TClassInfo::readers, aName);
}

std::vector<std::pair<std::string_view, const TClassInfo::TPropertyReader*>> TClassInfo::Readers() const
{
  std::map<std::string_view, const TPropertyReader*> found;
  for (const TClassInfo* c = this; c; c = c->parent)
    for (const auto& [name, reader] : c->readers)
      found.emplace(name, &reader); // the most derived one comes first and stays
  return {found.begin(), found.end()};
}

const TClassInfo::TFieldSetter* TClassInfo::FindField(std::string_view aName) const
{
  return FindInChain(this, &TClassInfo::fields, aName);
}

const TPublishedMethod* TClassInfo::FindMethod(std::string_view aName) const
{
  return FindInChain(this, &TClassInfo::methods, aName);
}

const TClassInfo::TEventBinder* TClassInfo::FindEvent(std::string_view aName) const
{
  return FindInChain(this, &TClassInfo::events, aName);
}
