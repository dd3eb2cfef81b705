#include "runner/ServerWindow.h"

#include "controller/ServerControllerBase.h"
#include "runner/ServerHost.h"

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
// certificate. All three are taken by the message loop alone.
sigset_t WindowSignals()
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// How often the message loop looks at what the server reports.
constexpr std::chrono::seconds ReportInterval{10};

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

TFormIWMain::TFormIWMain(TIWServerControllerBase& aController, std::ostream& aOut) : mController(aController), mOut(aOut)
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

void TFormIWMain::Start()
{
  const std::filesystem::path folder = ProgramPath().parent_path();
  auto host = std::make_unique<TServerHost>(mController, folder);

  const int configured = mController.Port;
  int port = configured;
  std::string failure;
  try
  {
    port = host->server.Listen(configured);
  }
  catch (const std::exception& e)
  {
    failure = e.what();
  }
  if (configured == 0 && failure.empty())
    AddLine("Warning: Port has been assigned by system.");
  if (failure.empty())
  {
    mController.Port = port;
    AddLine("HTTP Server is active on port: " + std::to_string(port));
  }
  else
  {
    AddLine("HTTP Server failed to open port: " + std::to_string(port));
    AddLine("  See application log file for details.");
  }
  if (failure.empty() && mController.SSLPort > 0)
  {
    try
    {
      host->tls = std::make_unique<TTlsContext>(TlsSettings(mController, folder));
      host->server.ListenTls(mController.SSLPort, *host->tls);
      AddLine("HTTPS Server is active on port: " + std::to_string(mController.SSLPort));
    }
    catch (const std::exception& e)
    {
      failure = e.what();
      AddLine("HTTPS Server failed to open port: " + std::to_string(mController.SSLPort));
      AddLine("  See application log file for details.");
    }
  }
  if (failure.empty() && !mController.Route.empty())
    AddLine("Instance route: " + mController.Route);
  AddLine("");
  AddLine("---------------------");
  AddLine("");
  if (!failure.empty())
    throw std::runtime_error(failure);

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
  const timespec interval{ReportInterval.count(), 0};
  for (;;)
  {
    const int signal = sigtimedwait(&signals, nullptr, &interval);
    if (signal == SIGINT || signal == SIGTERM)
      break;
    if (signal == SIGHUP)
      ReloadCertificate();
    else
      Report();
  }
  mHost.reset();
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
  // Once a minute, when they have changed: live sessions and open
  // connections, so that an operator draining the instance sees them fall.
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
              << ReportInterval.count() << " s (at most " << limits.total << " in all, " << limits.perAddress
              << " per client address)." << std::endl;
  }
  if (const std::size_t failed = mHost->server.TakeFailedHandshakes(); failed > 0)
    std::cerr << LocalTime() << " TLS handshakes failed: " << failed << " in the last " << ReportInterval.count()
              << " s." << std::endl;
  const std::size_t evicted = mHost->sessions.TakeEvicted();
  const std::size_t refused = mHost->sessions.TakeRefused();
  if (evicted > 0 || refused > 0)
  {
    const TSessionQuota::TLimits& limits = mHost->sessionLimits;
    std::cerr << LocalTime() << " Session limit reached: " << evicted
              << " session(s) that never sent a second request ended to make room, " << refused
              << " new browser(s) turned away (503) in the last " << ReportInterval.count() << " s (at most "
              << limits.total << " in all, " << limits.perAddress << " per client address)." << std::endl;
  }
}
