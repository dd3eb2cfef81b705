#include "server/AccessLog.h"

#include "core/ErrorLog.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Written batches whose memory is kept for the workers' next ones.
constexpr std::size_t MaxSpareBatches = 16;

int OpenForAppending(const std::filesystem::path& aFile)
{
  return ::open(aFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// What became of one batch's write.
struct TWriteResult
{
  std::size_t lines = 0; // whole lines that reached the file
  int error = 0;         // errno of the failed write; 0: all written
};

// Writes aText (whole lines) to aFd. When a write fails after part of it
// went out, what went out ends in the middle of a line; in a file that
// fragment is cut off again, so that the file holds whole lines only and
// the next line written is not glued to it.
TWriteResult WriteLines(int aFd, std::string_view aText)
{
  TWriteResult result;
  std::size_t done = 0;
  while (done < aText.size())
  {
    const ssize_t written = ::write(aFd, aText.data() + done, aText.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
    {
      result.error = written < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  const std::string_view out = aText.substr(0, done);
  result.lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  const std::size_t fragment = out.size() - (out.rfind('\n') + 1); // npos + 1 is 0
  struct stat file{};
  if (fragment > 0 && ::fstat(aFd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size >= static_cast<off_t>(fragment))
  {
    // Cutting gives room back and does not fail for want of it; should it
    // fail all the same, the fragment stays, as it would in a pipe.
    const int cut = ::ftruncate(aFd, file.st_size - static_cast<off_t>(fragment));
    (void)cut;
  }
  return result;
}
} // namespace

struct TAccessLog::TState
{
  struct TBatch
  {
    std::string text;
    std::size_t lines = 0;
  };

  TState(const TAccessLogSettings& aSettings, TErrorLog* aErrors) : settings(aSettings), errors(aErrors) {}

  std::string Name() const { return settings.standardOutput ? "standard output" : settings.file.string(); }

  // aLines were dropped for aReason (none: after the log stopped, which
  // begins no failure). Counts them, and reports the failure they begin.
  // Caller holds lock (released here).
  void Drop(std::unique_lock<std::mutex>& aLock, std::size_t aLines, const std::string& aReason)
  {
    const bool begins = !aReason.empty() && !failing;
    if (begins)
    {
      failing = true;
      droppedAtFailure = dropped.load(std::memory_order_relaxed);
    }
    dropped.fetch_add(aLines, std::memory_order_relaxed);
    aLock.unlock();
    if (begins)
      Report("access log failing, lines are dropped", aReason);
  }

  // Reports on the error log, unless Stop has given up on the writer (the
  // error log may be gone by then).
  void Report(std::string_view aWhat, const std::string& aMessage)
  {
    std::lock_guard guard(reportLock);
    if (errors)
      errors->Report(aWhat, Name(), aMessage);
  }

  const TAccessLogSettings settings;
  int fd = -1; // the writer's while it runs

  std::mutex reportLock; // guards errors; never held together with lock
  TErrorLog* errors;     // null once Stop gave up on the writer

  // Guarded by lock:
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable ended;
  std::vector<TBatch> queue;
  std::vector<std::string> spare; // written batches' memory, for Submit to hand back
  std::size_t queuedBytes = 0;
  std::size_t linesInHand = 0; // taken by the writer, neither written nor dropped yet
  bool reopen = false;
  bool stopping = false;
  bool done = false;      // the writer has ended
  bool abandoned = false; // Stop gave up waiting for it
  bool failing = false;   // a failure was reported; a write that succeeds ends it
  std::uint64_t droppedAtFailure = 0;

  // Written under lock, read anywhere:
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> failures{0};
};

TAccessLog::TAccessLog(const TAccessLogSettings& aSettings, TErrorLog* aErrors)
    : mSettings(aSettings), mState(std::make_shared<TState>(aSettings, aErrors))
{
  if (mSettings.standardOutput)
    mState->fd = STDOUT_FILENO;
  else
  {
    mState->fd = OpenForAppending(mSettings.file);
    if (mState->fd < 0)
      throw std::runtime_error("The access log " + mSettings.file.string() +
                               " cannot be opened: " + std::strerror(errno));
  }
  mWriter = std::thread([state = mState] { Run(state); });
}

TAccessLog::~TAccessLog()
{
  Stop();
}

std::uint64_t TAccessLog::LinesWritten() const
{
  return mState->written.load(std::memory_order_relaxed);
}

std::uint64_t TAccessLog::LinesDropped() const
{
  return mState->dropped.load(std::memory_order_relaxed);
}

std::uint64_t TAccessLog::WriteFailures() const
{
  return mState->failures.load(std::memory_order_relaxed);
}

void TAccessLog::Submit(std::string& aBatch, std::size_t aLines)
{
  if (aLines == 0)
    return;
  TState& state = *mState;
  std::unique_lock lock(state.lock);
  if (!state.stopping && state.queuedBytes + aBatch.size() <= MaxQueuedBytes)
  {
    state.queuedBytes += aBatch.size();
    state.queue.push_back(TState::TBatch{std::move(aBatch), aLines});
    aBatch.clear();
    if (!state.spare.empty())
    {
      aBatch.swap(state.spare.back());
      state.spare.pop_back();
    }
    lock.unlock();
    state.wake.notify_one();
    return;
  }
  aBatch.clear();
  state.Drop(lock, aLines,
             state.stopping ? std::string()
                            : std::to_string(MaxQueuedBytes / (1024 * 1024)) +
                                  " MiB of lines wait for writes that do not complete");
}

void TAccessLog::Reopen()
{
  {
    std::lock_guard lock(mState->lock);
    mState->reopen = true;
  }
  mState->wake.notify_one();
}

void TAccessLog::Stop(std::chrono::milliseconds aWait)
{
  TState& state = *mState;
  std::unique_lock lock(state.lock);
  if (!mWriter.joinable())
    return;
  state.stopping = true;
  state.wake.notify_one();
  if (state.ended.wait_for(lock, aWait, [&state] { return state.done; }))
  {
    lock.unlock();
    mWriter.join();
    if (state.fd >= 0 && !mSettings.standardOutput)
      ::close(state.fd);
    state.fd = -1;
    return;
  }
  // Stuck in a write that does not return. What it holds and what waits
  // are lost; it is left to end with the process, and told to touch
  // nothing of ours when its write returns.
  state.abandoned = true;
  std::size_t lost = state.linesInHand;
  for (const TState::TBatch& batch : state.queue)
    lost += batch.lines;
  state.queue.clear();
  state.queuedBytes = 0;
  state.linesInHand = 0;
  state.dropped.fetch_add(lost, std::memory_order_relaxed);
  lock.unlock();
  mWriter.detach();
  std::lock_guard report(state.reportLock);
  if (state.errors)
    state.errors->Report("access log left behind at shutdown, its write does not complete", state.Name(),
                         std::to_string(lost) + " line(s) not written");
  state.errors = nullptr;
}

void TAccessLog::Run(const std::shared_ptr<TState>& aState)
{
  TState& state = *aState;
  std::vector<TState::TBatch> work;
  std::unique_lock lock(state.lock);
  for (;;)
  {
    state.wake.wait(lock, [&state] { return !state.queue.empty() || state.reopen || state.stopping; });
    const bool reopen = std::exchange(state.reopen, false);
    const bool stopping = state.stopping;
    work.swap(state.queue);
    state.queuedBytes = 0;
    for (const TState::TBatch& batch : work)
      state.linesInHand += batch.lines;
    lock.unlock();
    if (reopen && !state.settings.standardOutput)
    {
      // The new file is opened before the old one is closed: when it cannot
      // be, lines keep going to the old (moved) one rather than nowhere.
      const int fd = OpenForAppending(state.settings.file);
      if (fd < 0)
        state.Report("access log not reopened, lines still go to the file opened before", std::strerror(errno));
      else
      {
        ::close(state.fd);
        state.fd = fd;
      }
    }
    for (const TState::TBatch& batch : work)
    {
      const TWriteResult result = WriteLines(state.fd, batch.text);
      lock.lock();
      if (state.abandoned)
        return;
      state.linesInHand -= batch.lines;
      state.written.fetch_add(result.lines, std::memory_order_relaxed);
      if (result.error != 0)
      {
        state.failures.fetch_add(1, std::memory_order_relaxed);
        state.Drop(lock, batch.lines - result.lines, std::string("write failed: ") + std::strerror(result.error));
        continue;
      }
      if (!state.failing)
      {
        lock.unlock();
        continue;
      }
      state.failing = false;
      const std::uint64_t lost = state.dropped.load(std::memory_order_relaxed) - state.droppedAtFailure;
      lock.unlock();
      state.Report("access log written again", std::to_string(lost) + " line(s) were lost meanwhile");
    }
    lock.lock();
    if (state.abandoned)
      return;
    for (TState::TBatch& batch : work)
      if (state.spare.size() < MaxSpareBatches && batch.text.capacity() <= 2 * TAccessLogBuffer::BatchBytes)
      {
        batch.text.clear();
        state.spare.push_back(std::move(batch.text));
      }
    work.clear();
    if (stopping && state.queue.empty())
    {
      state.done = true;
      state.ended.notify_all();
      return;
    }
  }
}

void TAccessLogBuffer::Add(const THttpRequest& aRequest, const THttpReply& aReply, std::uint64_t aBodyBytes,
                           bool aSecure, const TIpAddress& aPeerAddress, std::int64_t aDurationMillis)
{
  if (!mLog)
    return;
  TAccessRecord record;
  const TIpAddress& client = !aRequest.ClientAddress().IsUnspecified() ? aRequest.ClientAddress() : aPeerAddress;
  mAddress.clear();
  if (!client.IsUnspecified())
    AppendAddress(mAddress, client);
  record.address = mAddress;
  // A request refused before its request line was read has no target.
  if (!aRequest.Target().empty())
  {
    record.method = aRequest.MethodText();
    record.target = aRequest.Target();
    record.version = aRequest.Version();
  }
  record.status = aReply.Status();
  record.bodyBytes = aBodyBytes;
  // A field sent empty is "" in the line, one not sent "-", as nginx has it.
  if (aRequest.FieldCount(boost::beast::http::field::referer) > 0)
    record.referer = aRequest.Header(boost::beast::http::field::referer);
  if (aRequest.FieldCount(boost::beast::http::field::user_agent) > 0)
    record.userAgent = aRequest.Header(boost::beast::http::field::user_agent);
  record.secure = aSecure;
  record.durationMillis = aDurationMillis;
  Append(record);
}

void TAccessLogBuffer::AddUnparsed(std::string_view aFirstBytes, int aStatus, std::uint64_t aBodyBytes, bool aSecure,
                                   const TIpAddress& aPeerAddress, std::int64_t aDurationMillis)
{
  if (!mLog)
    return;
  TAccessRecord record;
  mAddress.clear();
  if (!aPeerAddress.IsUnspecified())
    AppendAddress(mAddress, aPeerAddress);
  record.address = mAddress;
  const std::string_view firstLine = aFirstBytes.substr(0, aFirstBytes.find_first_of("\r\n"));
  record.rawLine = firstLine.substr(0, MaxRawLineBytes);
  record.status = aStatus;
  record.bodyBytes = aBodyBytes;
  record.secure = aSecure;
  record.durationMillis = aDurationMillis;
  Append(record);
}

void TAccessLogBuffer::Append(const TAccessRecord& aRecord)
{
  // Room for a whole batch at once, rather than growing step by step.
  if (mBatch.capacity() < BatchBytes)
    mBatch.reserve(BatchBytes + BatchBytes / 4);
  if (mLog->Format() == TAccessLogFormat::Json)
    AppendJsonLine(mBatch, aRecord, TimeText());
  else
    AppendCombinedLine(mBatch, aRecord, TimeText());
  ++mLines;
  if (mBatch.size() >= BatchBytes)
    Flush();
}

void TAccessLogBuffer::Tick()
{
  if (mLines > 0 && ++mTicks >= TicksBeforeFlush)
    Flush();
}

void TAccessLogBuffer::Flush()
{
  if (!mLog || mLines == 0)
    return;
  mLog->Submit(mBatch, mLines);
  mLines = 0;
  mTicks = 0;
}

std::string_view TAccessLogBuffer::TimeText()
{
  // The time of the line's writing, as nginx's; formatted once a second.
  const std::time_t now = std::time(nullptr);
  if (now != mSecond || mTime.empty())
  {
    mSecond = now;
    mTime = mLog->Format() == TAccessLogFormat::Json ? IsoTime(now) : CombinedTime(now);
  }
  return mTime;
}
