#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

class TAppLog;
class TIWServerControllerBase;
class TPidFile;
struct TServerHost;

// The server window. On this platform it is the terminal: its caption and
// each line of its log list go to standard output as they are added.
// "Closing the window" is SIGINT or SIGTERM, or "q" and Enter when standard
// input is a terminal. SIGHUP never closes it.
class TFormIWMain
{
public:
  // aLog (not owned, may be null) is the application log file, where warnings
  // at start go besides the window; it outlives the window.
  TFormIWMain(TIWServerControllerBase& aController, std::ostream& aOut, TAppLog* aLog = nullptr);
  ~TFormIWMain();

  // Adds one line to the log list; an empty text adds nothing.
  void Log(std::string_view aMessage);

  // Starts the HTTP server at the controller's port (and the HTTPS one at a
  // positive SSLPort) and reports it in the log list. A listening socket the
  // service manager handed in (TakeListenSockets) is used instead of binding
  // that listener, the port line giving the socket's port; a handed-in
  // HTTPS socket turns HTTPS on with port.ini's certificate files. A
  // handed-in descriptor that is not a listening TCP socket fails its
  // listener as a port in use does. Every listener is opened before any is
  // announced: an "active" line means that listener listens. When one
  // cannot be opened (its port in use, a certificate that does not load) a
  // "failed to open port" (or "handed-in socket") line names it, every listener
  // opened so far is closed again, and this throws with the reason (naming
  // the HTTPS listener when it is the one); the window then stays open
  // without a server. A web root that cannot be read is only warned of, in
  // the window and the log file: pages still work.
  void Start();

  // The message loop: returns when the window is closed, after the server
  // (if any) has stopped and every session has been destroyed. Reports run
  // on a fixed schedule, every report interval from the start of the loop,
  // however many signals arrive meanwhile.
  void Run();

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
  // it starts afterwards, so that Run alone receives them.
  static void BlockCloseSignals();

  // How often Run reports, unless tuning.ini says otherwise.
  static constexpr std::chrono::seconds ReportInterval{10};

private:
  void AddLine(std::string_view aLine);
  // A line for the window and the log file both.
  void Warn(const std::string& aLine);
  // The report interval as the report lines say it: "10 s", "500 ms".
  std::string IntervalText() const;
  // SIGHUP: the HTTPS listener takes its certificate and key anew for new
  // connections; a failure keeps the current pair and says so on standard
  // error. Nothing else: without HTTPS it does nothing.
  void ReloadCertificate();
  // Once per interval: what the server has to tell, on standard error.
  void Report();

  TIWServerControllerBase& mController;
  std::ostream& mOut;
  TAppLog* mLog;
  std::unique_ptr<TPidFile> mPidFile; // port.ini [LOG] PidFile, while the server runs
  std::unique_ptr<TServerHost> mHost;
  std::chrono::milliseconds mReportInterval{ReportInterval};
  unsigned mReports = 0;     // intervals since Run began
  std::string mLastStatus;   // the status last written
};
