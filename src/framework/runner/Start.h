#pragma once

// The stand-alone runner: creates the server controller, opens the server
// window, starts the HTTP server and runs until the window is closed.
class TIWStart
{
public:
  // aForceUI: always run with the window; the "GUI" switch is not consulted
  // (and this platform has no service mode). Returns the process's exit
  // status: 0 after the window was closed, 1 when start-up failed before
  // the window existed (the failure is in the application log file).
  static int Execute(bool aForceUI);
  // The same, after looking at the command line, in order: "--help" ("-h")
  // and "--version" ("-V") print what they ask for on standard output and
  // return 0 without starting anything; the "GUI" switch (any letter case,
  // with "--", "-", "/" or nothing before it) changes nothing; any other argument
  // prints its name and the usage on standard error and returns
  // UsageExitStatus, starting nothing.
  static int Execute(bool aForceUI, int aArgc, const char* const* aArgv);
  // What the program returns for a command line it does not understand.
  static constexpr int UsageExitStatus = 2;
  // The framework's own registrations (its control classes, the template
  // handler for "*.iwp"), then a check of every registered design; made by
  // Execute after the application's and before the controller is created.
  // Throws on a design that names an unknown class or is not valid JSON.
  static void RegisterFramework();

private:
  explicit TIWStart(bool aShowUI) : mShowUI(aShowUI) {}
  int Run();
  bool mShowUI;
};
