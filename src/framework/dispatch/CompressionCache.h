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
//
// An entry is found by the body's full text, so it cannot go stale: a body
// that changes by one byte is another entry. Being wrong would send a reply
// whose compressed bytes do not match its page; the comparison of the whole
// body rules that out. What it costs is memory, bounded by MaxEntries bodies
// of at most MaxBodyBytes, and the set is dropped whole when full.
class TCompressionCache
{
public:
  // aKeep false compresses every body anew and keeps nothing.
  TCompressionCache(int aLevel, bool aKeep) : mLevel(aLevel), mKeep(aKeep) {}

  // aBody compressed with aEncoding (gzip or deflate).
  std::shared_ptr<const std::string> Compress(std::string_view aBody, TContentEncoding aEncoding) const;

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
  const bool mKeep;
  mutable std::shared_mutex mLock;
  mutable std::unordered_map<std::size_t, TEntry> mEntries; // by the body's hash
};
