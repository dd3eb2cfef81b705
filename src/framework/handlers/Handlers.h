#pragma once

#include "handlers/ContentBase.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The content-handler registry: keys are paths in lower case, so matching
// ignores letter case. The application registers into the process's registry
// with Add during start-up; the runner locks it once the server controller
// exists and hands it to the dispatcher, which only reads it, without a lock.
class THandlers
{
public:
  THandlers() = default;
  THandlers(const THandlers&) = delete;
  THandlers& operator=(const THandlers&) = delete;

  // Registers aHandler in the process's registry under aPath + aDocument.
  static TContentBase* Add(std::string_view aPath, std::string_view aDocument, std::unique_ptr<TContentBase> aHandler);
  // The process's registry, which Add fills.
  static THandlers& Global();

  // Registers aHandler under aPath + aDocument, replacing (and freeing) a
  // handler registered under the same key. Returns aHandler. Throws
  // std::logic_error once the registry is locked.
  TContentBase* Insert(std::string_view aPath, std::string_view aDocument, std::unique_ptr<TContentBase> aHandler);

  // The handler for a normalised request path, trying LookupKeys in order.
  TContentBase* FindMatch(std::string_view aPath) const;

  // The keys tried for a request path, in the order they are tried:
  //   1. the path itself;
  //   2. folder + "*" + extension (only with an extension);
  //   3. the folder (up to and including the last "/");
  //   4. the document name;
  //   5. "*" + extension (only with an extension);
  //   6. the parent folders, nearest first, never "/" itself.
  // "/" and paths under "/$/" have no keys. All keys are lower case.
  static std::vector<std::string> LookupKeys(std::string_view aPath);

  void Lock() { mLocked = true; }
  bool Locked() const { return mLocked; }

  static constexpr const char* LockedMessage =
      "Handlers.Add is locked. Suggestion: Set in ServerController OnConfig event instead.";

private:
  std::map<std::string, std::unique_ptr<TContentBase>, std::less<>> mHandlers;
  std::atomic<bool> mLocked{false};
};
