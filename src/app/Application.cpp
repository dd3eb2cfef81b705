#include "Application.h"

#include "AppDesigns.h"
#include "AppWebAbout.h"
#include "AppWebChangePwd.h"
#include "AppWebContentService.h"
#include "AppWebLogin.h"
#include "AppWebMain.h"
#include "ServerController.h"

void RegisterApplication()
{
  RegisterAppDesigns();
  ServerControllerInitialization();
  AppWebAboutInitialization();
  AppWebMainInitialization();
  AppWebLoginInitialization();
  AppWebChangePwdInitialization();
  AppWebContentServiceInitialization();
}
