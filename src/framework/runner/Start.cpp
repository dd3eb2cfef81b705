#include "runner/Start.h"

#include "controller/ServerControllerBase.h"
#include "design/Designs.h"
#include "design/GlobalDesigns.h"
#include "handlers/Handlers.h"
#include "handlers/TemplateContent.h"
#include "pages/AppForm.h"
#include "pages/Controls.h"
#include "runner/AppLog.h"
#include "runner/ServerHost.h"
#include "runner/ServerWindow.h"

#include <csignal>

#include <sys/resource.h>
#include <iostream>
#include <string_view>

namespace
{
// Every connection holds a descriptor: take all the system allows this
// process (the soft limit is often 1024, the hard one far higher). The
// connection limits are sized from the result.
void RaiseDescriptorLimit()
{
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY)
  {
    // "Unlimited" is not a value the kernel takes for descriptors.
    limit.rlim_cur = 1 << 20;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}
} // namespace

namespace
{
void WriteUsage(std::ostream& aOut)
{
  aOut << "quorlane " << QUORLANE_VERSION << ": a web application with its own HTTP server.\n"
          "\n"
          "Usage: quorlane [--help | --version]\n"
          "       -h is --help, -V is --version; GUI (also -GUI, /GUI, --gui) is accepted and changes nothing.\n"
          "\n"
          "Serves HTTP on port 8888 of all IPv4 interfaces until SIGINT or SIGTERM (or q and\n"
          "Enter at a terminal). Beside the executable it reads port.ini (ports, listening\n"
          "address, HTTPS certificate, limits, instance route, trusted proxies, session store\n"
          "and timeout, access log and pid file), serves wwwroot/, takes listening sockets\n"
          "systemd hands in (LISTEN_FDS), and appends start-up failures to quorlane.log.\n"
          "\n"
          "Signals: SIGHUP re-reads the HTTPS certificate. SIGUSR1 reopens the access log\n"
          "(port.ini [LOG] Access), after logrotate has moved it; [LOG] PidFile names a file\n"
          "that holds the process id, for logrotate's postrotate to signal.\n"
          "The server window's lines go to standard output, faults to standard error.\n";
}

// The switch that asks for the window, in the forms it is written in; the
// window is always there, so it changes nothing.
bool IsGuiSwitch(std::string_view aArgument)
{
  if (aArgument.starts_with("--"))
    aArgument.remove_prefix(2);
  else if (!aArgument.empty() && (aArgument.front() == '-' || aArgument.front() == '/'))
    aArgument.remove_prefix(1);
  return aArgument.size() == 3 && (aArgument[0] | 0x20) == 'g' && (aArgument[1] | 0x20) == 'u' &&
         (aArgument[2] | 0x20) == 'i';
}
} // namespace

int TIWStart::Execute(bool aForceUI, int aArgc, const char* const* aArgv)
{
  for (int i = 1; i < aArgc; ++i)
  {
    const std::string_view argument = aArgv[i];
    if (argument == "--version" || argument == "-V")
    {
      std::cout << "quorlane " << QUORLANE_VERSION << std::endl;
      return 0;
    }
    if (argument == "--help" || argument == "-h")
    {
      WriteUsage(std::cout);
      std::cout.flush();
      return 0;
    }
    if (!IsGuiSwitch(argument))
    {
      // A switch this program does not know (a port, say) would otherwise
      // be dropped unseen and a server started with other settings.
      std::cerr << "quorlane: unknown argument \"" << argument << "\"\n\n";
      WriteUsage(std::cerr);
      std::cerr.flush();
      return UsageExitStatus;
    }
  }
  return Execute(aForceUI);
}

void TIWStart::RegisterFramework()
{
  TDesigns& designs = GlobalDesigns();
  designs.AddComponentClass(TIWText::StaticClassInfo());
  designs.AddComponentClass(TIWLabel::StaticClassInfo());
  designs.AddComponentClass(TIWEdit::StaticClassInfo());
  designs.AddComponentClass(TIWButton::StaticClassInfo());
  designs.Validate();
  THandlers::Add("*", ".iwp", std::make_unique<TTemplateContent>());
}

int TIWStart::Execute(bool aForceUI)
{
  TIWStart start(aForceUI);
  return start.Run();
}

int TIWStart::Run()
{
  const std::filesystem::path program = ProgramPath();
  TAppLog log(program.parent_path() / (program.stem().string() + ".log"));

  // Signals go to the window's message loop alone, whichever thread starts.
  TFormIWMain::BlockCloseSignals();
  // A reader that went away (a closed terminal or pipe) must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  std::unique_ptr<TIWServerControllerBase> controller;
  try
  {
    RegisterFramework();
    TDesigns& designs = GlobalDesigns();
    controller = TIWServerControllerBase::CreateController(designs, program.parent_path());
    // The controller exists: from now on the registries are only read.
    THandlers::Global().Lock();
    // A faulty page design stops start-up here rather than in a request.
    for (const TClassInfo* page : TIWAppForm::Registered().Classes())
      TIWAppForm::Create(*page, designs, false);
  }
  catch (const std::exception& e)
  {
    const std::string message = std::string("Error: ") + e.what();
    log.Write(message);
    std::cerr << message << std::endl;
    return 1;
  }

  TFormIWMain window(*controller, std::cout, &log);
  try
  {
    window.Start();
  }
  catch (const std::exception& e)
  {
    const std::string message = std::string("Error: ") + e.what();
    window.Log(message);
    log.Write(message);
  }
  (void)mShowUI; // the window is always shown
  window.Run();
  return 0;
}
