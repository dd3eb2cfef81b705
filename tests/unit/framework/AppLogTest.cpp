#include "runner/AppLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
std::string Utf16(const std::string& aAscii)
{
  std::string out;
  for (char c : aAscii)
  {
    out += c;
    out += '\0';
  }
  return out;
}

std::string ReadAll(const fs::path& aFile)
{
  std::ifstream in(aFile, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::chrono::system_clock::time_point LocalTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond)
{
  std::tm local{};
  local.tm_year = aYear - 1900;
  local.tm_mon = aMonth - 1;
  local.tm_mday = aDay;
  local.tm_hour = aHour;
  local.tm_min = aMinute;
  local.tm_sec = aSecond;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}
} // namespace

TEST(AppLog, EntryIsUtf16LeWithoutBomEndingInCrLf)
{
  const std::string bytes = TAppLog::EncodeEntry(LocalTime(2026, 3, 4, 5, 6, 7), "Error: boom");
  EXPECT_EQ(bytes, Utf16("2026-03-04 05:06:07 Error: boom\r\n"));
}

TEST(AppLog, EntryStaysOneLineWhateverTheMessageHolds)
{
  const std::pair<std::string, std::string> cases[] = {
    {"Error: a\r\nb", "Error: a\\r\\nb"},
    {"Error: path\tname\x01\x7f", "Error: path\\tname\\x01\\x7F"},
  };
  for (const auto& [message, written] : cases)
  {
    SCOPED_TRACE(message);
    EXPECT_EQ(TAppLog::EncodeEntry(LocalTime(2026, 3, 4, 5, 6, 7), message),
              Utf16("2026-03-04 05:06:07 " + written + "\r\n"));
  }
}

TEST(AppLog, EncodesNonAsciiAsUtf16)
{
  const std::pair<const char*, std::string> cases[] = {
    {"\xE4\xB8\xBB", std::string("\x3B\x4E", 2)},                 // U+4E3B
    {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},     // U+1F600 as a surrogate pair
    {"\xFF", std::string("\xFD\xFF", 2)},                         // malformed: U+FFFD
    {"\xE4\xB8", std::string("\xFD\xFF\xFD\xFF", 4)},             // truncated sequence
  };
  for (const auto& [utf8, utf16] : cases)
  {
    SCOPED_TRACE(utf8);
    EXPECT_EQ(Utf8ToUtf16Le(utf8), utf16);
  }
}

TEST(AppLog, AppendsAndNeverTruncates)
{
  // One file per process: CTest runs this test in two processes at once.
  const fs::path file = fs::temp_directory_path() / ("applog-test-" + std::to_string(::getpid()) + ".log");
  fs::remove(file);
  TAppLog log(file);
  ASSERT_TRUE(log.Write("first"));
  ASSERT_TRUE(log.Write("second"));
  TAppLog again(file);
  ASSERT_TRUE(again.Write("third"));

  const std::string content = ReadAll(file);
  ASSERT_GE(content.size(), 2u);
  EXPECT_NE(content.substr(0, 2), std::string("\xFF\xFE", 2)) << "no byte-order mark";
  const std::string crlf = Utf16("\r\n");
  std::size_t lines = 0;
  for (std::size_t at = content.find(crlf); at != std::string::npos; at = content.find(crlf, at + crlf.size()))
    ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(content.find(Utf16(" first\r\n")), std::string::npos);
  EXPECT_LT(content.find(Utf16(" second\r\n")), content.find(Utf16(" third\r\n")));
  fs::remove(file);
}

TEST(AppLog, UnwritableFileReportsFailure)
{
  TAppLog log("/nonexistent-folder/quorlane.log");
  EXPECT_FALSE(log.Write("lost"));
}
