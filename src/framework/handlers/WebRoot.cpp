#include "handlers/WebRoot.h"

#include "core/ErrorLog.h"
#include "core/Strings.h"
#include "http/Html.h"
#include "http/HttpDate.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/RequestTarget.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace
{
std::string_view ExtensionOf(std::string_view aPath)
{
  const std::string_view name = aPath.substr(aPath.rfind('/') + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

struct TStaticType
{
  std::string_view extension;
  std::string_view contentType;
};

// The extensions served as static files, without a session, and their types.
constexpr std::array<TStaticType, 24> StaticTypes{{
    {".js", "text/javascript; charset=UTF-8"},
    {".css", "text/css; charset=UTF-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".gif", "image/gif"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp3", "audio/mpeg"},
    {".wmv", "video/x-ms-wmv"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".swf", "application/x-shockwave-flash"},
    {".zip", "application/zip"},
    {".pdf", "application/pdf"},
    {".xml", "text/xml; charset=UTF-8"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=UTF-8"},
    {".rss", "application/rss+xml"},
    {".gz", "application/gzip"},
    {".gzip", "application/gzip"},
}};

int SystemOpen(const char* aPath, int aFlags)
{
  return ::open(aPath, aFlags);
}

// Errors that say the file is not there (or not one the folder serves), as
// opposed to one that is there and cannot be read. A name too long is the
// client's doing and names nothing.
bool MeansMissing(int aError)
{
  return aError == ENOENT || aError == ENOTDIR || aError == ENAMETOOLONG;
}

// Errors of a shortage that passes: descriptors or memory.
bool IsTemporary(int aError)
{
  return aError == EMFILE || aError == ENFILE || aError == ENOMEM || aError == ENOBUFS;
}

const TStaticType* FindStaticType(std::string_view aPath)
{
  const std::string_view extension = ExtensionOf(aPath);
  for (const TStaticType& type : StaticTypes)
    if (IEquals(type.extension, extension))
      return &type;
  return nullptr;
}
} // namespace

TFileCalls SystemFileCalls()
{
  return TFileCalls{&SystemOpen, &::pread};
}

TWebRoot::TWebRoot(fs::path aFolder, TClock aClock, bool aKeepFiles, TErrorLog* aErrors, TFileCalls aCalls)
    : mClock(std::move(aClock)), mKeepFiles(aKeepFiles), mErrors(aErrors), mCalls(aCalls)
{
  std::error_code error;
  fs::path absolute = fs::absolute(aFolder, error).lexically_normal();
  mFolder = absolute.string();
  while (mFolder.size() > 1 && mFolder.back() == '/')
    mFolder.pop_back();
  const fs::path canonical = fs::weakly_canonical(absolute, error);
  mCanonicalFolder = (error ? absolute : canonical).string();
  if (!mCanonicalFolder.ends_with('/'))
    mCanonicalFolder += '/';
}

bool TWebRoot::MapRequestPath(std::string_view aPath, std::string& aOut)
{
  if (aPath.empty() || aPath.front() != '/')
    return false;
  std::string_view rest = aPath.substr(1);
  if (rest.find('\0') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return false;
  for (std::string_view segments = rest; !segments.empty();)
  {
    const auto slash = segments.find('/');
    const std::string_view segment = segments.substr(0, slash);
    if (segment == "." || segment == "..")
      return false;
    segments = slash == std::string_view::npos ? std::string_view() : segments.substr(slash + 1);
  }
  aOut.assign(rest);
  if (aOut.empty() || aOut.back() == '/')
    aOut += "index.iwp";
  return true;
}

std::optional<std::string> TWebRoot::MapRequestPath(std::string_view aPath)
{
  std::string mapped;
  return MapRequestPath(aPath, mapped) ? std::optional(std::move(mapped)) : std::nullopt;
}

void TWebRoot::Pathname(std::string_view aMapped, std::string& aOut) const
{
  aOut.assign(mFolder);
  aOut += '/';
  aOut += aMapped;
}

std::string TWebRoot::Pathname(std::string_view aMapped) const
{
  std::string pathname;
  Pathname(aMapped, pathname);
  return pathname;
}

std::optional<fs::path> TWebRoot::Resolve(const std::string& aPathname, int& aError) const
{
  aError = 0;
  std::error_code error;
  const fs::path real = fs::canonical(aPathname, error);
  if (error)
  {
    if (error.category() != std::generic_category() && error.category() != std::system_category())
      aError = EIO;
    else if (!MeansMissing(error.value()))
      aError = error.value();
    return std::nullopt;
  }
  if (!real.string().starts_with(mCanonicalFolder))
    return std::nullopt;
  const fs::file_status status = fs::status(real, error);
  if (error && !MeansMissing(error.value()))
    aError = error.value();
  if (error || !fs::is_regular_file(status))
    return std::nullopt;
  return real;
}

bool TWebRoot::FileExists(const std::string& aPathname) const
{
  int error = 0;
  return Resolve(aPathname, error).has_value();
}

std::string TWebRoot::WhyUnreadable() const
{
  struct stat status{};
  if (::stat(mFolder.c_str(), &status) != 0)
    return std::generic_category().message(errno);
  if (!S_ISDIR(status.st_mode))
    return std::generic_category().message(ENOTDIR);
  // Listing needs read, reaching the files needs search permission; as the
  // process's effective user, as open would check them.
  if (::faccessat(AT_FDCWD, mFolder.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
    return std::generic_category().message(errno);
  return {};
}

bool TWebRoot::IsStaticPath(std::string_view aPath)
{
  return FindStaticType(aPath) != nullptr;
}

std::string_view TWebRoot::ContentTypeOf(std::string_view aPath)
{
  if (const TStaticType* type = FindStaticType(aPath))
    return type->contentType;
  const std::string_view extension = ExtensionOf(aPath);
  if (IEquals(extension, ".html") || IEquals(extension, ".htm"))
    return "text/html; charset=UTF-8";
  if (IEquals(extension, ".svg"))
    return "image/svg+xml";
  if (IEquals(extension, ".json"))
    return "application/json";
  return "application/octet-stream";
}

// One file as it was read, with what identifies that version on disk.
struct TWebRoot::TFile
{
  // The bytes, for a file kept in memory or read for one reply; or, for a
  // file larger than MaxCachedFileBytes, the open file, sent from disk.
  std::shared_ptr<const std::string> content;
  std::shared_ptr<const TOpenFile> open;
  std::string contentType;
  TSeconds modified;
  std::string lastModified;
  dev_t device;
  ino_t inode;
  off_t size;
  timespec changed;
  // When the file on disk was last found unchanged (steady clock, ms).
  mutable std::atomic<std::int64_t> checkedAt;
};

namespace
{
bool SameVersion(const struct stat& aStatus, dev_t aDevice, ino_t aInode, off_t aSize, const timespec& aChanged)
{
  return aStatus.st_dev == aDevice && aStatus.st_ino == aInode && aStatus.st_size == aSize &&
         aStatus.st_mtim.tv_sec == aChanged.tv_sec && aStatus.st_mtim.tv_nsec == aChanged.tv_nsec;
}
} // namespace

TWebRoot::TLoaded TWebRoot::Load(const std::string& aPathname) const
{
  const TMillis now = mClock();
  std::shared_ptr<const TFile> cached;
  {
    std::shared_lock lock(mCacheLock);
    if (auto it = mCache.find(aPathname); it != mCache.end())
      cached = it->second;
  }
  // A file is looked at on disk at most once per revalidation period; in
  // between, a busy file costs no system call.
  if (cached && now - cached->checkedAt.load(std::memory_order_relaxed) < RevalidateMillis)
    return {cached};

  auto failed = [](const char* aStep, int aError) { return TLoaded{nullptr, aError, aStep}; };
  struct stat status{};
  if (::stat(aPathname.c_str(), &status) != 0)
    return MeansMissing(errno) ? TLoaded{} : failed("stat", errno);
  if (!S_ISREG(status.st_mode))
    return {};
  if (cached && SameVersion(status, cached->device, cached->inode, cached->size, cached->changed))
  {
    cached->checkedAt.store(now, std::memory_order_relaxed);
    return {cached};
  }

  // Not known in this version: check where it really is, then open that,
  // refusing a link put in its place meanwhile (ELOOP: as missing).
  int resolveError = 0;
  const std::optional<fs::path> real = Resolve(aPathname, resolveError);
  if (!real)
    return resolveError == 0 ? TLoaded{} : failed("resolve", resolveError);
  struct TCloser
  {
    void operator()(const int* aFd) const { ::close(*aFd); }
  };
  int fd = mCalls.open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
  {
    const int error = errno;
    return MeansMissing(error) || error == ELOOP ? TLoaded{} : failed("open", error);
  }
  std::unique_ptr<int, TCloser> closer(&fd);
  if (::fstat(fd, &status) != 0)
    return failed("fstat", errno);
  if (!S_ISREG(status.st_mode))
    return {};
  auto file = std::make_shared<TFile>();
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size > MaxCachedFileBytes)
  {
    // Sent from disk a piece at a time: a large file costs no copy in memory
    // per reply.
    closer.release();
    file->open = std::make_shared<TOpenFile>(fd, size);
  }
  else
  {
    std::string content(size, '\0');
    std::size_t done = 0;
    while (done < size)
    {
      const ssize_t n = mCalls.pread(fd, content.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return failed("read", errno);
      if (n == 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    if (done != size)
      return {}; // shrank while being read: the next request reads it again
    file->content = std::make_shared<const std::string>(std::move(content));
  }
  file->contentType = std::string(ContentTypeOf(aPathname));
  file->modified = TSeconds(std::chrono::seconds(status.st_mtime));
  file->lastModified = HttpDate(file->modified);
  file->device = status.st_dev;
  file->inode = status.st_ino;
  file->size = status.st_size;
  file->changed = status.st_mtim;
  file->checkedAt.store(now, std::memory_order_relaxed);
  if (mKeepFiles && file->content)
  {
    std::unique_lock lock(mCacheLock);
    if (mCache.size() >= MaxCachedFiles)
      mCache.clear();
    mCache[aPathname] = file;
  }
  return {file};
}

void TWebRoot::AnswerUnreadable(const THttpRequest& aRequest, const TLoaded& aLoaded, THttpReply& aReply) const
{
  aReply.SetContentType(THttpReply::DefaultContentType);
  if (IsTemporary(aLoaded.error))
  {
    CountEvent(mCounters, TCounterIndex::BusyBy(TBusyCause::FileSystem));
    aReply.SetStatus(503);
    aReply.AddHeader("Retry-After", std::to_string(RetryAfterSeconds));
    aReply.SetBody(ErrorPage("Service unavailable", "The server is busy. Please try again in a moment."));
  }
  else
  {
    aReply.SetStatus(500);
    aReply.SetBody(ErrorPage("Error", "The server could not read this file."));
  }
  if (mErrors)
    mErrors->Report("static file unreadable", RequestLine(aRequest),
                    std::string(aLoaded.step) + ": " + std::generic_category().message(aLoaded.error));
}

bool TWebRoot::ServeFile(const std::string& aPathname, const THttpRequest& aRequest, THttpReply& aReply) const
{
  const TLoaded loaded = Load(aPathname);
  if (loaded.error != 0)
  {
    AnswerUnreadable(aRequest, loaded, aReply);
    return true;
  }
  const std::shared_ptr<const TFile>& file = loaded.file;
  if (!file)
    return false;
  aReply.SetContentType(file->contentType);
  const std::string_view since = aRequest.Header(http::field::if_modified_since);
  if (!since.empty())
  {
    // A date in the future proves nothing about the client's copy.
    const auto sinceTime = ParseHttpDate(since);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (sinceTime && *sinceTime <= now && file->modified <= *sinceTime)
    {
      aReply.SetStatus(304);
      aReply.AddHeader("Last-Modified", file->lastModified);
      return true;
    }
  }
  aReply.SetStatus(200);
  if (file->open)
    aReply.SendFile(file->open);
  else
    aReply.ShareBody(file->content);
  aReply.AddHeader("Last-Modified", file->lastModified);
  return true;
}
