#pragma once

#include "core/ErrorLog.h"
#include "dispatch/Dispatcher.h"
#include "handlers/WebRoot.h"
#include "server/HttpServer.h"
#include "server/TlsContext.h"
#include "session/SessionDirectory.h"
#include "session/SessionExpiry.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/SessionTable.h"
#include "session/SessionWriter.h"

#include <filesystem>
#include <memory>

class TIWServerControllerBase;

// Settings for tests and benchmarks, from "tuning.ini" beside the
// executable; without the file the product's values hold.
//   [SESSIONS] FirstTimeoutMs, IdleTimeoutMs, ExpiryIntervalMs: shorter
//              session timeouts and expiry checks (positive milliseconds);
//              WriteIntervalMs: how often the session writer writes.
//   [CACHES]   Enabled=0: keep no rendered page, compressed body or static
//              file in memory, to show that every answer is right without.
//   [CONNECTIONS] HeaderTimeoutMs, RequestTimeoutMs, KeepAliveTimeoutMs:
//              shorter connection timeouts (positive milliseconds).
//   [REPORTS]  IntervalMs: how often the window reports limits reached and
//              the status (positive milliseconds; 10 s without).
struct TTuning
{
  TSessionTable::TTimeouts timeouts;
  TMillis expiryInterval = 60'000;
  TMillis writeInterval = limits::SessionWriteInterval.count();
  bool keepCaches = true;
  TMillis headerTimeout = 0; // 0: the product's
  TMillis requestTimeout = 0;
  TMillis keepAliveTimeout = 0;
  TMillis reportInterval = 0; // 0: the product's
};
TTuning ReadTuning(const TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);

// The idle time of a session under the controller's SessionTimeout, in ms:
// its minutes, or for 0 ("no timeout") limits::UnlimitedSessionIdle.
TMillis SessionIdleMillis(const TIWServerControllerBase& aController);

// Everything that serves requests, built from the controller's settings and
// the application's registrations (designs, handlers, pages), which it hands
// down as references; torn down in order: the listener first, then the
// expiry thread, then the session writer (which first writes every changed
// session), then the sessions, then the session store.
struct TServerHost
{
  // Throws TSessionStoreError (naming the store and the reason) when the
  // controller names a session store that cannot be opened.
  TServerHost(TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);
  ~TServerHost();

  // What the status address answers: live sessions, open connections and
  // the session timeout in force.
  std::string StatusText() const;

  TErrorLog errors; // standard error
  // What the workers, the sessions and the web root count for the metrics
  // page: a block per worker thread. Made before, and destroyed after,
  // everything that counts.
  TCounters counters;

  const TTuning tuning;
  const TConnectionLimits connectionLimits;
  const TSessionQuota::TLimits sessionLimits;
  const TSessionServices services;
  // This process among those that share the session store: its owner name
  // (the route, or a name of its own) and a claim drawn at its start.
  const TStoreInstance instance;
  // Where sessions are kept beyond the process; null without one. Opened
  // before anything that may use it, so it is closed after them.
  std::unique_ptr<TSessionStore> store;
  TSessionTable sessions;
  // With a store: every store call about the sessions this process holds,
  // from its own thread, started with the host. Null without a store.
  std::unique_ptr<TSessionWriter> writer;
  // Turns a request's cookie into its session: found here, or taken over
  // through the store.
  TSessionDirectory directory;
  TWebRoot webRoot;
  TDispatcher dispatcher;
  std::unique_ptr<TTlsContext> tls; // with a positive SSL port, once Start has read the files
  // The access log (port.ini [LOG]); null without one. Opened with the host:
  // a file that cannot be opened fails start-up with its name and reason.
  // Written to until the server has stopped, then flushed and closed.
  std::shared_ptr<TAccessLog> accessLog;
  THttpServer server;
  std::unique_ptr<TSessionExpiry> expiry;
};

// The session store the controller names (SessionStoreRedis, else
// SessionStoreFile), opened; null when it names none. A Redis store's keys
// are under "quorlane:<cookie name>:", one prefix per site; its password is
// read from SessionStorePasswordFile (one line end at its end dropped).
// Throws TSessionStoreError when it cannot be opened (a Redis that refuses
// the password or the database, a password file that cannot be read; a
// Redis that cannot be reached is tried again later), naming the store,
// never the password.
std::unique_ptr<TSessionStore> OpenSessionStore(const TIWServerControllerBase& aController,
                                               const TStoreInstance& aInstance);

// This process among those that share a session store: the controller's
// route (or a name of the process's own, which no route can be) and a new
// claim, random and never 0.
TStoreInstance StoreInstance(const TIWServerControllerBase& aController);

// The connection limits: the controller's, else sized from the process's
// descriptor limit, keeping room for files, listeners and the log, and at
// most DefaultMaxConnections (each open connection may hold a 32 KiB buffer).
constexpr std::size_t DefaultMaxConnections = 20'000;
TConnectionLimits ConnectionLimits(const TIWServerControllerBase& aController, const TTuning& aTuning);

// The session limits: the controller's, else sized from the machine's
// memory: a quarter of it at SessionBudgetBytes a session, and a hundredth of
// that (at least 100) per client address.
constexpr std::size_t SessionBudgetBytes = 16 * 1024;
TSessionQuota::TLimits SessionLimits(const TIWServerControllerBase& aController);

// The HTTPS certificate handling the controller's settings ask for; relative
// file names are beside the executable.
TTlsSettings TlsSettings(const TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);

// The folder that holds the running executable, and the executable's name.
std::filesystem::path ProgramPath();
