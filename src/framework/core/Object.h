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

  // The component's name: the one set, or else its class's design name.
  const std::string& Name() const;
  void SetName(std::string aName);

  // Takes ownership of a child component created from a design. Returns false
  // when this class holds no child components; the loader reports that.
  virtual bool AdoptChild(std::unique_ptr<TComponent>& aChild);

private:
  // Most components take the design's name; only controls set their own.
  // A session object is made for every new session, so this stays small.
  std::unique_ptr<std::string> mName;
};
