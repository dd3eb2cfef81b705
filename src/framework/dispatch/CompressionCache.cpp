#include "dispatch/CompressionCache.h"

#include <functional>
#include <mutex>

std::shared_ptr<const std::string> TCompressionCache::Compress(std::string_view aBody, TContentEncoding aEncoding) const
{
  if (!mKeep || aBody.size() > MaxBodyBytes)
    return std::make_shared<const std::string>(::Compress(aBody, aEncoding, mLevel));
  const bool gzip = aEncoding == TContentEncoding::Gzip;
  const std::size_t hash = std::hash<std::string_view>()(aBody);
  {
    std::shared_lock lock(mLock);
    auto it = mEntries.find(hash);
    if (it != mEntries.end() && it->second.body == aBody)
    {
      const auto& compressed = gzip ? it->second.gzip : it->second.deflate;
      if (compressed)
        return compressed;
    }
  }
  auto compressed = std::make_shared<const std::string>(::Compress(aBody, aEncoding, mLevel));
  std::unique_lock lock(mLock);
  auto it = mEntries.find(hash);
  if (it == mEntries.end())
  {
    if (mEntries.size() >= MaxEntries)
      mEntries.clear();
    it = mEntries.emplace(hash, TEntry{std::string(aBody), nullptr, nullptr}).first;
  }
  if (it->second.body == aBody)
    (gzip ? it->second.gzip : it->second.deflate) = compressed;
  return compressed;
}
