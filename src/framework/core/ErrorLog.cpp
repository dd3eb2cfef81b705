#include "core/ErrorLog.h"

#include <ctime>
#include <ostream>

std::string EscapeControls(std::string_view aText)
{
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(aText.size());
  for (const char c : aText)
  {
    const auto byte = static_cast<unsigned char>(c);
    switch (c)
    {
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (byte < 0x20 || byte == 0x7F)
      {
        out += "\\x";
        out += Hex[byte >> 4];
        out += Hex[byte & 0x0F];
      }
      else
        out += c;
    }
  }
  return out;
}

void TErrorLog::Report(std::string_view aWhat, std::string_view aWhere, std::string_view aMessage)
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Escaped before the lock: the lock guards only the write.
  const std::string line = std::string(stamp) + ' ' + EscapeControls(aWhat) + ": " + EscapeControls(aWhere) + ": " +
                           EscapeControls(aMessage) + '\n';
  std::lock_guard lock(mLock);
  mOut << line << std::flush;
}
