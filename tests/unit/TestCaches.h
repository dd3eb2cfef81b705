#pragma once

#include <cstdlib>
#include <string_view>

// Whether this run of the unit tests keeps the framework's caches (rendered
// pages, compressed bodies, static files). CTest runs every suite twice, the
// second time with QUORLANE_CACHES=off, so that each answer is shown right
// with the caches and without them.
inline bool KeepCaches()
{
  const char* value = std::getenv("QUORLANE_CACHES");
  return !(value && std::string_view(value) == "off");
}
