#pragma once

#include "core/Object.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TIWApplication;

// A start-up or creation error caused by a stored design. The message names
// the design file and the offending name.
class EDesignError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// One property value of a stored design. The accessors throw EDesignError
// ("expects ...") when the stored value has another type.
class TDesignValue
{
public:
  virtual ~TDesignValue() = default;
  virtual int AsInt() const = 0;
  virtual bool AsBool() const = 0;
  virtual std::string AsString() const = 0;
  virtual std::vector<std::string> AsStrings() const = 0;
  // The value must be one of aNames; returns its index.
  std::size_t AsEnum(const std::vector<std::string_view>& aNames) const;
};

// A published method, called through an event. Exactly one of the two kinds
// is set, after the event's signature.
struct TPublishedMethod
{
  std::function<void(TComponent& aSelf, TObject* aSender)> notify;
  std::function<void(TComponent& aSelf, TIWApplication& aSession)> session;
};

// What a stored design may name for one class: its properties, the fields that
// receive its child components, its published methods and its events. Built
// once per class (see TClassBuilder) and read-only afterwards.
class TClassInfo
{
public:
  using TPropertySetter = std::function<void(TComponent& aSelf, const TDesignValue& aValue)>;
  // Returns false when the child has the wrong class for the field.
  using TFieldSetter = std::function<bool(TComponent& aSelf, TComponent& aChild)>;
  // Returns false when the method has the wrong signature for the event.
  using TEventBinder = std::function<bool(TComponent& aSelf, const TPublishedMethod& aMethod)>;

  std::string name;                 // "TMainPage"
  const TClassInfo* parent = nullptr;
  std::string designName;           // "MainPage"; empty: the class adds no design
  std::function<std::unique_ptr<TComponent>()> create; // empty: not creatable by name

  std::map<std::string, TPropertySetter, std::less<>> properties;
  std::map<std::string, TFieldSetter, std::less<>> fields;
  std::map<std::string, TPublishedMethod, std::less<>> methods;
  std::map<std::string, TEventBinder, std::less<>> events;

  bool InheritsFrom(const TClassInfo& aOther) const;
  // Look-ups along the class chain, most derived first; nullptr if none.
  const TPropertySetter* FindProperty(std::string_view aName) const;
  const TFieldSetter* FindField(std::string_view aName) const;
  const TPublishedMethod* FindMethod(std::string_view aName) const;
  const TEventBinder* FindEvent(std::string_view aName) const;
};

// Fills a TClassInfo for class T with typed entries.
template <class T>
class TClassBuilder
{
public:
  TClassBuilder(TClassInfo& aInfo, std::string aName, const TClassInfo* aParent,
                std::string aDesignName = {})
      : mInfo(aInfo)
  {
    mInfo.name = std::move(aName);
    mInfo.parent = aParent;
    mInfo.designName = std::move(aDesignName);
  }

  TClassBuilder& Creatable()
  {
    mInfo.create = [] { return std::unique_ptr<TComponent>(std::make_unique<T>()); };
    return *this;
  }

  template <class F>
  TClassBuilder& Property(std::string aName, F aSetter)
  {
    mInfo.properties.emplace(std::move(aName), [aSetter](TComponent& aSelf, const TDesignValue& aValue) {
      aSetter(static_cast<T&>(aSelf), aValue);
    });
    return *this;
  }

  template <class C>
  TClassBuilder& Field(std::string aName, C* T::*aMember)
  {
    mInfo.fields.emplace(std::move(aName), [aMember](TComponent& aSelf, TComponent& aChild) {
      C* typed = dynamic_cast<C*>(&aChild);
      if (!typed)
        return false;
      static_cast<T&>(aSelf).*aMember = typed;
      return true;
    });
    return *this;
  }

  TClassBuilder& Method(std::string aName, void (T::*aMethod)(TObject*))
  {
    TPublishedMethod method;
    method.notify = [aMethod](TComponent& aSelf, TObject* aSender) { (static_cast<T&>(aSelf).*aMethod)(aSender); };
    mInfo.methods.emplace(std::move(aName), std::move(method));
    return *this;
  }

  TClassBuilder& Method(std::string aName, void (T::*aMethod)(TIWApplication&))
  {
    TPublishedMethod method;
    method.session = [aMethod](TComponent& aSelf, TIWApplication& aSession) {
      (static_cast<T&>(aSelf).*aMethod)(aSession);
    };
    mInfo.methods.emplace(std::move(aName), std::move(method));
    return *this;
  }

  // An event of signature (TObject* aSender), held in a std::function member.
  TClassBuilder& NotifyEvent(std::string aName, std::function<void(TObject*)> T::*aMember)
  {
    mInfo.events.emplace(std::move(aName), [aMember](TComponent& aSelf, const TPublishedMethod& aMethod) {
      if (!aMethod.notify)
        return false;
      TComponent* self = &aSelf;
      static_cast<T&>(aSelf).*aMember = [self, call = aMethod.notify](TObject* aSender) { call(*self, aSender); };
      return true;
    });
    return *this;
  }

  // An event of signature (TObject* aSender) that the object keeps elsewhere
  // (reached through aAccessor), so that an unbound event costs no room.
  TClassBuilder& NotifyEvent(std::string aName, std::function<void(TObject*)>& (*aAccessor)(T&))
  {
    mInfo.events.emplace(std::move(aName), [aAccessor](TComponent& aSelf, const TPublishedMethod& aMethod) {
      if (!aMethod.notify)
        return false;
      TComponent* self = &aSelf;
      aAccessor(static_cast<T&>(aSelf)) = [self, call = aMethod.notify](TObject* aSender) { call(*self, aSender); };
      return true;
    });
    return *this;
  }

  // An event of signature (TIWApplication& aSession).
  TClassBuilder& SessionEvent(std::string aName, std::function<void(TIWApplication&)> T::*aMember)
  {
    mInfo.events.emplace(std::move(aName), [aMember](TComponent& aSelf, const TPublishedMethod& aMethod) {
      if (!aMethod.session)
        return false;
      TComponent* self = &aSelf;
      static_cast<T&>(aSelf).*aMember = [self, call = aMethod.session](TIWApplication& aSession) {
        call(*self, aSession);
      };
      return true;
    });
    return *this;
  }

private:
  TClassInfo& mInfo;
};
