#pragma once

#include "core/Limits.h"
#include "server/AccessLogFormat.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

class TErrorLog;
class THttpRequest;
class THttpReply;

// Where the access log goes and how its lines look (port.ini [LOG]).
struct TAccessLogSettings
{
  bool enabled = false;
  bool standardOutput = false;   // "-": standard output, else file
  std::filesystem::path file;    // absolute
  TAccessLogFormat format = TAccessLogFormat::Combined;
};

// The access log's destination: a file (appended to, created when missing)
// or standard output, and the thread that writes to it. Workers hand it
// batches of whole lines (TAccessLogBuffer); a batch costs one short lock
// here and the writer one write call, so no request ever waits for the disk.
//
// What goes wrong never stops a request, and the log holds whole lines
// only. When MaxQueuedBytes are waiting to be written (a slow or stuck
// device: a pipe no one reads, a hung mount) a further batch is dropped, its
// lines counted; a write that fails (a full disk) drops the rest of its
// batch and counts it, and when the failure left part of a line in a file,
// the file is cut back to the line before, so that the next line is not
// glued to a fragment. Either begins a failure, reported once on the error
// log ("access log failing, lines are dropped"), until a write succeeds
// again, which is reported with how many lines were dropped meanwhile: the
// two reports and LinesDropped agree.
//
// Reopen (logrotate's SIGUSR1) makes the writer close the file and open its
// name anew before its next write, so that after a rotation lines go to a
// new file and none is lost. When the name cannot be opened (its folder
// gone), that is reported and lines keep going to the file as it was.
//
// Threads: every member on any thread.
class TAccessLog
{
public:
  static constexpr std::size_t MaxQueuedBytes = 8 * 1024 * 1024;

  // Opens the file (not for standard output) and starts the writer. Throws
  // std::runtime_error naming the file and the reason when it cannot be
  // opened. aErrors: where failures are reported; may be null; it must
  // outlive Stop.
  TAccessLog(const TAccessLogSettings& aSettings, TErrorLog* aErrors);
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  TAccessLogFormat Format() const { return mSettings.format; }

  // Queues aBatch (aLines whole lines) for writing, and leaves aBatch empty
  // with the memory of a batch written earlier, so that steady logging
  // allocates nothing. Drops and counts it when too much is waiting or the
  // log has stopped. Never waits for I/O.
  void Submit(std::string& aBatch, std::size_t aLines);
  // The file is closed and opened by its name again before the next write.
  void Reopen();
  // Writes what is queued, for at most aWait, then stops the writer and
  // closes the file. A writer whose write has not returned by then (a
  // device that takes nothing) is left behind: what it had not written is
  // counted as dropped and reported, and the process can end. Batches
  // submitted later are dropped. Idempotent.
  void Stop(std::chrono::milliseconds aWait = limits::AccessLogStopWait);

  std::uint64_t LinesWritten() const;
  std::uint64_t LinesDropped() const;
  std::uint64_t WriteFailures() const;

private:
  // What the writer thread touches, shared with it, so that a writer left
  // behind at Stop touches nothing freed when its write returns.
  struct TState;
  static void Run(const std::shared_ptr<TState>& aState);

  const TAccessLogSettings mSettings;
  std::shared_ptr<TState> mState;
  std::thread mWriter; // last: started once the rest is ready
};

// One worker's access-log lines not yet handed to the log. Add formats the
// line of an answer into the buffer: no lock, no system call. The buffer
// goes to the log when it passes BatchBytes, on the worker's housekeeping
// tick when a line has waited for TicksBeforeFlush ticks (about a second),
// and when the worker ends (Flush).
//
// Threads: all on its worker's thread (SetLog before the worker starts).
class TAccessLogBuffer
{
public:
  static constexpr std::size_t BatchBytes = 64 * 1024;
  static constexpr int TicksBeforeFlush = 4;

  // Lines go to aLog from now on; null: none are made.
  void SetLog(std::shared_ptr<TAccessLog> aLog) { mLog = std::move(aLog); }
  bool Enabled() const { return mLog != nullptr; }

  // The answer to aRequest, dispatched or refused, has been written:
  // aBodyBytes of its body sent. The client address is the request's
  // (a trusted proxy's word taken), else aPeerAddress (a refusal's request
  // never reached the dispatcher). Reads the request line, Referer and
  // User-Agent; never a cookie, a form field or the body.
  void Add(const THttpRequest& aRequest, const THttpReply& aReply, std::uint64_t aBodyBytes, bool aSecure,
           const TIpAddress& aPeerAddress, std::int64_t aDurationMillis);
  // An answer to bytes whose request line was never read (malformed, too
  // large, plain HTTP on the HTTPS port): its request line is their first
  // line, as sent, up to MaxRawLineBytes.
  void AddUnparsed(std::string_view aFirstBytes, int aStatus, std::uint64_t aBodyBytes, bool aSecure,
                   const TIpAddress& aPeerAddress, std::int64_t aDurationMillis);
  // The housekeeping tick: hands the buffer over once a line has waited
  // TicksBeforeFlush ticks.
  void Tick();
  // Hands the buffer over now.
  void Flush();

  static constexpr std::size_t MaxRawLineBytes = 1024;

private:
  void Append(const TAccessRecord& aRecord);
  std::string_view TimeText();

  std::shared_ptr<TAccessLog> mLog;
  std::string mBatch;
  std::size_t mLines = 0;
  int mTicks = 0;
  std::time_t mSecond = 0; // of mTime
  std::string mTime;
  std::string mAddress; // scratch
};
