#pragma once

#include <memory>
#include <string>
#include <string_view>

// The framework's own client files, served under "/$/" from the executable.
struct TFrameworkFile
{
  std::string_view name;
  std::string_view contentType;
  std::shared_ptr<const std::string> content; // shared with every reply that sends it
  std::string etag; // quoted; changes whenever the content does
};

// The file named aName ("iw.js"); nullptr if there is none.
const TFrameworkFile* FindFrameworkFile(std::string_view aName);

// The first answer of a new session: reports the browser window's size to
// "/$/start", which leads on to the main page, or to aReturnTo (a request
// target) when it is not empty. Without scripts, a meta refresh goes there
// without the size. aScriptSources, when given, receives the hash source of
// its inline script, for the Content-Security-Policy.
std::string StartPage(std::string_view aReturnTo = {}, std::string* aScriptSources = nullptr);
