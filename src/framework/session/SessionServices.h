#pragma once

#include "http/SecurityPolicy.h"

#include <string>
#include <utility>
#include <vector>

class TClassInfo;
class TDesigns;

// The page classes the application registered: each one's address, and the
// page a new session shows first.
struct TPageAddresses
{
  std::vector<std::pair<const TClassInfo*, std::string>> urls;
  const TClassInfo* mainForm = nullptr;

  // The address aClass was registered under; empty if none.
  std::string UrlOf(const TClassInfo& aClass) const;
  // Every registered page class, the main page among them.
  std::vector<const TClassInfo*> Classes() const;
};

// What the sessions of one server share, reached through each session: the
// stored designs that its session object and pages load, its page classes,
// and how its pages are written. The server host builds it from the
// controller's settings and the application's registrations before the
// first request; read-only afterwards, so any thread reads it without a lock.
struct TSessionServices
{
  explicit TSessionServices(const TDesigns& aDesigns) : designs(aDesigns) {}

  const TDesigns& designs;
  TPageAddresses pages;

  std::string styleSheetUrl;
  bool showLoadingAnimation = true;
  int resizeTimeout = 1000;
  // A page keeps its rendered document while it is unchanged; off only to
  // show that every page is right without it.
  bool keepRenderedPages = true;
  // The policy each page's document is sent with, its script's hash added.
  TContentSecurityPolicy contentSecurityPolicy;
};
