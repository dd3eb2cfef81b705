#include "runner/ServerWindow.h"

#include "controller/ServerControllerBase.h"
#include "core/ErrorLog.h"
#include "runner/AppLog.h"
#include "runner/PidFile.h"
#include "runner/ServerHost.h"
#include "server/ListenSockets.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace
{
// SIGINT and SIGTERM close the window; SIGHUP re-reads the HTTPS
// certificate; SIGUSR1 reopens the access log (logrotate's convention). All
// four are taken by the message loop alone.
sigset_t WindowSignals()
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

std::string LocalTime()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}
} // namespace

TFormIWMain::TFormIWMain(TIWServerControllerBase& aController, std::ostream& aOut, TAppLog* aLog)
    : mController(aController), mOut(aOut), mLog(aLog)
{
  mOut << mController.DisplayName << std::endl;
}

TFormIWMain::~TFormIWMain() = default;

void TFormIWMain::BlockCloseSignals()
{
  const sigset_t signals = WindowSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void TFormIWMain::AddLine(std::string_view aLine)
{
  mOut << aLine << std::endl;
}

void TFormIWMain::Log(std::string_view aMessage)
{
  if (!aMessage.empty())
    AddLine(aMessage);
}

void TFormIWMain::Warn(const std::string& aLine)
{
  AddLine(aLine);
  if (mLog)
    mLog->Write(aLine);
}

std::string TFormIWMain::IntervalText() const
{
  const auto milliseconds = mReportInterval.count();
  return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
}

void TFormIWMain::Start()
{
  const std::filesystem::path folder = ProgramPath().parent_path();
  // Sockets the service manager handed in stand for binding; port.ini's
  // port of such a listener does not matter. Taken first, before any thread
  // could read the environment they are removed from. The HTTPS one's port
  // is the one redirects to HTTPS name.
  TListenSockets handed;
  std::string failure;
  try
  {
    handed = TakeListenSockets();
  }
  catch (const std::exception& e)
  {
    failure = e.what();
  }
  if (handed.https.fd >= 0)
    mController.SSLPort = std::max(1, LocalPort(handed.https.fd));

  auto host = std::make_unique<TServerHost>(mController, folder);
  if (host->tuning.reportInterval > 0)
    mReportInterval = std::chrono::milliseconds(host->tuning.reportInterval);

  // Not fatal: the pages work without it. Its files then get 500, each
  // with its reason in the error log.
  if (const std::string why = host->webRoot.WhyUnreadable(); !why.empty())
    Warn("Warning: the web root folder " + EscapeControls(host->webRoot.Folder()) + " cannot be read: " + why);
  if (host->store)
    for (const std::string& warning : host->store->Warnings())
      Warn("Warning: " + EscapeControls(warning));

  // Every listener is opened before any is announced: the lines below say
  // what listens once this returns.
  auto failed = [this](const char* aServer, const std::string& aWhat) {
    AddLine(std::string(aServer) + " Server failed to open " + aWhat);
    AddLine("  See application log file for details.");
  };
  auto which = [](const THandedSocket& aHanded, int aPort) {
    return aHanded.fd >= 0 ? "handed-in socket: " + aHanded.name : "port: " + std::to_string(aPort);
  };
  const int configured = mController.Port;
  int port = configured;
  if (!failure.empty())
    failed("HTTP", "handed-in sockets");
  else
  {
    try
    {
      port = handed.http.fd >= 0 ? host->server.Adopt(handed.http.fd, handed.http.name)
                                 : host->server.Listen(configured, mController.ListenAddress);
    }
    catch (const std::exception& e)
    {
      failure = e.what();
      failed("HTTP", which(handed.http, configured));
    }
  }
  if (failure.empty() && mController.SSLPort > 0)
  {
    try
    {
      // The certificate's messages name the HTTPS file they are about.
      host->tls = std::make_unique<TTlsContext>(TlsSettings(mController, folder));
    }
    catch (const std::exception& e)
    {
      failure = e.what();
    }
    if (failure.empty())
    {
      try
      {
        if (handed.https.fd >= 0)
          mController.SSLPort = host->server.AdoptTls(handed.https.fd, handed.https.name, *host->tls);
        else
          host->server.ListenTls(mController.SSLPort, *host->tls, mController.ListenAddress);
      }
      catch (const std::exception& e)
      {
        failure = handed.https.fd >= 0 ? std::string(e.what())
                                       : "HTTPS port " + std::to_string(mController.SSLPort) + ": " + e.what();
      }
    }
    if (!failure.empty())
      failed("HTTPS", which(handed.https, mController.SSLPort));
  }
  // Written before the server is announced: a script that reads it finds
  // the process that serves.
  if (failure.empty() && !mController.PidFile.empty())
  {
    try
    {
      mPidFile = std::make_unique<TPidFile>(mController.PidFile);
    }
    catch (const std::exception& e)
    {
      failure = e.what();
    }
  }
  if (failure.empty())
  {
    if (configured == 0 && handed.http.fd < 0)
      AddLine("Warning: Port has been assigned by system.");
    mController.Port = port;
    AddLine("HTTP Server is active on port: " + std::to_string(port));
    if (mController.SSLPort > 0)
      AddLine("HTTPS Server is active on port: " + std::to_string(mController.SSLPort));
    if (!mController.Route.empty())
      AddLine("Instance route: " + mController.Route);
    // Said only when it is not every IPv4 interface, and some listener was
    // bound here rather than handed in.
    const bool bound = handed.http.fd < 0 || (mController.SSLPort > 0 && handed.https.fd < 0);
    if (mController.ListenAddress != TIpAddress() && bound)
      AddLine("Listening address: " + mController.ListenAddress.ToString());
  }
  AddLine("");
  AddLine("---------------------");
  AddLine("");
  if (!failure.empty())
    throw std::runtime_error(failure); // the host goes, closing what it opened

  host->server.Start();
  host->expiry = std::make_unique<TSessionExpiry>(host->sessions, host->tuning.expiryInterval, &host->errors);
  mHost = std::move(host);
}

void TFormIWMain::Run()
{
  // "q" and Enter closes the window too, when someone is at the terminal.
  if (isatty(STDIN_FILENO))
  {
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line))
        if (line == "q" || line == "Q")
        {
          kill(getpid(), SIGTERM);
          return;
        }
    }).detach();
  }
  const sigset_t signals = WindowSignals();
  // A deadline kept across signals: waiting a whole interval again after
  // each one would put the report off for as long as they keep coming.
  using TSteady = std::chrono::steady_clock;
  TSteady::time_point nextReport = TSteady::now() + mReportInterval;
  for (;;)
  {
    const TSteady::time_point now = TSteady::now();
    if (now >= nextReport)
    {
      Report();
      // Late (a slow report, a suspended process): the next interval starts now.
      nextReport = std::max(nextReport + mReportInterval, now + std::chrono::milliseconds(1));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextReport - now);
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM)
      break;
    if (signal == SIGHUP)
      ReloadCertificate();
    if (signal == SIGUSR1 && mHost && mHost->accessLog)
      mHost->accessLog->Reopen();
    // Otherwise the wait ran out (or was interrupted): the clock decides.
  }
  mHost.reset();
  mPidFile.reset();
}

void TFormIWMain::ReloadCertificate()
{
  if (!mHost || !mHost->tls)
    return;
  try
  {
    mHost->tls->Reload();
    AddLine("HTTPS certificate reloaded.");
  }
  catch (const std::exception& e)
  {
    std::cerr << LocalTime() << " HTTPS certificate reload failed; the current certificate stays in use: " << e.what()
              << std::endl;
  }
}

void TFormIWMain::Report()
{
  if (!mHost)
    return;
  // Every sixth interval (once a minute), when they have changed: live
  // sessions and open connections, so that an operator draining the
  // instance sees them fall.
  if (++mReports % 6 == 0)
  {
    const std::string status = mHost->StatusText();
    if (status != mLastStatus)
    {
      std::string line = LocalTime() + " " + status;
      for (char& c : line)
        if (c == '\n')
          c = ';';
      AddLine(line.substr(0, line.size() - 1));
      mLastStatus = status;
    }
  }
  // At most one line of each kind per interval, however many there were.
  if (const std::size_t refused = mHost->server.TakeRefusedConnections(); refused > 0)
  {
    const TConnectionLimits& limits = mHost->connectionLimits;
    std::cerr << LocalTime() << " Connection limit reached: " << refused << " connection(s) refused in the last "
              << IntervalText() << " (at most " << limits.total << " in all, " << limits.perAddress
              << " per client address)." << std::endl;
  }
  if (const std::size_t failed = mHost->server.TakeFailedHandshakes(); failed > 0)
    std::cerr << LocalTime() << " TLS handshakes failed: " << failed << " in the last " << IntervalText() << "."
              << std::endl;
  const std::size_t evicted = mHost->sessions.TakeEvicted();
  const std::size_t refused = mHost->sessions.TakeRefused();
  if (evicted > 0 || refused > 0)
  {
    const TSessionQuota::TLimits& limits = mHost->sessionLimits;
    std::cerr << LocalTime() << " Session limit reached: " << evicted
              << " session(s) that never sent a second request ended to make room, " << refused
              << " new browser(s) turned away (503) in the last " << IntervalText() << " (at most "
              << limits.total << " in all, " << limits.perAddress << " per client address)." << std::endl;
  }
}
