#pragma once

#include "handlers/ContentBase.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The content-handler registry: keys are paths in lower case, so matching
// ignores letter case. Filled at start-up; locked when the server controller
// has been created, after which it is only read, without a lock.
class THandlers
{
public:
  // Registers aHandler under aPath + aDocument, replacing (and freeing) a
  // handler registered under the same key. Returns aHandler. Throws
  // std::logic_error once the registry is locked.
  static TContentBase* Add(std::string_view aPath, std::string_view aDocument, std::unique_ptr<TContentBase> aHandler);

  // The handler for a normalised request path, trying LookupKeys in order.
  static TContentBase* FindMatch(std::string_view aPath);

  // The keys tried for a request path, in the order they are tried:
  //   1. the path itself;
  //   2. folder + "*" + extension (only with an extension);
  //   3. the folder (up to and including the last "/");
  //   4. the document name;
  //   5. "*" + extension (only with an extension);
  //   6. the parent folders, nearest first, never "/" itself.
  // "/" and paths under "/$/" have no keys. All keys are lower case.
  static std::vector<std::string> LookupKeys(std::string_view aPath);

  static void Lock();
  static bool Locked();
  // Forgets every registration and unlocks; for tests only.
  static void ResetForTesting();

  static constexpr const char* LockedMessage =
      "Handlers.Add is locked. Suggestion: Set in ServerController OnConfig event instead.";
};
