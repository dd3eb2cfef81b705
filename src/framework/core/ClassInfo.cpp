#include "core/ClassInfo.h"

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
