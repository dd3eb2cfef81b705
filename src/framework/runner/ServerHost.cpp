/*
 * Builds and wires the server from the controller's settings: tuning.ini values, connection and
 * session limits, the session store (Redis, a file, or none), the session table with its writer
 * and directory, static files, the dispatcher, the access log and the HTTP server. Each member in
 * the constructor's initialiser list is built from members named before it, and C++ initialises
 * members in their declaration order, so that order must match. The writer and directory exist and
 * run only when there is a store. The destructor writes sessions before the server stops, then
 * stops the access log and expiry, flushes and leaves the store, and frees the sessions.
 */
#include "runner/ServerHost.h"

#include "controller/PortIni.h"
#include "controller/ServerControllerBase.h"
#include "design/GlobalDesigns.h"
#include "filestore/FileSessionStore.h"
#include "handlers/Handlers.h"
#include "pages/AppForm.h"
#include "pages/SessionSnapshot.h"
#include "server/Metrics.h"
#include "redisstore/RedisSessionStore.h"

#include <INIReader.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <thread>

#include <sched.h>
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
  // A negative CompressionMinSize is clamped to 0 before the cast, so it cannot wrap to a huge
  // size_t.
  settings.compressionMinSize = static_cast<std::size_t>(std::max(0, aController.CompressionMinSize));
  settings.compressionLevel = aController.CompressionLevel;
  settings.keepCompressedBodies = aKeepCaches;
  settings.ieCompatibility = aController.IECompatibilityMode;
  settings.alertExceptions = aController.ExceptionDisplayMode == TExceptionDisplayMode::smAlert;
  settings.restartExpiredSession = aController.RestartExpiredSession;
  settings.sslPort = aController.SSLPort;
  settings.route = aController.Route;
  settings.trustedProxies = aController.TrustedProxies;
  // Redirecting or blocking plain requests applies only when a TLS port is set; otherwise
  // plainRequests keeps its default.
  if (aController.SSLPort > 0 && aController.SSLNonSSLRequest == TNonSSLRequest::nsRedirect)
    settings.plainRequests = TPlainRequests::Redirect;
  else if (aController.SSLPort > 0 && aController.SSLNonSSLRequest == TNonSSLRequest::nsBlock)
    settings.plainRequests = TPlainRequests::Block;
  settings.sessionCookies = aController.CookieSessionCookies;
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

// The name this instance owns sessions under in a shared store: its route;
// without one (a balancer with its own affinity cookie, such as HAProxy's),
// a name of this process's own, which no route can be ("~" is not a letter
// or digit), so that a takeover by another instance still tells this one.
const std::string& InstanceOwner(const TIWServerControllerBase& aController)
{
  // Made once per process, on the first call, so every store instance of this process gets the
  // same name: "~" followed by two random_device draws, each printed as at least 8 hex digits.
  static const std::string unnamed = [] {
    std::random_device random;
    char text[24];
    std::snprintf(text, sizeof(text), "~%08x%08x", random(), random());
    return std::string(text);
  }();
  return aController.Route.empty() ? unnamed : aController.Route;
}

std::unique_ptr<TSessionWriter> MakeWriter(TSessionStore* aStore, TSessionTable& aSessions, const TTuning& aTuning,
                                           const TStoreInstance& aInstance, TErrorLog& aErrors)
{
  // Without a store there is nothing to write sessions to; the host then has no writer, and the
  // constructor starts neither writer nor directory.
  if (!aStore)
    return nullptr;
  TSessionWriter::TSettings settings;
  settings.interval = aTuning.writeInterval;
  settings.instance = aInstance;
  return std::make_unique<TSessionWriter>(*aStore, aSessions, SnapshotSession, std::move(settings), &aErrors);
}

TSessionDirectory::TSettings DirectorySettings(const TIWServerControllerBase& aController)
{
  TSessionDirectory::TSettings settings;
  settings.cookieName = aController.CookieName();
  settings.route = aController.Route;
  return settings;
}

// One worker per CPU the process may run on: those of its affinity mask
// (taskset, a container's cpuset), not all the machine has, since more
// workers than CPUs only take turns on them. At least two, so that a slow
// page on one leaves the other answering.
unsigned WorkerCount()
{
  unsigned cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  // When the affinity mask cannot be read, hardware_concurrency's count stands; that may be 0,
  // which the max below turns into 2.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
    cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(2u, cpus);
}

// The metrics address, and where the dispatcher counts its 503s.
TDispatcherSettings WithMetrics(TDispatcherSettings aSettings, TCounters& aCounters,
                                std::function<std::string()> aPage)
{
  aSettings.counters = &aCounters;
  aSettings.metrics = std::move(aPage);
  return aSettings;
}
} // namespace

TMillis SessionIdleMillis(const TIWServerControllerBase& aController)
{
  // A SessionTimeout of 0 means no limit and maps to limits::UnlimitedSessionIdle; otherwise
  // minutes become milliseconds, 20 giving 1,200,000. The cast comes first so that the product is
  // computed in TMillis.
  if (aController.SessionTimeout == 0)
    return std::chrono::duration_cast<std::chrono::milliseconds>(limits::UnlimitedSessionIdle).count();
  return static_cast<TMillis>(aController.SessionTimeout) * 60'000;
}

TTuning ReadTuning(const TIWServerControllerBase& aController, const fs::path& aProgramFolder)
{
  TTuning tuning;
  tuning.timeouts.idle = SessionIdleMillis(aController);
  const fs::path file = aProgramFolder / "tuning.ini";
  std::error_code error;
  // Without tuning.ini only the idle timeout, taken from the controller, differs from TTuning's
  // defaults.
  if (!fs::is_regular_file(file, error))
    return tuning;
  INIReader reader(file.string());
  auto read = [&](const char* aKey, TMillis aDefault) {
    // A missing key reads as an empty string; any value that ParseIniInteger does not turn into a
    // positive number keeps the default.
    const int value = ParseIniInteger(reader.Get("SESSIONS", aKey, ""), -1);
    return value > 0 ? static_cast<TMillis>(value) : aDefault;
  };
  tuning.timeouts.firstRequest = read("FirstTimeoutMs", tuning.timeouts.firstRequest);
  tuning.timeouts.idle = read("IdleTimeoutMs", tuning.timeouts.idle);
  tuning.expiryInterval = read("ExpiryIntervalMs", tuning.expiryInterval);
  tuning.writeInterval = read("WriteIntervalMs", tuning.writeInterval);
  // Caches stay on unless [CACHES] Enabled is set to 0.
  tuning.keepCaches = ParseIniInteger(reader.Get("CACHES", "Enabled", ""), 1) != 0;
  auto readConnections = [&](const char* aKey) {
    // Negative values clamp to 0, which ConnectionLimits takes as keeping the built-in timeout.
    return static_cast<TMillis>(std::max(0, ParseIniInteger(reader.Get("CONNECTIONS", aKey, ""), 0)));
  };
  tuning.headerTimeout = readConnections("HeaderTimeoutMs");
  tuning.requestTimeout = readConnections("RequestTimeoutMs");
  tuning.keepAliveTimeout = readConnections("KeepAliveTimeoutMs");
  tuning.reportInterval = static_cast<TMillis>(std::max(0, ParseIniInteger(reader.Get("REPORTS", "IntervalMs", ""), 0)));
  return tuning;
}

TServerHost::TServerHost(TIWServerControllerBase& aController, const fs::path& aProgramFolder)
    : errors(std::cerr), counters(WorkerCount()), tuning(ReadTuning(aController, aProgramFolder)), connectionLimits(ConnectionLimits(aController, tuning)),
      sessionLimits(SessionLimits(aController)),
      services(SessionServices(aController, tuning.keepCaches)), instance(StoreInstance(aController)),
      store(OpenSessionStore(aController, instance)),
      sessions(SteadyNowMillis, tuning.timeouts, services, sessionLimits),
      writer(MakeWriter(store.get(), sessions, tuning, instance, errors)),
      directory(sessions, writer.get(), DirectorySettings(aController), aController.OnNewSession, RestoreSession, &errors),
      webRoot(aProgramFolder / "wwwroot", SteadyNowMillis, tuning.keepCaches, &errors),
      dispatcher(WithMetrics(DispatcherSettings(aController, tuning.keepCaches, errors, [this] { return StatusText(); }),
                             counters, [this] { return MetricsPage(server, sessions, writer.get(), &directory); }),
                 THandlers::Global(), sessions, directory, webRoot),
      accessLog(aController.AccessLog.enabled ? std::make_shared<TAccessLog>(aController.AccessLog, &errors) : nullptr),
      server(dispatcher, WorkerCount(), connectionLimits, &errors, &counters)
{
  // The writer is handed to the session table before it and the directory are started.
  sessions.SetCounters(&counters);
  webRoot.SetCounters(&counters);
  server.SetAccessLog(accessLog);
  if (writer)
  {
    sessions.SetWriter(writer.get());
    writer->Start();
    directory.Start();
  }
}

std::string TServerHost::StatusText() const
{
  std::string text = "live sessions: " + std::to_string(sessions.Count()) +
                     "\nopen connections: " + std::to_string(server.ConnectionCount()) + "\n";
  if (accessLog)
    text += "access log lines written: " + std::to_string(accessLog->LinesWritten()) +
            "\naccess log lines dropped: " + std::to_string(accessLog->LinesDropped()) + "\n";
  // What an unused session lives (the design's SessionTimeout or port.ini's
  // Timeout), in seconds: tuning.ini may set it below a minute.
  text += "session timeout: " + std::to_string(sessions.Timeouts().idle / 1000) + " s\n";
  if (writer)
  {
    std::string stored;
    // Count can fail while the store is unreachable; the status text then says so instead of
    // throwing out of the status page.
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
            "\nsession write rounds: " + std::to_string(writer->Rounds()) +
            "\nsession store outages: " + std::to_string(writer->Outages()) +
            "\nsession store recoveries: " + std::to_string(writer->Recoveries()) +
            "\nsessions lost to other instances: " + std::to_string(writer->SessionsLost()) +
            "\nsessions handed over: " + std::to_string(writer->HandOvers()) +
            "\nsessions taken over: " + std::to_string(directory.TakeOvers()) +
            "\nstore look-ups refused: " + std::to_string(directory.LookupsRefused()) + "\n";
  }
  return text;
}

TServerHost::~TServerHost()
{
  if (writer)
  {
    // Another instance may take this one's sessions over as soon as it
    // stops answering: what changed is written now, and what requests still
    // under way change is written before their replies go out.
    writer->WriteAtOnce();
    writer->WriteRound();
  }
  server.Stop();
  // Every worker has handed over its lines: they are written now.
  if (accessLog)
    accessLog->Stop();
  if (expiry)
    expiry->Stop();
  if (writer)
  {
    // No request runs any more: every changed session is written now, and
    // then freed below with its record left in the store. Then this process
    // leaves the store, and takers need not wait for it.
    writer->Stop();
    writer->Flush(limits::ShutdownGrace);
    directory.Stop();
    // Leave comes after Flush and directory.Stop, so that the session writes and the directory's
    // work end before this process leaves the store.
    writer->Leave();
  }
  // Sessions are freed only after the writer has left, so their records stay in the store for
  // other instances.
  sessions.DestroyAll();
}

TStoreInstance StoreInstance(const TIWServerControllerBase& aController)
{
  std::random_device random;
  std::uint64_t claim = 0;
  // A zero draw is repeated, so a claim is never 0; the 64 bits combine two draws, the first
  // shifted into the high half.
  while (claim == 0)
    claim = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  return {InstanceOwner(aController), claim};
}

std::unique_ptr<TSessionStore> OpenSessionStore(const TIWServerControllerBase& aController,
                                               const TStoreInstance& aInstance)
{
  // A Redis address takes precedence over a file store; with neither set there is no store and
  // sessions live only in this process.
  if (aController.SessionStoreRedis)
  {
    const TRedisStoreAddress& address = *aController.SessionStoreRedis;
    TRedisStoreSettings settings;
    settings.host = address.host;
    settings.port = address.port;
    settings.socket = address.socket;
    settings.database = address.database;
    for (const auto& [host, port] : address.sentinels)
      settings.sentinels.push_back(TRedisEndpoint{host, port, {}});
    settings.masterName = address.masterName;
    settings.user = aController.SessionStoreUser;
    // Without a configured prefix it is fixed text, then the cookie name, then ":", so sites with
    // different cookie names stay apart on a shared Redis.
    settings.prefix = !aController.SessionStoreKeyPrefix.empty() ? aController.SessionStoreKeyPrefix
                                                                 : "quorlane:" + aController.CookieName() + ":";
    // The hash key lives at least an hour and at least twice the session idle time: an idle time
    // of 30 minutes gives 1 hour, one of 45 minutes gives 90 minutes.
    settings.hashKeyLifetime = std::max<std::chrono::milliseconds>(
        std::chrono::hours(1), 2 * std::chrono::milliseconds(SessionIdleMillis(aController)));
    // A password file: its whole text, but an editor's line end is no part
    // of the password.
    const auto readPassword = [&](const std::filesystem::path& aFile, const char* aWhat) {
      std::ifstream file(aFile, std::ios::binary);
      if (!file)
      {
        // DescriptionOf shows the address and database but not the password.
        throw TSessionStoreError("Session store " + TRedisSessionStore::DescriptionOf(settings) +
                                 " cannot be opened: " + aWhat + " " + aFile.string() + " cannot be read");
      }
      std::string password{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      // Only trailing CR and LF characters are removed, so "secret\r\n" becomes "secret"; spaces
      // and tabs stay part of the password.
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
      return password;
    };
    if (!aController.SessionStorePasswordFile.empty())
      settings.password = readPassword(aController.SessionStorePasswordFile, "its password file");
    if (!aController.SentinelPasswordFile.empty())
      settings.sentinelPassword = readPassword(aController.SentinelPasswordFile, "the sentinels' password file");
    // The store's constructor throws TSessionStoreError when Redis refuses the login, and that
    // leaves the host's constructor too.
    return std::make_unique<TRedisSessionStore>(std::move(settings), aInstance);
  }
  if (aController.SessionStoreFile.empty())
    return nullptr;
  return std::make_unique<TFileSessionStore>(aController.SessionStoreFile, aInstance);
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
  // With 1024 descriptors, 1024 > 128, so total = min(960, DefaultMaxConnections); with 100
  // descriptors total is 50. A configured MaxConnections then overrides either.
  limits.total = available > 2 * Reserve ? std::min<std::size_t>(available - Reserve, DefaultMaxConnections)
                                         : available / 2;
  if (aController.MaxConnections > 0)
    limits.total = static_cast<std::size_t>(aController.MaxConnections);
  // At least one connection per address, even when the setting is 0 or negative.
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
  // When the page count or page size is unavailable, 1 GiB of memory is assumed.
  const std::size_t memory = pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize)
                                                       : std::size_t(1) << 30;
  // A quarter of memory divided by the per-session budget, but never under 1000; per address, a
  // hundredth of the total, but at least 100, unless configured.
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
  // When /proc/self/exe cannot be read, the result is a fixed file name in the current directory.
  return error ? fs::current_path() / "quorlane" : path;
}
