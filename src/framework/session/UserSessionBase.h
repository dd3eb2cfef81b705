#pragma once

#include "core/Object.h"
#include "core/ClassInfo.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TIWApplication;

// Base of the application's session object (held in the session's Data). A
// component whose design may bind OnCreate and OnDestroy; what OnDestroy
// throws is swallowed, so it can never stop the session's destruction.
class TIWUserSessionBase : public TComponent
{
public:
  // aOwner is accepted for the platform's signature; no owner is ever used.
  TIWUserSessionBase(TComponent* aOwner, TIWApplication* aSession);
  ~TIWUserSessionBase() override;

  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The session given to the constructor or, if none was, the calling
  // thread's current session.
  TIWApplication* WebApplication() const;

  // The events a design may bind. They live apart, made on first use: a
  // session object is made for every new session, and most bind neither.
  std::function<void(TObject*)>& OnCreate();
  std::function<void(TObject*)>& OnDestroy();

  // The object's own state, so that the session can be made again in
  // another run of the program: what the application's class keeps that
  // varies, written as the class likes. Called under the session's lock.
  // The default keeps nothing.
  virtual std::string SaveState() const;
  // Takes back what SaveState wrote, possibly in an earlier run of the
  // program, onto an object just made for a new session (after OnCreate).
  // Returns false when aState cannot be read back; the session is then not
  // made again. The default accepts only an empty state.
  virtual bool RestoreState(std::string_view aState);

protected:
  // Loads the stored designs of the most derived class and raises OnCreate.
  // Derived constructors call it first, once their class is complete.
  void InitInheritedComponent();

private:
  struct TEvents
  {
    std::function<void(TObject*)> onCreate;
    std::function<void(TObject*)> onDestroy;
  };
  TEvents& Events();

  TIWApplication* mSession;
  std::unique_ptr<TEvents> mEvents;
};
