#pragma once

#include "dispatch/Dispatcher.h"
#include "handlers/WebRoot.h"
#include "server/HttpServer.h"
#include "session/SessionExpiry.h"
#include "session/SessionServices.h"
#include "session/SessionTable.h"

#include <filesystem>
#include <memory>

class TIWServerControllerBase;

// Settings for tests and benchmarks, from "tuning.ini" beside the
// executable; without the file the product's values hold.
//   [SESSIONS] FirstTimeoutMs, IdleTimeoutMs, ExpiryIntervalMs: shorter
//              session timeouts and expiry checks (positive milliseconds).
//   [CACHES]   Enabled=0: keep no rendered page, compressed body or static
//              file in memory, to show that every answer is right without.
struct TTuning
{
  TSessionTable::TTimeouts timeouts;
  TMillis expiryInterval = 60'000;
  bool keepCaches = true;
};
TTuning ReadTuning(const TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);

// Everything that serves requests, built from the controller's settings and
// the application's registrations (designs, handlers, pages), which it hands
// down as references; torn down in order: the listener first, then the
// expiry thread, then the sessions.
struct TServerHost
{
  TServerHost(TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);
  ~TServerHost();

  const TTuning tuning;
  const TSessionServices services;
  TSessionTable sessions;
  TWebRoot webRoot;
  TDispatcher dispatcher;
  THttpServer server;
  std::unique_ptr<TSessionExpiry> expiry;
};

// The folder that holds the running executable, and the executable's name.
std::filesystem::path ProgramPath();
