#include "runner/ServerHost.h"

#include "controller/PortIni.h"
#include "controller/ServerControllerBase.h"
#include "design/GlobalDesigns.h"
#include "filestore/FileSessionStore.h"
#include "handlers/Handlers.h"
#include "pages/AppForm.h"
#include "pages/SessionSnapshot.h"

#include <INIReader.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
TDispatcherSettings DispatcherSettings(const TIWServerControllerBase& aController, bool aKeepCaches, TErrorLog& aErrors,
                                       std::function<std::string()> aStatus)
{
  TDispatcherSettings settings;
  settings.errorLog = &aErrors;
  settings.status = std::move(aStatus);
  settings.cookieName = aController.CookieName();
  settings.compression = aController.CompressionEnabled;
  settings.compressionMinSize = static_cast<std::size_t>(std::max(0, aController.CompressionMinSize));
  settings.compressionLevel = aController.CompressionLevel;
  settings.keepCompressedBodies = aKeepCaches;
  settings.ieCompatibility = aController.IECompatibilityMode;
  settings.alertExceptions = aController.ExceptionDisplayMode == TExceptionDisplayMode::smAlert;
  settings.restartExpiredSession = aController.RestartExpiredSession;
  settings.sslPort = aController.SSLPort;
  settings.route = aController.Route;
  settings.trustedProxies = aController.TrustedProxies;
  if (aController.SSLPort > 0 && aController.SSLNonSSLRequest == TNonSSLRequest::nsRedirect)
    settings.plainRequests = TPlainRequests::Redirect;
  else if (aController.SSLPort > 0 && aController.SSLNonSSLRequest == TNonSSLRequest::nsBlock)
    settings.plainRequests = TPlainRequests::Block;
  settings.sessionCookies = aController.CookieSessionCookies;
  settings.onNewSession = aController.OnNewSession;
  settings.contentSecurityPolicy = TContentSecurityPolicy(aController.ContentSecurityPolicy);
  settings.pageTexts = aController.FrameworkPages;
  settings.styleSheetUrl = aController.StyleSheetURL;
  return settings;
}

TSessionServices SessionServices(const TIWServerControllerBase& aController, bool aKeepCaches)
{
  TSessionServices services(GlobalDesigns());
  services.pages = TIWAppForm::Registered();
  services.styleSheetUrl = aController.StyleSheetURL;
  services.showLoadingAnimation = aController.ShowLoadingAnimation;
  services.resizeTimeout = aController.EffectiveResizeTimeout();
  services.keepRenderedPages = aKeepCaches;
  services.contentSecurityPolicy = TContentSecurityPolicy(aController.ContentSecurityPolicy);
  return services;
}

unsigned WorkerCount()
{
  return std::max(2u, std::thread::hardware_concurrency());
}
} // namespace

TTuning ReadTuning(const TIWServerControllerBase& aController, const fs::path& aProgramFolder)
{
  TTuning tuning;
  tuning.timeouts.idle = static_cast<TMillis>(aController.SessionTimeout) * 60'000;
  const fs::path file = aProgramFolder / "tuning.ini";
  std::error_code error;
  if (!fs::is_regular_file(file, error))
    return tuning;
  INIReader reader(file.string());
  auto read = [&](const char* aKey, TMillis aDefault) {
    const int value = ParseIniInteger(reader.Get("SESSIONS", aKey, ""), -1);
    return value > 0 ? static_cast<TMillis>(value) : aDefault;
  };
  tuning.timeouts.firstRequest = read("FirstTimeoutMs", tuning.timeouts.firstRequest);
  tuning.timeouts.idle = read("IdleTimeoutMs", tuning.timeouts.idle);
  tuning.expiryInterval = read("ExpiryIntervalMs", tuning.expiryInterval);
  tuning.writeInterval = read("WriteIntervalMs", tuning.writeInterval);
  tuning.keepCaches = ParseIniInteger(reader.Get("CACHES", "Enabled", ""), 1) != 0;
  auto readConnections = [&](const char* aKey) {
    return static_cast<TMillis>(std::max(0, ParseIniInteger(reader.Get("CONNECTIONS", aKey, ""), 0)));
  };
  tuning.headerTimeout = readConnections("HeaderTimeoutMs");
  tuning.requestTimeout = readConnections("RequestTimeoutMs");
  tuning.keepAliveTimeout = readConnections("KeepAliveTimeoutMs");
  tuning.reportInterval = static_cast<TMillis>(std::max(0, ParseIniInteger(reader.Get("REPORTS", "IntervalMs", ""), 0)));
  return tuning;
}

TServerHost::TServerHost(TIWServerControllerBase& aController, const fs::path& aProgramFolder)
    : errors(std::cerr), tuning(ReadTuning(aController, aProgramFolder)), connectionLimits(ConnectionLimits(aController, tuning)),
      sessionLimits(SessionLimits(aController)),
      services(SessionServices(aController, tuning.keepCaches)),
      store(OpenSessionStore(aController)),
      sessions(SteadyNowMillis, tuning.timeouts, services, sessionLimits),
      webRoot(aProgramFolder / "wwwroot", SteadyNowMillis, tuning.keepCaches, &errors),
      dispatcher(DispatcherSettings(aController, tuning.keepCaches, errors, [this] { return StatusText(); }),
                 THandlers::Global(), sessions, webRoot),
      server(dispatcher, WorkerCount(), connectionLimits, &errors)
{
  if (store)
  {
    TSessionWriter::TSettings settings;
    settings.interval = tuning.writeInterval;
    settings.owner = aController.Route;
    writer = std::make_unique<TSessionWriter>(*store, sessions, SnapshotSession, std::move(settings), &errors);
    sessions.SetWriter(writer.get());
    writer->Start();
  }
}

std::string TServerHost::StatusText() const
{
  std::string text = "live sessions: " + std::to_string(sessions.Count()) +
                     "\nopen connections: " + std::to_string(server.ConnectionCount()) + "\n";
  if (writer)
  {
    std::string stored;
    try
    {
      stored = std::to_string(store->Count());
    }
    catch (const TSessionStoreError&)
    {
      stored = "unknown (the store cannot answer)";
    }
    text += "stored sessions: " + stored + "\nsessions written: " + std::to_string(writer->WritesDone()) +
            "\nsession write failures: " + std::to_string(writer->WritesFailed()) +
            "\nsession write rounds: " + std::to_string(writer->Rounds()) + "\n";
  }
  return text;
}

TServerHost::~TServerHost()
{
  server.Stop();
  if (expiry)
    expiry->Stop();
  if (writer)
  {
    // No request runs any more: every changed session is written now, and
    // then freed below with its record left in the store.
    writer->Stop();
    writer->Flush(limits::ShutdownGrace);
  }
  sessions.DestroyAll();
}

std::unique_ptr<TSessionStore> OpenSessionStore(const TIWServerControllerBase& aController)
{
  if (aController.SessionStoreFile.empty())
    return nullptr;
  return std::make_unique<TFileSessionStore>(aController.SessionStoreFile);
}

TConnectionLimits ConnectionLimits(const TIWServerControllerBase& aController, const TTuning& aTuning)
{
  // Descriptors the server needs besides its connections: listeners, static
  // files being read, the log, the expiry thread's and the runtime's own.
  constexpr std::size_t Reserve = 64;
  TConnectionLimits limits;
  rlimit descriptors{};
  std::size_t available = 1024;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
    available = static_cast<std::size_t>(descriptors.rlim_cur);
  limits.total = available > 2 * Reserve ? std::min<std::size_t>(available - Reserve, DefaultMaxConnections)
                                         : available / 2;
  if (aController.MaxConnections > 0)
    limits.total = static_cast<std::size_t>(aController.MaxConnections);
  limits.perAddress = static_cast<std::size_t>(std::max(1, aController.MaxConnectionsPerAddress));
  limits.unlimitedAddresses = aController.TrustedProxies;
  if (aTuning.headerTimeout > 0)
    limits.headerTimeout = std::chrono::milliseconds(aTuning.headerTimeout);
  if (aTuning.requestTimeout > 0)
    limits.requestTimeout = std::chrono::milliseconds(aTuning.requestTimeout);
  if (aTuning.keepAliveTimeout > 0)
    limits.keepAliveTimeout = std::chrono::milliseconds(aTuning.keepAliveTimeout);
  return limits;
}

TSessionQuota::TLimits SessionLimits(const TIWServerControllerBase& aController)
{
  TSessionQuota::TLimits limits;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t memory = pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize)
                                                       : std::size_t(1) << 30;
  limits.total = std::max<std::size_t>(1000, memory / 4 / SessionBudgetBytes);
  if (aController.MaxSessions > 0)
    limits.total = static_cast<std::size_t>(aController.MaxSessions);
  limits.perAddress = std::max<std::size_t>(100, limits.total / 100);
  if (aController.MaxSessionsPerAddress > 0)
    limits.perAddress = static_cast<std::size_t>(aController.MaxSessionsPerAddress);
  return limits;
}

TTlsSettings TlsSettings(const TIWServerControllerBase& aController, const fs::path& aProgramFolder)
{
  TTlsSettings settings;
  settings.certificateFile = aProgramFolder / aController.SSLCertificateFile;
  settings.keyFile = aProgramFolder / aController.SSLKeyFile;
  settings.versions = aController.SSLVersions;
  return settings;
}

fs::path ProgramPath()
{
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() / "quorlane" : path;
}
