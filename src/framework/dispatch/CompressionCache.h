#pragma once

#include "dispatch/Compression.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Compressed forms of reply bodies, so that a page that has not changed is
// compressed once, not on every request. Shared by all worker threads; a
// look-up takes a shared lock for a hash probe and one comparison.
class TCompressionCache
{
public:
  explicit TCompressionCache(int aLevel) : mLevel(aLevel) {}

  // aBody compressed with aEncoding (gzip or deflate).
  std::string Compress(std::string_view aBody, TContentEncoding aEncoding) const;

  // Bodies larger than this are compressed every time, never kept.
  static constexpr std::size_t MaxBodyBytes = 256 * 1024;
  // When the cache holds this many bodies it starts afresh: bodies that
  // differ per session (a page with a user's input) must not pile up.
  static constexpr std::size_t MaxEntries = 512;

private:
  struct TEntry
  {
    std::string body;
    std::shared_ptr<const std::string> gzip;
    std::shared_ptr<const std::string> deflate;
  };

  const int mLevel;
  mutable std::shared_mutex mLock;
  mutable std::unordered_map<std::size_t, TEntry> mEntries; // by the body's hash
};
