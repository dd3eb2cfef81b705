#pragma once

#include "dispatch/Dispatcher.h"
#include "handlers/WebRoot.h"
#include "server/HttpServer.h"
#include "session/SessionExpiry.h"
#include "session/SessionTable.h"

#include <filesystem>
#include <memory>

class TIWServerControllerBase;

// Session timing. The product's values come from the server controller;
// "tuning.ini" beside the executable may shorten them for tests and
// benchmarks (section "SESSIONS": FirstTimeoutMs, IdleTimeoutMs,
// ExpiryIntervalMs).
struct TSessionTiming
{
  TSessionTable::TTimeouts timeouts;
  TMillis expiryInterval = 60'000;
};
TSessionTiming ReadSessionTiming(const TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);

// Everything that serves requests, built from the controller's settings and
// torn down in order: the listener first, then the expiry thread, then the
// sessions.
struct TServerHost
{
  TServerHost(TIWServerControllerBase& aController, const std::filesystem::path& aProgramFolder);
  ~TServerHost();

  const TSessionTiming timing;
  TSessionTable sessions;
  TWebRoot webRoot;
  TDispatcher dispatcher;
  THttpServer server;
  std::unique_ptr<TSessionExpiry> expiry;
};

// The folder that holds the running executable, and the executable's name.
std::filesystem::path ProgramPath();
