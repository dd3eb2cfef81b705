#pragma once

#include "core/ClassInfo.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

// The stored designs and the component classes they may create by name.
// Filled at start-up, then only read, from any thread, without a lock.
//
// A design file is a JSON object:
//   { "class": "TMainPage", "name": "MainPage",
//     "properties": { "Width": 977, "OnCreate": "IWAppFormCreate", ... },
//     "components": [ { "class": "TIWLabel", "name": "IWLabel1", "properties": {...} } ] }
// Properties apply in the stored order; a property that names an event takes
// the name of a published method of the object's class.
class TDesigns
{
public:
  TDesigns();
  ~TDesigns();

  // Registers the design stored in the file aFileName ("MainPage.json"). A
  // design that is not valid JSON is remembered and reported by Validate and
  // by every Load that needs it.
  void Add(std::string_view aFileName, std::string_view aText);
  // A class whose components a design may create by its name.
  void AddComponentClass(const TClassInfo& aClass);

  // Throws EDesignError for the first design that could not be parsed.
  void Validate() const;

  // Loads the designs of aObject's class chain onto it, base class first:
  // properties and events in stored order, then child components, each
  // assigned to the published field of its name and handed to AdoptChild.
  // Throws EDesignError naming the file and the unknown or invalid name. A
  // class in the chain with a design name but no stored design is an error.
  void Load(TComponent& aObject) const;

private:
  struct TDesign;
  void LoadOne(TComponent& aObject, const TClassInfo& aLevel, const TDesign& aDesign) const;
  std::map<std::string, std::shared_ptr<const TDesign>, std::less<>> mDesigns;
  std::map<std::string, const TClassInfo*, std::less<>> mClasses;
};
