#include "core/ErrorLog.h"

#include <ctime>
#include <ostream>

void TErrorLog::Report(std::string_view aWhat, std::string_view aWhere, std::string_view aMessage)
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::lock_guard lock(mLock);
  mOut << stamp << ' ' << aWhat << ": " << aWhere << ": " << aMessage << std::endl;
}
