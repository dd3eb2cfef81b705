#include "ServerController.h"

#include "AppWebAgent.h"
#include "session/Application.h"

const TClassInfo& TIWServerController::StaticClassInfo()
{
  static const TClassInfo info = [] {
    TClassInfo i;
    TClassBuilder<TIWServerController>(i, "TIWServerController", &TIWServerControllerBase::StaticClassInfo(),
                                       "IWServerController")
        .Creatable()
        .Method("IWServerControllerBaseNewSession", &TIWServerController::IWServerControllerBaseNewSession);
    return i;
  }();
  return info;
}

void TIWServerController::IWServerControllerBaseNewSession(TIWApplication& ASession)
{
  ASession.SetData(std::make_unique<TAgent>(nullptr, &ASession));
}

void ServerControllerInitialization()
{
  TIWServerControllerBase::SetServerControllerClass(TIWServerController::StaticClassInfo());
}
