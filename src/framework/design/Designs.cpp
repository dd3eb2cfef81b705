#include "design/Designs.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

struct TDesigns::TDesign
{
  std::string fileName;
  std::string parseError; // non-empty: the file is unusable
  json root;
};

namespace
{
class TJsonValue : public TDesignValue
{
public:
  explicit TJsonValue(const json& aValue) : mValue(aValue) {}

  int AsInt() const override
  {
    if (!mValue.is_number_integer())
      throw EDesignError("expects an integer");
    const auto value = mValue.get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX)
      throw EDesignError("is out of range");
    return static_cast<int>(value);
  }
  bool AsBool() const override
  {
    if (!mValue.is_boolean())
      throw EDesignError("expects true or false");
    return mValue.get<bool>();
  }
  std::string AsString() const override
  {
    if (!mValue.is_string())
      throw EDesignError("expects a string");
    return mValue.get<std::string>();
  }
  std::vector<std::string> AsStrings() const override
  {
    if (!mValue.is_array())
      throw EDesignError("expects a list of strings");
    std::vector<std::string> result;
    for (const json& item : mValue)
    {
      if (!item.is_string())
        throw EDesignError("expects a list of strings");
      result.push_back(item.get<std::string>());
    }
    return result;
  }

private:
  const json& mValue;
};

std::string Quoted(std::string_view aName)
{
  std::string quoted;
  quoted.reserve(aName.size() + 2);
  quoted += '"';
  quoted += aName;
  quoted += '"';
  return quoted;
}

const json& Member(const json& aObject, const char* aKey, const std::string& aFile)
{
  static const json empty;
  if (!aObject.is_object())
    throw EDesignError(aFile + ": a design entry must be an object");
  auto it = aObject.find(aKey);
  return it == aObject.end() ? empty : *it;
}

// Applies the "properties" object of one design entry to aTarget. Events are
// bound to published methods of aMethodOwner's class (the design's root object).
void ApplyProperties(TComponent& aTarget, const json& aProperties, TComponent& aMethodOwner, const std::string& aFile)
{
  if (aProperties.is_null())
    return;
  if (!aProperties.is_object())
    throw EDesignError(aFile + ": \"properties\" of " + Quoted(aTarget.Name()) + " must be an object");
  const TClassInfo& cls = aTarget.ClassInfo();
  for (const auto& [key, value] : aProperties.items())
  {
    if (const auto* binder = cls.FindEvent(key))
    {
      if (!value.is_string())
        throw EDesignError(aFile + ": event " + Quoted(key) + " expects a method name");
      const std::string methodName = value.get<std::string>();
      const TPublishedMethod* method = aMethodOwner.ClassInfo().FindMethod(methodName);
      if (!method)
        throw EDesignError(aFile + ": unknown method " + Quoted(methodName) + " for event " + Quoted(key));
      if (!(*binder)(aTarget, *method))
        throw EDesignError(aFile + ": method " + Quoted(methodName) + " does not fit event " + Quoted(key));
      continue;
    }
    const auto* setter = cls.FindProperty(key);
    if (!setter)
      throw EDesignError(aFile + ": unknown property " + Quoted(key) + " of " + cls.name);
    try
    {
      (*setter)(aTarget, TJsonValue(value));
    }
    catch (const EDesignError& e)
    {
      throw EDesignError(aFile + ": property " + Quoted(key) + " " + e.what());
    }
  }
}
} // namespace

TDesigns::TDesigns() = default;
TDesigns::~TDesigns() = default;

void TDesigns::Add(std::string_view aFileName, std::string_view aText)
{
  auto design = std::make_shared<TDesign>();
  design->fileName = std::string(aFileName);
  std::string name(aFileName);
  if (name.size() > 5 && name.ends_with(".json"))
    name.resize(name.size() - 5);
  try
  {
    design->root = json::parse(aText);
    if (!design->root.is_object())
      design->parseError = design->fileName + ": a design must be a JSON object";
  }
  catch (const json::exception& e)
  {
    design->parseError = design->fileName + ": not valid JSON (" + e.what() + ")";
  }
  mDesigns[name] = std::move(design);
}

void TDesigns::AddComponentClass(const TClassInfo& aClass)
{
  mClasses[aClass.name] = &aClass;
}

void TDesigns::Validate() const
{
  for (const auto& [name, design] : mDesigns)
    if (!design->parseError.empty())
      throw EDesignError(design->parseError);
}

void TDesigns::Load(TComponent& aObject) const
{
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = &aObject.ClassInfo(); c; c = c->parent)
    chain.push_back(c);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
  {
    const TClassInfo& level = **it;
    if (level.designName.empty())
      continue;
    auto found = mDesigns.find(level.designName);
    if (found == mDesigns.end())
      throw EDesignError(level.designName + ".json: no such design for class " + level.name);
    LoadOne(aObject, level, *found->second);
  }
}

void TDesigns::LoadOne(TComponent& aObject, const TClassInfo& aLevel, const TDesign& aDesign) const
{
  const std::string& file = aDesign.fileName;
  if (!aDesign.parseError.empty())
    throw EDesignError(aDesign.parseError);
  const json& root = aDesign.root;
  for (const auto& [key, value] : root.items())
    if (key != "class" && key != "name" && key != "properties" && key != "components")
      throw EDesignError(file + ": unknown entry " + Quoted(key));

  const json& className = Member(root, "class", file);
  if (className != aLevel.name)
    throw EDesignError(file + ": the design is for class " + Quoted(className.is_string() ? className.get<std::string>() : "") +
                       ", not " + Quoted(aLevel.name));
  const json& name = Member(root, "name", file);
  if (name != aLevel.designName)
    throw EDesignError(file + ": the design's name must be " + Quoted(aLevel.designName));

  ApplyProperties(aObject, Member(root, "properties", file), aObject, file);

  const json& components = Member(root, "components", file);
  if (components.is_null())
    return;
  if (!components.is_array())
    throw EDesignError(file + ": \"components\" must be a list");
  for (const json& entry : components)
  {
    const json& childClass = Member(entry, "class", file);
    const json& childName = Member(entry, "name", file);
    if (!childClass.is_string() || !childName.is_string())
      throw EDesignError(file + ": every component needs a \"class\" and a \"name\"");
    for (const auto& [key, value] : entry.items())
      if (key != "class" && key != "name" && key != "properties")
        throw EDesignError(file + ": unknown entry " + Quoted(key) + " of component " + Quoted(childName.get<std::string>()));
    auto cls = mClasses.find(childClass.get<std::string>());
    if (cls == mClasses.end() || !cls->second->create)
      throw EDesignError(file + ": unknown class " + Quoted(childClass.get<std::string>()));
    std::unique_ptr<TComponent> child = cls->second->create();
    child->SetName(childName.get<std::string>());
    const auto* field = aObject.ClassInfo().FindField(child->Name());
    if (!field)
      throw EDesignError(file + ": unknown field " + Quoted(child->Name()) + " of " + aObject.ClassInfo().name);
    if (!(*field)(aObject, *child))
      throw EDesignError(file + ": field " + Quoted(child->Name()) + " cannot hold a " + cls->second->name);
    ApplyProperties(*child, Member(entry, "properties", file), aObject, file);
    if (!aObject.AdoptChild(child))
      throw EDesignError(file + ": " + aObject.ClassInfo().name + " cannot hold components");
  }
}
