#pragma once

#include "controller/ServerControllerBase.h"

class TIWApplication;

// The application's server controller: its settings live in the stored
// design IWServerController.json; it gives every new session its agent.
class TIWServerController : public TIWServerControllerBase
{
public:
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // OnNewSession: stores a new agent in the session's Data.
  void IWServerControllerBaseNewSession(TIWApplication& ASession);
};

// Module initialiser: registers the server controller class.
void ServerControllerInitialization();
