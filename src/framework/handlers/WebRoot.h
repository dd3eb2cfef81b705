#pragma once

#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class THttpRequest;
class THttpReply;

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
class TWebRoot
{
public:
  // aClock says when a kept file was last looked at; aKeepFiles false reads
  // every file from disk on every request.
  explicit TWebRoot(std::filesystem::path aFolder, TClock aClock = SteadyNowMillis, bool aKeepFiles = true);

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
  // aReply untouched, when there is no such file.
  bool ServeFile(const std::string& aPathname, const THttpRequest& aRequest, THttpReply& aReply) const;

  // Whether a path's document name has one of the static file extensions.
  static bool IsStaticPath(std::string_view aPath);
  static std::string_view ContentTypeOf(std::string_view aPath);

  // Files larger than this are never kept: each reply sends the file from
  // disk, a piece at a time.
  static constexpr std::size_t MaxCachedFileBytes = 1024 * 1024;
  static constexpr std::size_t MaxCachedFiles = 1024;
  static constexpr std::int64_t RevalidateMillis = 1000;

private:
  struct TFile;
  // The real path of a regular file inside the folder, or nothing.
  std::optional<std::filesystem::path> Resolve(const std::string& aPathname) const;
  std::shared_ptr<const TFile> Load(const std::string& aPathname) const;

  TClock mClock;
  bool mKeepFiles;
  std::string mFolder;          // absolute, without a final "/"
  std::string mCanonicalFolder; // symbolic links resolved, with a final "/"
  mutable std::shared_mutex mCacheLock;
  mutable std::unordered_map<std::string, std::shared_ptr<const TFile>> mCache; // by pathname
};
