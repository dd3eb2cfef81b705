#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

class TIWServerControllerBase;
struct TServerHost;

// The server window. On this platform it is the terminal: its caption and
// each line of its log list go to standard output as they are added.
// "Closing the window" is SIGINT or SIGTERM, or "q" and Enter when standard
// input is a terminal. SIGHUP never closes it.
class TFormIWMain
{
public:
  TFormIWMain(TIWServerControllerBase& aController, std::ostream& aOut);
  ~TFormIWMain();

  // Adds one line to the log list; an empty text adds nothing.
  void Log(std::string_view aMessage);

  // Starts the HTTP server at the controller's port and reports it in the
  // log list. Throws with the socket layer's message when it cannot listen;
  // the window then stays open without a server.
  void Start();

  // The message loop: returns when the window is closed, after the server
  // (if any) has stopped and every session has been destroyed.
  void Run();

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
  // it starts afterwards, so that Run alone receives them.
  static void BlockCloseSignals();

private:
  void AddLine(std::string_view aLine);
  // SIGHUP: the HTTPS listener takes its certificate and key anew for new
  // connections; a failure keeps the current pair and says so on standard
  // error. Nothing else: without HTTPS it does nothing.
  void ReloadCertificate();
  // Once per interval: what the server has to tell, on standard error.
  void Report();

  TIWServerControllerBase& mController;
  std::ostream& mOut;
  std::unique_ptr<TServerHost> mHost;
  unsigned mReports = 0;     // intervals since Run began
  std::string mLastStatus;   // the status last written
};
