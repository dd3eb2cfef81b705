#pragma once

#include <memory>
#include <string>
#include <string_view>

class TClassInfo;

// Root of every object the framework stores without knowing its class: a
// session's Data slot, the sender of an event.
class TObject
{
public:
  virtual ~TObject() = default;
};

// An object with a class description, so that stored designs can create it,
// set its properties and bind its events by name. Not copyable: designs hand
// out plain pointers to components.
class TComponent : public TObject
{
public:
  TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  virtual const TClassInfo& ClassInfo() const = 0;
  std::string_view ClassName() const;

  const std::string& Name() const { return mName; }
  void SetName(std::string aName) { mName = std::move(aName); }

  // Takes ownership of a child component created from a design. Returns false
  // when this class holds no child components; the loader reports that.
  virtual bool AdoptChild(std::unique_ptr<TComponent>& aChild);

private:
  std::string mName;
};
