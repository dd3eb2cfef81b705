#include "runner/ServerHost.h"

#include "controller/ServerControllerBase.h"
#include "runner/PortIni.h"

#include <INIReader.h>

#include <algorithm>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
TDispatcherSettings DispatcherSettings(const TIWServerControllerBase& aController)
{
  TDispatcherSettings settings;
  settings.cookieName = aController.CookieName();
  settings.compression = aController.CompressionEnabled;
  settings.compressionMinSize = static_cast<std::size_t>(std::max(0, aController.CompressionMinSize));
  settings.compressionLevel = aController.CompressionLevel;
  settings.ieCompatibility = aController.IECompatibilityMode;
  settings.alertExceptions = aController.ExceptionDisplayMode == TExceptionDisplayMode::smAlert;
  settings.onNewSession = aController.OnNewSession;
  return settings;
}

unsigned WorkerCount()
{
  return std::max(2u, std::thread::hardware_concurrency());
}
} // namespace

TSessionTiming ReadSessionTiming(const TIWServerControllerBase& aController, const fs::path& aProgramFolder)
{
  TSessionTiming timing;
  timing.timeouts.idle = static_cast<TMillis>(aController.SessionTimeout) * 60'000;
  const fs::path file = aProgramFolder / "tuning.ini";
  std::error_code error;
  if (!fs::is_regular_file(file, error))
    return timing;
  INIReader reader(file.string());
  auto read = [&](const char* aKey, TMillis aDefault) {
    const int value = ParseIniInteger(reader.Get("SESSIONS", aKey, ""), -1);
    return value > 0 ? static_cast<TMillis>(value) : aDefault;
  };
  timing.timeouts.firstRequest = read("FirstTimeoutMs", timing.timeouts.firstRequest);
  timing.timeouts.idle = read("IdleTimeoutMs", timing.timeouts.idle);
  timing.expiryInterval = read("ExpiryIntervalMs", timing.expiryInterval);
  return timing;
}

TServerHost::TServerHost(TIWServerControllerBase& aController, const fs::path& aProgramFolder)
    : timing(ReadSessionTiming(aController, aProgramFolder)),
      sessions(SteadyNowMillis, timing.timeouts),
      webRoot(aProgramFolder / "wwwroot"),
      dispatcher(DispatcherSettings(aController), sessions, webRoot),
      server(dispatcher, WorkerCount())
{
}

TServerHost::~TServerHost()
{
  server.Stop();
  if (expiry)
    expiry->Stop();
  sessions.DestroyAll();
}

fs::path ProgramPath()
{
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() / "quorlane" : path;
}
