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
  // The same, after looking at the command line: "--help" and "--version"
  // print what they ask for and return 0 without starting anything; every
  // other argument (such as the "GUI" switch) changes nothing.
  static int Execute(bool aForceUI, int aArgc, const char* const* aArgv);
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
