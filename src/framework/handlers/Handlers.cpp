#include "handlers/Handlers.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace
{
std::string Lower(std::string_view aText)
{
  std::string out(aText);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  return out;
}
} // namespace

THandlers& THandlers::Global()
{
  static THandlers registry;
  return registry;
}

TContentBase* THandlers::Add(std::string_view aPath, std::string_view aDocument, std::unique_ptr<TContentBase> aHandler)
{
  return Global().Insert(aPath, aDocument, std::move(aHandler));
}

TContentBase* THandlers::Insert(std::string_view aPath, std::string_view aDocument, std::unique_ptr<TContentBase> aHandler)
{
  if (mLocked)
    throw std::logic_error(LockedMessage);
  std::string key = std::string(aPath) + std::string(aDocument);
  aHandler->mPath = key;
  TContentBase* handler = aHandler.get();
  mHandlers[Lower(key)] = std::move(aHandler);
  return handler;
}

namespace
{
// Calls aVisit with each key tried for aPath, in order, until it returns
// true; returns whether one did. aLower and aKey hold what the keys are made
// in, so that a look-up need not allocate once they have grown.
template <class F>
bool ForEachKey(std::string_view aPath, std::string& aLower, std::string& aKey, F&& aVisit)
{
  if (aPath == "/" || aPath.starts_with("/$/"))
    return false;
  aLower.assign(aPath);
  for (char& c : aLower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  const std::string_view path = aLower;
  if (aVisit(path))
    return true;
  if (!path.ends_with('/'))
  {
    const auto slash = path.rfind('/');
    const std::string_view folder = path.substr(0, slash + 1);
    const std::string_view name = path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (!extension.empty())
    {
      aKey.assign(folder);
      aKey += '*';
      aKey += extension;
      if (aVisit(std::string_view(aKey)))
        return true;
    }
    if (aVisit(folder) || aVisit(name))
      return true;
    if (!extension.empty())
    {
      aKey.assign("*");
      aKey += extension;
      if (aVisit(std::string_view(aKey)))
        return true;
    }
  }
  // Parent folders while the path holds at least three "/"; never "/" itself.
  std::string_view parent = path;
  while (std::count(parent.begin(), parent.end(), '/') >= 3)
  {
    const auto last = parent.rfind('/');
    parent = parent.substr(0, parent.rfind('/', last - 1) + 1);
    if (aVisit(parent))
      return true;
  }
  return false;
}
} // namespace

std::vector<std::string> THandlers::LookupKeys(std::string_view aPath)
{
  std::vector<std::string> keys;
  std::string lower, key;
  ForEachKey(aPath, lower, key, [&](std::string_view aKey) {
    keys.emplace_back(aKey);
    return false;
  });
  return keys;
}

TContentBase* THandlers::FindMatch(std::string_view aPath) const
{
  thread_local std::string lower, key;
  TContentBase* found = nullptr;
  ForEachKey(aPath, lower, key, [&](std::string_view aKey) {
    const auto it = mHandlers.find(aKey);
    found = it == mHandlers.end() ? nullptr : it->second.get();
    return found != nullptr;
  });
  return found;
}
