#include "http/HttpDate.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(HttpDate, WritesAndReadsImfFixdate)
{
  const std::pair<sys_seconds, const char*> cases[] = {
    {sys_days(1994y / November / 6) + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
    {sys_seconds(0s), "Thu, 01 Jan 1970 00:00:00 GMT"},
    {sys_days(2000y / February / 29) + 23h + 59min + 59s, "Tue, 29 Feb 2000 23:59:59 GMT"},
    {sys_days(9999y / December / 31), "Fri, 31 Dec 9999 00:00:00 GMT"},
    {sys_days(1600y / January / 1), "Sat, 01 Jan 1600 00:00:00 GMT"},
  };
  for (const auto& [time, text] : cases)
  {
    SCOPED_TRACE(text);
    EXPECT_EQ(HttpDate(time), text);
    EXPECT_EQ(ParseHttpDate(text), time);
  }
}

TEST(HttpDate, RefusesEverythingElse)
{
  const char* const cases[] = {
    "",
    "Sun, 06 Nov 1994 08:49:37",       // no zone
    "Sunday, 06-Nov-94 08:49:37 GMT",  // the obsolete forms
    "Sun Nov  6 08:49:37 1994",
    "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing blank
    "Sun, 31 Nov 1994 08:49:37 GMT",   // no such day
    "Sun, 29 Feb 1900 08:49:37 GMT",   // not a leap year
    "Sun, 06 Nov 1994 24:00:00 GMT",
    "Sun, 06 Nov 1994 08:60:00 GMT",
    "Sun, 06 Nov 0000 08:49:37 GMT",   // year zero
    "Sun, 06 Nox 1994 08:49:37 GMT",
    "Sun, 6 Nov 1994 08:49:37 GMT",
    "Sun, 06 Nov 1994 08:49:3x GMT",
    "Sun, 06 Nov -994 08:49:37 GMT",
  };
  for (const char* text : cases)
  {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHttpDate(text).has_value());
  }
}
