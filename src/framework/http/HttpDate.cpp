#include "http/HttpDate.h"

#include <array>
#include <charconv>
#include <ctime>

namespace
{
constexpr std::array<std::string_view, 7> WeekDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> Months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly aDigits decimal digits at aText[aAt].
std::optional<int> Number(std::string_view aText, std::size_t aAt, std::size_t aDigits)
{
  if (aAt + aDigits > aText.size())
    return std::nullopt;
  int value = 0;
  for (std::size_t i = aAt; i < aAt + aDigits; ++i)
  {
    if (aText[i] < '0' || aText[i] > '9')
      return std::nullopt;
    value = value * 10 + (aText[i] - '0');
  }
  return value;
}

template <std::size_t N>
std::optional<int> IndexOf(const std::array<std::string_view, N>& aNames, std::string_view aName)
{
  for (std::size_t i = 0; i < N; ++i)
    if (aNames[i] == aName)
      return static_cast<int>(i);
  return std::nullopt;
}
} // namespace

std::string HttpDate(TSeconds aTime)
{
  using namespace std::chrono;
  const sys_days day = floor<days>(aTime);
  const year_month_day date(day);
  const hh_mm_ss time(aTime - day);
  const weekday weekDay(day);
  char text[40];
  std::snprintf(text, sizeof text, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT", WeekDays[weekDay.c_encoding()].data(),
                static_cast<unsigned>(date.day()), Months[static_cast<unsigned>(date.month()) - 1].data(),
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<TSeconds> ParseHttpDate(std::string_view aText)
{
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, every field at its place.
  if (aText.size() != 29 || aText.substr(3, 2) != ", " || aText[7] != ' ' || aText[11] != ' ' || aText[16] != ' ' ||
      aText[19] != ':' || aText[22] != ':' || aText.substr(25) != " GMT")
    return std::nullopt;
  const auto weekDay = IndexOf(WeekDays, aText.substr(0, 3));
  const auto month = IndexOf(Months, aText.substr(8, 3));
  const auto dayOfMonth = Number(aText, 5, 2);
  const auto yearNumber = Number(aText, 12, 4);
  const auto hours = Number(aText, 17, 2);
  const auto minutes = Number(aText, 20, 2);
  const auto seconds = Number(aText, 23, 2);
  if (!weekDay || !month || !dayOfMonth || !yearNumber || !hours || !minutes || !seconds)
    return std::nullopt;
  const year_month_day date{year(*yearNumber), std::chrono::month(static_cast<unsigned>(*month + 1)),
                            day(static_cast<unsigned>(*dayOfMonth))};
  // A leap second (":60") is read as the second before the next minute.
  if (*yearNumber < 1 || !date.ok() || *hours > 23 || *minutes > 59 || *seconds > 60)
    return std::nullopt;
  return sys_days(date) + std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
         std::chrono::seconds(std::min(*seconds, 59));
}

const std::string& HttpDateNow()
{
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond)
  {
    cachedSecond = now;
    cachedText = HttpDate(TSeconds(std::chrono::seconds(now)));
  }
  return cachedText;
}
