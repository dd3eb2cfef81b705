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

std::vector<std::string> THandlers::LookupKeys(std::string_view aPath)
{
  std::vector<std::string> keys;
  if (aPath == "/" || aPath.starts_with("/$/"))
    return keys;
  const std::string path = Lower(aPath);
  keys.push_back(path);
  if (!path.ends_with('/'))
  {
    const auto slash = path.rfind('/');
    const std::string folder = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (!extension.empty())
      keys.push_back(folder + "*" + extension);
    keys.push_back(folder);
    keys.push_back(name);
    if (!extension.empty())
      keys.push_back("*" + extension);
  }
  // Parent folders while the path holds at least three "/"; never "/" itself.
  std::string parent = path;
  while (std::count(parent.begin(), parent.end(), '/') >= 3)
  {
    const auto last = parent.rfind('/');
    parent.resize(parent.rfind('/', last - 1) + 1);
    keys.push_back(parent);
  }
  return keys;
}

TContentBase* THandlers::FindMatch(std::string_view aPath) const
{
  for (const std::string& key : LookupKeys(aPath))
    if (auto it = mHandlers.find(key); it != mHandlers.end())
      return it->second.get();
  return nullptr;
}
