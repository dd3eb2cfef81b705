#pragma once

#include "core/Object.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// One property value as a program reads it back from an object: the kinds a
// design can hold. A session's state is kept as these (see SessionRecord.h).
using TStoredValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

// A stored value offered to a property setter as if a design held it. The
// accessors throw EDesignError as a design value does: a value of another
// kind, an integer outside int's range.
class TStoredDesignValue : public TDesignValue
{
public:
  explicit TStoredDesignValue(const TStoredValue& aValue) : mValue(aValue) {}
  int AsInt() const override;
  bool AsBool() const override;
  std::string AsString() const override;
  std::vector<std::string> AsStrings() const override;

private:
  const TStoredValue& mValue; // must outlive this object
};

// The stored value of what a property reader returns.
inline TStoredValue ToStoredValue(bool aValue)
{
  return aValue;
}
inline TStoredValue ToStoredValue(int aValue)
{
  return std::int64_t{aValue};
}
inline TStoredValue ToStoredValue(std::string aValue)
{
  return aValue;
}
inline TStoredValue ToStoredValue(std::vector<std::string> aValue)
{
  return aValue;
}
inline std::optional<TStoredValue> ToStoredValue(std::optional<TStoredValue> aValue)
{
  return aValue;
}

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
  // The property's current value, in the kind its setter takes back; nothing
  // when this object's value must not be kept (a password box's text).
  // Called only to save a session's state, never per request.
  using TPropertyReader = std::function<std::optional<TStoredValue>(const TComponent& aSelf)>;
  // Returns false when the child has the wrong class for the field.
  using TFieldSetter = std::function<bool(TComponent& aSelf, TComponent& aChild)>;
  // Returns false when the method has the wrong signature for the event.
  using TEventBinder = std::function<bool(TComponent& aSelf, const TPublishedMethod& aMethod)>;

  std::string name;                 // "TMainPage"
  const TClassInfo* parent = nullptr;
  std::string designName;           // "MainPage"; empty: the class adds no design
  std::function<std::unique_ptr<TComponent>()> create; // empty: not creatable by name

  std::map<std::string, TPropertySetter, std::less<>> properties;
  // The properties that can be read back, a subset of properties: those a
  // design can set but the object ignores have none.
  std::map<std::string, TPropertyReader, std::less<>> readers;
  std::map<std::string, TFieldSetter, std::less<>> fields;
  std::map<std::string, TPublishedMethod, std::less<>> methods;
  std::map<std::string, TEventBinder, std::less<>> events;

  bool InheritsFrom(const TClassInfo& aOther) const;
  // Look-ups along the class chain, most derived first; nullptr if none.
  const TPropertySetter* FindProperty(std::string_view aName) const;
  const TPropertyReader* FindReader(std::string_view aName) const;
  // Every readable property of the class chain once (a derived class's
  // reader hides its parent's of the same name), ordered by name.
  std::vector<std::pair<std::string_view, const TPropertyReader*>> Readers() const;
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

  // A property that can also be read back: aReader is a const member
  // function of T or a callable taking const T&, returning bool, int,
  // std::string, std::vector<std::string> or std::optional<TStoredValue>
  // (nothing: this object's value is not to be kept).
  template <class F, class R>
  TClassBuilder& Property(std::string aName, F aSetter, R aReader)
  {
    mInfo.readers.emplace(aName, [aReader](const TComponent& aSelf) -> std::optional<TStoredValue> {
      return ToStoredValue(std::invoke(aReader, static_cast<const T&>(aSelf)));
    });
    return Property(std::move(aName), std::move(aSetter));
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
