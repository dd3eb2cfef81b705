#include "core/InternedText.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace
{
struct TPool
{
  std::mutex lock;
  // Keyed by a view of the text it holds, so the text is kept once.
  std::unordered_map<std::string_view, std::weak_ptr<const std::string>> texts;
};

TPool& Pool()
{
  // Never destroyed: texts may be let go of during the process's exit.
  static TPool* const pool = new TPool;
  return *pool;
}

// Frees an interned text and takes it out of the pool, unless an equal text
// interned meanwhile (after this one's last owner let go) has its place.
struct TPoolDeleter
{
  void operator()(const std::string* aText) const
  {
    TPool& pool = Pool();
    {
      std::lock_guard lock(pool.lock);
      const auto it = pool.texts.find(*aText);
      if (it != pool.texts.end() && it->first.data() == aText->data())
        pool.texts.erase(it);
    }
    delete aText;
  }
};
} // namespace

std::shared_ptr<const std::string> InternText(std::string aText)
{
  if (aText.size() < MinInternedBytes)
    return std::make_shared<const std::string>(std::move(aText));
  TPool& pool = Pool();
  std::lock_guard lock(pool.lock);
  if (const auto it = pool.texts.find(aText); it != pool.texts.end())
  {
    if (std::shared_ptr<const std::string> held = it->second.lock())
      return held;
    // Its last owner has let go and its deleter waits for the lock: the new
    // copy takes its place.
    pool.texts.erase(it);
  }
  aText.shrink_to_fit();
  std::shared_ptr<const std::string> text(new std::string(std::move(aText)), TPoolDeleter());
  pool.texts.emplace(*text, text);
  return text;
}
