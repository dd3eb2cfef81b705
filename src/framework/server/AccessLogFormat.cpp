/*
 * Turns access records into log lines, either nginx's combined format or one JSON object per line,
 * each ending in a newline and appended to the caller's string. AppendCombinedLine and
 * AppendJsonLine share AppendRequestLine, which takes the escaper as a function pointer so the
 * same request line is escaped the way each format needs. CombinedTime and IsoTime build the time
 * text on their own, so a caller can format it once and pass it to many lines. No function here
 * keeps state between calls.
 */
#include "server/AccessLogFormat.h"

#include <charconv>

namespace
{
constexpr char Hex[] = "0123456789ABCDEF";
constexpr char LowerHex[] = "0123456789abcdef";

void AppendNumber(std::string& aOut, std::uint64_t aValue)
{
  // The largest std::uint64_t has 20 digits, so to_chars always fits here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, aValue).ptr;
  aOut.append(digits, static_cast<std::size_t>(end - digits));
}

// A quoted header of the combined format: "-" when not sent, as nginx
// writes an absent header, and "" when sent empty.
void AppendQuoted(std::string& aOut, std::optional<std::string_view> aText)
{
  aOut += '"';
  if (!aText)
    aOut += '-';
  else
    AppendNginxEscaped(aOut, *aText);
  aOut += '"';
}

// How many bytes of aText, from its start, make one valid UTF-8 sequence of
// two to four bytes (RFC 3629: no overlong form, no surrogate, at most
// U+10FFFF); 0 when they do not.
std::size_t Utf8SequenceLength(std::string_view aText)
{
  const auto byte = [&aText](std::size_t aIndex) { return static_cast<unsigned char>(aText[aIndex]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The second byte's range is narrowed for some leads: after 0xE0 it must be 0xA0..0xBF, and
  // after 0xF4 it must be 0x80..0x8F, so F4 90 80 80 returns 0.
  unsigned char low = 0x80; // the second byte's range
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
  {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0; // else overlong
    else if (lead == 0xED)
      high = 0x9F; // else a surrogate
  }
  else if (lead >= 0xF0 && lead <= 0xF4)
  {
    length = 4;
    if (lead == 0xF0)
      low = 0x90; // else overlong
    else if (lead == 0xF4)
      high = 0x8F; // else beyond U+10FFFF
  }
  else
    return 0;
  // The size is checked before byte(1) is read, so a sequence cut off at the end of aText returns
  // 0 without reading past it.
  if (aText.size() < length || byte(1) < low || byte(1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF)
      return 0;
  return length;
}

void AppendJsonString(std::string& aOut, std::string_view aText)
{
  aOut += '"';
  AppendJsonEscaped(aOut, aText);
  aOut += '"';
}

// "Dec" and the like, whatever the locale.
constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendTwoDigits(std::string& aOut, int aValue)
{
  // Only the last two digits are written; the callers pass days, months, hours, minutes, seconds
  // and offset parts, all below 100.
  aOut += static_cast<char>('0' + aValue / 10 % 10);
  aOut += static_cast<char>('0' + aValue % 10);
}

// The local time's offset from UTC, "+0100" or, with aColon, "+01:00".
void AppendOffset(std::string& aOut, long aSeconds, bool aColon)
{
  aOut += aSeconds < 0 ? '-' : '+';
  // Example: -19800 seconds gives '-', then 330 minutes, written as "05" and "30": "-0530".
  const long minutes = (aSeconds < 0 ? -aSeconds : aSeconds) / 60;
  AppendTwoDigits(aOut, static_cast<int>(minutes / 60));
  if (aColon)
    aOut += ':';
  AppendTwoDigits(aOut, static_cast<int>(minutes % 60));
}

std::tm LocalTm(std::time_t aTime)
{
  std::tm local{};
  // localtime_r fills local rather than a shared buffer; if it fails, local stays zeroed.
  localtime_r(&aTime, &local);
  return local;
}
} // namespace

void AppendNginxEscaped(std::string& aOut, std::string_view aText)
{
  for (const char c : aText)
  {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, DEL and above, the quote and the backslash become \xHH, so a quote is written
    // as \x22 and cannot end the quoted field.
    if (byte < 0x20 || byte > 126 || c == '"' || c == '\\')
    {
      aOut += "\\x";
      aOut += Hex[byte >> 4];
      aOut += Hex[byte & 0xF];
    }
    else
      aOut += c;
  }
}

void AppendJsonEscaped(std::string& aOut, std::string_view aText)
{
  std::size_t i = 0;
  while (i < aText.size())
  {
    const char c = aText[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80)
    {
      // A valid multibyte UTF-8 sequence is copied whole; a byte that starts none falls through
      // and is escaped on its own, so the output stays valid JSON.
      if (const std::size_t length = Utf8SequenceLength(aText.substr(i)); length > 0)
      {
        aOut.append(aText.substr(i, length));
        i += length;
        continue;
      }
    }
    // i moves on before the switch, so each continue goes to the next byte.
    ++i;
    switch (c)
    {
    case '"':
      aOut += "\\\"";
      continue;
    case '\\':
      aOut += "\\\\";
      continue;
    case '\n':
      aOut += "\\n";
      continue;
    case '\r':
      aOut += "\\r";
      continue;
    case '\t':
      aOut += "\\t";
      continue;
    case '\b':
      aOut += "\\b";
      continue;
    case '\f':
      aOut += "\\f";
      continue;
    default:
      break;
    }
    if (byte < 0x20 || byte >= 0x7F)
    {
      aOut += "\\u00";
      aOut += LowerHex[byte >> 4];
      aOut += LowerHex[byte & 0xF];
    }
    else
      aOut += c;
  }
}

void AppendAddress(std::string& aOut, const TIpAddress& aAddress)
{
  if (!aAddress.IsV4())
  {
    aOut += aAddress.ToString();
    return;
  }
  // IPv4 goes out as a dotted quad from the top byte down: 0x7F000001 is written as 127.0.0.1.
  const std::uint32_t address = aAddress.V4();
  for (int shift = 24; shift >= 0; shift -= 8)
  {
    AppendNumber(aOut, (address >> shift) & 0xFF);
    if (shift > 0)
      aOut += '.';
  }
}

namespace
{
// The request line as sent, or what stood in for one.
void AppendRequestLine(std::string& aOut, const TAccessRecord& aRecord, void (*aEscape)(std::string&, std::string_view))
{
  // A raw line takes precedence over the parsed fields; with neither, nothing is written, so JSON
  // gets "" and the combined format writes "-" through HasRequestLine.
  if (!aRecord.rawLine.empty())
    return aEscape(aOut, aRecord.rawLine);
  if (aRecord.method.empty())
    return;
  aEscape(aOut, aRecord.method);
  aOut += ' ';
  aEscape(aOut, aRecord.target);
  // Any version other than 10 is written as HTTP/1.1.
  aOut += aRecord.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
}

bool HasRequestLine(const TAccessRecord& aRecord)
{
  return !aRecord.rawLine.empty() || !aRecord.method.empty();
}
} // namespace

void AppendCombinedLine(std::string& aOut, const TAccessRecord& aRecord, std::string_view aTime)
{
  // An unknown address is "-" here, while the JSON line writes "".
  aOut += aRecord.address.empty() ? std::string_view("-") : aRecord.address;
  aOut += " - - [";
  aOut += aTime;
  aOut += "] \"";
  if (HasRequestLine(aRecord))
    AppendRequestLine(aOut, aRecord, AppendNginxEscaped);
  else
    aOut += '-';
  aOut += "\" ";
  // A negative status is written as 0.
  AppendNumber(aOut, static_cast<std::uint64_t>(aRecord.status < 0 ? 0 : aRecord.status));
  aOut += ' ';
  AppendNumber(aOut, aRecord.bodyBytes);
  aOut += ' ';
  AppendQuoted(aOut, aRecord.referer);
  aOut += ' ';
  AppendQuoted(aOut, aRecord.userAgent);
  aOut += '\n';
}

void AppendJsonLine(std::string& aOut, const TAccessRecord& aRecord, std::string_view aTime)
{
  aOut += "{\"time\":";
  AppendJsonString(aOut, aTime);
  aOut += ",\"addr\":";
  AppendJsonString(aOut, aRecord.address);
  aOut += aRecord.secure ? ",\"listener\":\"https\"" : ",\"listener\":\"http\"";
  aOut += ",\"request\":\"";
  AppendRequestLine(aOut, aRecord, AppendJsonEscaped);
  aOut += "\",\"status\":";
  AppendNumber(aOut, static_cast<std::uint64_t>(aRecord.status < 0 ? 0 : aRecord.status));
  aOut += ",\"bytes\":";
  AppendNumber(aOut, aRecord.bodyBytes);
  aOut += ",\"referer\":";
  // JSON writes an absent header as "", the same as one sent empty, unlike the combined format's
  // "-".
  AppendJsonString(aOut, aRecord.referer.value_or(std::string_view()));
  aOut += ",\"user_agent\":";
  AppendJsonString(aOut, aRecord.userAgent.value_or(std::string_view()));
  // Seconds with three decimals, as nginx's $request_time.
  const std::uint64_t millis = static_cast<std::uint64_t>(aRecord.durationMillis < 0 ? 0 : aRecord.durationMillis);
  aOut += ",\"duration\":";
  AppendNumber(aOut, millis / 1000);
  aOut += '.';
  // Example: 1234 ms gives "1", ".", '2' and "34", so 1.234; 5 ms gives 0.005.
  const auto fraction = static_cast<int>(millis % 1000);
  aOut += static_cast<char>('0' + fraction / 100);
  AppendTwoDigits(aOut, fraction % 100);
  aOut += "}\n";
}

std::string CombinedTime(std::time_t aTime)
{
  const std::tm local = LocalTm(aTime);
  std::string text;
  AppendTwoDigits(text, local.tm_mday);
  text += '/';
  // The % 12 keeps the index inside Months.
  text += Months[local.tm_mon % 12];
  text += '/';
  AppendNumber(text, static_cast<std::uint64_t>(local.tm_year + 1900));
  text += ':';
  AppendTwoDigits(text, local.tm_hour);
  text += ':';
  AppendTwoDigits(text, local.tm_min);
  text += ':';
  AppendTwoDigits(text, local.tm_sec);
  text += ' ';
  // The result has the shape dd/Mon/yyyy:hh:mm:ss +hhmm.
  AppendOffset(text, local.tm_gmtoff, false);
  return text;
}

std::string IsoTime(std::time_t aTime)
{
  const std::tm local = LocalTm(aTime);
  std::string text;
  AppendNumber(text, static_cast<std::uint64_t>(local.tm_year + 1900));
  text += '-';
  AppendTwoDigits(text, local.tm_mon + 1);
  text += '-';
  AppendTwoDigits(text, local.tm_mday);
  text += 'T';
  AppendTwoDigits(text, local.tm_hour);
  text += ':';
  AppendTwoDigits(text, local.tm_min);
  text += ':';
  AppendTwoDigits(text, local.tm_sec);
  // ISO 8601: the offset follows the seconds directly and carries a colon, as in +01:00.
  AppendOffset(text, local.tm_gmtoff, true);
  return text;
}
