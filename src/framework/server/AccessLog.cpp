#include "server/AccessLog.h"

#include "core/ErrorLog.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// Written batches whose memory is kept for the workers' next ones.
constexpr std::size_t MaxSpareBatches = 16;

int OpenForAppending(const std::filesystem::path& aFile)
{
  return ::open(aFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}
} // namespace

TAccessLog::TAccessLog(const TAccessLogSettings& aSettings, TErrorLog* aErrors)
    : mSettings(aSettings), mErrors(aErrors)
{
  if (mSettings.standardOutput)
    mFd = STDOUT_FILENO;
  else
  {
    mFd = OpenForAppending(mSettings.file);
    if (mFd < 0)
      throw std::runtime_error("The access log " + mSettings.file.string() +
                               " cannot be opened: " + std::strerror(errno));
  }
  mWriter = std::thread([this] { Run(); });
}

TAccessLog::~TAccessLog()
{
  Stop();
}

void TAccessLog::Submit(std::string& aBatch, std::size_t aLines)
{
  if (aLines == 0)
    return;
  bool queued = false;
  {
    std::lock_guard lock(mLock);
    if (!mStopping && mQueuedBytes + aBatch.size() <= MaxQueuedBytes)
    {
      mQueuedBytes += aBatch.size();
      mQueue.push_back(TBatch{std::move(aBatch), aLines});
      aBatch.clear();
      if (!mSpare.empty())
      {
        aBatch.swap(mSpare.back());
        mSpare.pop_back();
      }
      queued = true;
    }
  }
  if (queued)
    return mWake.notify_one();
  aBatch.clear();
  CountDropped(aLines);
}

void TAccessLog::Reopen()
{
  {
    std::lock_guard lock(mLock);
    mReopen = true;
  }
  mWake.notify_one();
}

void TAccessLog::Stop()
{
  {
    std::lock_guard lock(mLock);
    mStopping = true;
  }
  mWake.notify_one();
  if (mWriter.joinable())
    mWriter.join();
  if (mFd >= 0 && !mSettings.standardOutput)
    ::close(mFd);
  mFd = -1;
}

void TAccessLog::Run()
{
  std::vector<TBatch> work;
  std::unique_lock lock(mLock);
  for (;;)
  {
    mWake.wait(lock, [this] { return !mQueue.empty() || mReopen || mStopping; });
    const bool reopen = std::exchange(mReopen, false);
    const bool stopping = mStopping;
    work.swap(mQueue);
    mQueuedBytes = 0;
    lock.unlock();
    if (reopen)
      OpenFile();
    for (const TBatch& batch : work)
      WriteBatch(batch);
    lock.lock();
    for (TBatch& batch : work)
      if (mSpare.size() < MaxSpareBatches && batch.text.capacity() <= 2 * TAccessLogBuffer::BatchBytes)
      {
        batch.text.clear();
        mSpare.push_back(std::move(batch.text));
      }
    work.clear();
    if (stopping && mQueue.empty())
      return;
  }
}

void TAccessLog::OpenFile()
{
  if (mSettings.standardOutput)
    return;
  // The new file is opened before the old one is closed: when it cannot be,
  // lines keep going to the old (moved) one rather than nowhere.
  const int fd = OpenForAppending(mSettings.file);
  if (fd < 0)
  {
    if (mErrors)
      mErrors->Report("access log not reopened, lines still go to the file opened before", mSettings.file.string(),
                      std::strerror(errno));
    return;
  }
  if (mFd >= 0)
    ::close(mFd);
  mFd = fd;
}

void TAccessLog::WriteBatch(const TBatch& aBatch)
{
  const char* data = aBatch.text.data();
  std::size_t left = aBatch.text.size();
  int error = mFd < 0 ? EBADF : 0;
  while (left > 0 && error == 0)
  {
    const ssize_t written = ::write(mFd, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
    {
      error = written < 0 ? errno : EIO;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (error != 0)
  {
    mFailures.fetch_add(1, std::memory_order_relaxed);
    CountDropped(aBatch.lines);
    ReportFailure(std::string("write failed: ") + std::strerror(error));
    return;
  }
  mWritten.fetch_add(aBatch.lines, std::memory_order_relaxed);
  if (mFailing)
  {
    mFailing = false;
    if (mErrors)
      mErrors->Report("access log written again", mSettings.standardOutput ? "standard output" : mSettings.file.string(),
                      std::to_string(LinesDropped() - mDroppedAtFailure) + " line(s) were lost meanwhile");
  }
}

void TAccessLog::ReportFailure(const std::string& aMessage)
{
  // Once, until a write succeeds again: a full disk fails every batch.
  if (mFailing)
    return;
  mFailing = true;
  mDroppedAtFailure = LinesDropped();
  if (mErrors)
    mErrors->Report("access log failing, lines are dropped",
                    mSettings.standardOutput ? "standard output" : mSettings.file.string(), aMessage);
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
  record.referer = aRequest.Header(boost::beast::http::field::referer);
  record.userAgent = aRequest.Header(boost::beast::http::field::user_agent);
  record.secure = aSecure;
  record.durationMillis = aDurationMillis;
  Append(record);
}

void TAccessLogBuffer::AddUnparsed(std::string_view aFirstBytes, int aStatus, std::uint64_t aBodyBytes, bool aSecure,
                                   const TIpAddress& aPeerAddress)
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
