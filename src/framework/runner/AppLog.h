#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

// The application log file: one entry per line, "<date> <time> <message>"
// in local time followed by CR LF, encoded UTF-16LE without a byte-order
// mark, always appended (a missing file is created). Control characters in
// a message are escaped (EscapeControls), so an entry is always one line. Writers in this process
// are serialised; every entry is written with a single append.
class TAppLog
{
public:
  explicit TAppLog(std::filesystem::path aFile);

  // Appends one entry stamped with the current local time. Returns false when
  // the file could not be written; the caller has nowhere else to report it.
  bool Write(std::string_view aMessage);

  // The bytes of one entry, for a given time.
  static std::string EncodeEntry(std::chrono::system_clock::time_point aTime, std::string_view aMessage);

private:
  std::filesystem::path mFile;
  std::mutex mLock;
};

// UTF-8 to UTF-16LE bytes; malformed input becomes U+FFFD.
std::string Utf8ToUtf16Le(std::string_view aText);
