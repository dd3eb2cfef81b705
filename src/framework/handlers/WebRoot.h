#pragma once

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
class TWebRoot
{
public:
  explicit TWebRoot(std::filesystem::path aFolder);

  const std::string& Folder() const { return mFolder; }

  // The part of the mapped path that comes from a normalised request path:
  // the path without its leading "/", with "index.iwp" appended to a path
  // ending in "/". Nothing when the path would leave the folder.
  static std::optional<std::string> MapRequestPath(std::string_view aPath);
  // Folder() + "/" + aMapped.
  std::string Pathname(std::string_view aMapped) const;

  // Whether aPathname names a regular file inside the folder.
  bool FileExists(const std::string& aPathname) const;

  // Serves a file inside the folder into aReply: content type by extension,
  // Last-Modified, 304 for a matching If-Modified-Since. Returns false, with
  // aReply untouched, when there is no such file.
  bool ServeFile(const std::string& aPathname, const THttpRequest& aRequest, THttpReply& aReply) const;

  // Whether a path's document name has one of the static file extensions.
  static bool IsStaticPath(std::string_view aPath);
  static std::string_view ContentTypeOf(std::string_view aPath);

  // Files larger than this are read on every request, never kept.
  static constexpr std::size_t MaxCachedFileBytes = 1024 * 1024;
  static constexpr std::size_t MaxCachedFiles = 1024;
  static constexpr std::int64_t RevalidateMillis = 1000;

private:
  struct TFile;
  // The real path of a regular file inside the folder, or nothing.
  std::optional<std::filesystem::path> Resolve(const std::string& aPathname) const;
  std::shared_ptr<const TFile> Load(const std::string& aPathname) const;

  std::string mFolder;          // absolute, without a final "/"
  std::string mCanonicalFolder; // symbolic links resolved, with a final "/"
  mutable std::shared_mutex mCacheLock;
  mutable std::unordered_map<std::string, std::shared_ptr<const TFile>> mCache; // by pathname
};

std::string HttpDate(std::chrono::system_clock::time_point aTime);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view aText);
