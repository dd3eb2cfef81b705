#pragma once

#include "core/Clock.h"
#include "core/Counters.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/types.h>

class TErrorLog;
class THttpRequest;
class THttpReply;

// The system calls through which TWebRoot opens and reads files. Tests put in
// calls that fail as a full descriptor table or a bad disk would.
struct TFileCalls
{
  int (*open)(const char* aPath, int aFlags);
  ssize_t (*pread)(int aFd, void* aBuffer, std::size_t aCount, off_t aOffset);
};
// ::open and ::pread themselves.
TFileCalls SystemFileCalls();

// The web-root folder: maps request paths into it and serves its files.
// Nothing outside the folder is ever read: paths with "." or ".." segments,
// NUL or "\" are refused, and a file whose real path (symbolic links
// resolved) lies outside the folder is treated as missing.
//
// Files up to MaxCachedFileBytes are kept in memory and looked at on disk at
// most once per RevalidateMillis: a file whose device, inode, size or
// modification time differs is read anew. What that costs when wrong: a
// changed or deleted file is served as it was for up to a second, and a
// change that keeps size and modification time (a rewrite within the same
// nanosecond) is missed until the file changes again. Shared by all worker
// threads; a look-up takes a shared lock.
//
// A file that is missing (no such name, a part of the path that is not a
// folder, a name too long, a link out of the folder, not a regular file) is
// a 404 for the caller to answer. A file that may be there but cannot be
// looked at, opened or read is answered here: 503 with Retry-After when the
// system is short of something that comes back (descriptors, memory), 500
// otherwise (permission, I/O error); the error log gets one line naming the
// request's method and path and the failing call's reason. Neither the reply
// nor the log holds the file's path on the server.
class TWebRoot
{
public:
  // aClock says when a kept file was last looked at; aKeepFiles false reads
  // every file from disk on every request. aErrors (not owned, may be null:
  // nothing is reported) outlives the web root.
  explicit TWebRoot(std::filesystem::path aFolder, TClock aClock = SteadyNowMillis, bool aKeepFiles = true,
                    TErrorLog* aErrors = nullptr, TFileCalls aCalls = SystemFileCalls());

  // The part of the mapped path that comes from a normalised request path:
  // the path without its leading "/", with "index.iwp" appended to a path
  // ending in "/". Nothing when the path would leave the folder.
  static std::optional<std::string> MapRequestPath(std::string_view aPath);
  // The same into aOut (its memory kept); false when the path would leave.
  static bool MapRequestPath(std::string_view aPath, std::string& aOut);
  // The folder + "/" + aMapped.
  std::string Pathname(std::string_view aMapped) const;
  void Pathname(std::string_view aMapped, std::string& aOut) const;

  // Whether aPathname names a regular file inside the folder.
  bool FileExists(const std::string& aPathname) const;

  // Serves a file inside the folder into aReply: content type by extension,
  // Last-Modified, 304 for a matching If-Modified-Since. Returns false, with
  // aReply untouched, when there is no such file. A file that cannot be read
  // is answered with 503 or 500 and an error page, and reported (see above):
  // that returns true.
  bool ServeFile(const std::string& aPathname, const THttpRequest& aRequest, THttpReply& aReply) const;

  // Whether a path's document name has one of the static file extensions.
  static bool IsStaticPath(std::string_view aPath);
  static std::string_view ContentTypeOf(std::string_view aPath);

  // The folder, absolute and without a final "/".
  const std::string& Folder() const { return mFolder; }
  // Why the folder cannot be listed or its files opened by this process (the
  // system's reason: missing, not a folder, permission denied); empty when
  // it can. Looks at the disk on each call.
  std::string WhyUnreadable() const;

  // Where its 503s are counted; none: nowhere. Set before it is shared; the
  // counters outlive it.
  void SetCounters(TCounters* aCounters) { mCounters = aCounters; }

  // Seconds a client is asked to wait (Retry-After) when the server is short
  // of descriptors or memory to open a file.
  static constexpr int RetryAfterSeconds = 5;

  // Files larger than this are never kept: each reply sends the file from
  // disk, a piece at a time.
  static constexpr std::size_t MaxCachedFileBytes = 1024 * 1024;
  static constexpr std::size_t MaxCachedFiles = 1024;
  static constexpr std::int64_t RevalidateMillis = 1000;

private:
  struct TFile;
  // What Load found: a file; or none, missing (error 0) or unreadable (the
  // errno of the failing call, named by step).
  struct TLoaded
  {
    std::shared_ptr<const TFile> file;
    int error = 0;
    const char* step = "";
  };
  // The real path of a regular file inside the folder; or nothing, with
  // aError 0 when there is no such file, else the errno that hid it.
  std::optional<std::filesystem::path> Resolve(const std::string& aPathname, int& aError) const;
  TLoaded Load(const std::string& aPathname) const;
  void AnswerUnreadable(const THttpRequest& aRequest, const TLoaded& aLoaded, THttpReply& aReply) const;

  TClock mClock;
  bool mKeepFiles;
  TErrorLog* mErrors;
  TCounters* mCounters = nullptr;
  TFileCalls mCalls;
  std::string mFolder;          // absolute, without a final "/"
  std::string mCanonicalFolder; // symbolic links resolved, with a final "/"
  mutable std::shared_mutex mCacheLock;
  mutable std::unordered_map<std::string, std::shared_ptr<const TFile>> mCache; // by pathname
};
