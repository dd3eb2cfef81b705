/*
 * Turns each message into one time-stamped line, converts it from UTF-8 to UTF-16LE and appends
 * the bytes to the log file. EncodeEntry touches no file, so Write formats before taking the lock
 * and holds it only for open, write and close. Malformed UTF-8 never stops an entry.
 */
#include "runner/AppLog.h"

#include "core/ErrorLog.h"

#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace
{
void PutUnit(std::string& aOut, std::uint32_t aUnit)
{
  // The low byte goes first, which makes the output little-endian; only the low 16 bits of aUnit
  // are kept.
  aOut += static_cast<char>(aUnit & 0xFF);
  aOut += static_cast<char>((aUnit >> 8) & 0xFF);
}

void PutCodePoint(std::string& aOut, std::uint32_t aCode)
{
  if (aCode < 0x10000)
  {
    PutUnit(aOut, aCode);
    return;
  }
  // Above U+FFFF a surrogate pair is written: for U+1F600, 0x1F600 - 0x10000 = 0xF600, giving
  // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
  aCode -= 0x10000;
  PutUnit(aOut, 0xD800 + (aCode >> 10));
  PutUnit(aOut, 0xDC00 + (aCode & 0x3FF));
}
} // namespace

std::string Utf8ToUtf16Le(std::string_view aText)
{
  constexpr std::uint32_t Replacement = 0xFFFD;
  std::string out;
  out.reserve(aText.size() * 2);
  std::size_t i = 0;
  while (i < aText.size())
  {
    const auto lead = static_cast<unsigned char>(aText[i]);
    int length = 0;
    std::uint32_t code = 0;
    // The smallest code point that needs this length; anything lower is an overlong form and is
    // rejected below.
    std::uint32_t minimum = 0;
    if (lead < 0x80) { length = 1; code = lead; }
    else if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; minimum = 0x10000; }
    else { PutCodePoint(out, Replacement); ++i; continue; }

    // A sequence cut short by the end of the text fails here, before any byte past the end is
    // read.
    bool valid = i + length <= aText.size();
    for (int k = 1; valid && k < length; ++k)
    {
      const auto next = static_cast<unsigned char>(aText[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    {
      // Only the lead byte is consumed, so a valid sequence that starts inside the bad one is
      // still decoded.
      PutCodePoint(out, Replacement);
      ++i;
      continue;
    }
    PutCodePoint(out, code);
    i += length;
  }
  return out;
}

TAppLog::TAppLog(std::filesystem::path aFile) : mFile(std::move(aFile))
{
}

std::string TAppLog::EncodeEntry(std::chrono::system_clock::time_point aTime, std::string_view aMessage)
{
  const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  // One entry, one line, whatever the message holds.
  line += EscapeControls(aMessage);
  line += "\r\n";
  return Utf8ToUtf16Le(line);
}

bool TAppLog::Write(std::string_view aMessage)
{
  const std::string bytes = EncodeEntry(std::chrono::system_clock::now(), aMessage);
  std::lock_guard lock(mLock);
  // O_APPEND makes each write land at the end even if another process appends too.
  const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  std::size_t written = 0;
  while (written < bytes.size())
  {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A failed or zero-length write ends the loop, and the short count makes Write return false.
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written == bytes.size();
}
