#include "session/SessionServices.h"

std::string TPageAddresses::UrlOf(const TClassInfo& aClass) const
{
  for (const auto& [pageClass, url] : urls)
    if (pageClass == &aClass)
      return url;
  return {};
}

std::vector<const TClassInfo*> TPageAddresses::Classes() const
{
  std::vector<const TClassInfo*> classes;
  for (const auto& [pageClass, url] : urls)
    classes.push_back(pageClass);
  if (mainForm)
    classes.push_back(mainForm);
  return classes;
}
