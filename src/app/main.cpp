#include "AppDesigns.h"
#include "AppWebAbout.h"
#include "AppWebChangePwd.h"
#include "AppWebContentService.h"
#include "AppWebLogin.h"
#include "AppWebMain.h"
#include "ServerController.h"
#include "runner/Start.h"

int main(int argc, char** argv)
{
  // Registrations, in the modules' order; the content handlers come last.
  RegisterAppDesigns();
  ServerControllerInitialization();
  AppWebAboutInitialization();
  AppWebMainInitialization();
  AppWebLoginInitialization();
  AppWebChangePwdInitialization();
  AppWebContentServiceInitialization();

  return TIWStart::Execute(true, argc, argv);
}
