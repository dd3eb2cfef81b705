#include "runner/ServerWindow.h"

#include "controller/ServerControllerBase.h"
#include "runner/ServerHost.h"

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace
{
sigset_t CloseSignals()
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}
} // namespace

TFormIWMain::TFormIWMain(TIWServerControllerBase& aController, std::ostream& aOut) : mController(aController), mOut(aOut)
{
  mOut << mController.DisplayName << std::endl;
}

TFormIWMain::~TFormIWMain() = default;

void TFormIWMain::BlockCloseSignals()
{
  const sigset_t signals = CloseSignals();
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
  if (mController.SSLPort > 0)
    AddLine("HTTPS is not available in this build; port " + std::to_string(mController.SSLPort) + " stays closed.");
  AddLine("");
  AddLine("---------------------");
  AddLine("");
  if (!failure.empty())
    throw std::runtime_error(failure);

  host->server.Start();
  host->expiry = std::make_unique<TSessionExpiry>(host->sessions, host->tuning.expiryInterval);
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
  const sigset_t signals = CloseSignals();
  int signal = 0;
  while (sigwait(&signals, &signal) != 0)
  {
  }
  mHost.reset();
}
