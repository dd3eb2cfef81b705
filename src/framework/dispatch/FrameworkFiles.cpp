/*
 * Builds the framework's client file list once, each file typed by its name's ending and tagged
 * with a hash-based ETag, and writes a new session's first page, whose script reports the window
 * size to "/$/start".
 */
#include "dispatch/FrameworkFiles.h"

#include "http/SecurityPolicy.h"

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

std::vector<std::pair<std::string_view, std::string_view>> FrameworkAssets();

namespace
{
// Only the ending counts: "iw.min.js" is text/javascript, and a name with no known ending is
// application/octet-stream.
std::string_view ContentTypeFor(std::string_view aName)
{
  if (aName.ends_with(".js"))
    return "text/javascript; charset=UTF-8";
  if (aName.ends_with(".css"))
    return "text/css; charset=UTF-8";
  if (aName.ends_with(".svg"))
    return "image/svg+xml";
  return "application/octet-stream";
}

const std::vector<TFrameworkFile>& Files()
{
  // A function-local static is built on the first call, and the language makes that initialisation
  // happen once even when threads race to it.
  static const std::vector<TFrameworkFile> files = [] {
    std::vector<TFrameworkFile> list;
    for (const auto& [name, content] : FrameworkAssets())
    {
      char etag[24];
      // Sixteen hex digits of the content's hash between quotes; the 24-byte buffer holds those 18
      // characters and the terminator.
      std::snprintf(etag, sizeof etag, "\"%016zx\"", std::hash<std::string_view>()(content));
      list.push_back({name, ContentTypeFor(name), std::make_shared<const std::string>(content), etag});
    }
    return list;
  }();
  return files;
}
} // namespace

// A linear search; the pointer is into the static list, so it stays valid after the call.
const TFrameworkFile* FindFrameworkFile(std::string_view aName)
{
  for (const TFrameworkFile& file : Files())
    if (file.name == aName)
      return &file;
  return nullptr;
}

std::string StartPage(std::string_view aReturnTo, std::string* aScriptSources)
{
  // Percent-encoded, the address is safe in the script's string and in the
  // meta element alike.
  std::string start = "/$/start";
  std::string returnTo;
  // Example: "/a b?x" becomes "to=/a%20b%3Fx", with "/" kept. Each byte of a multi-byte character
  // is escaped on its own.
  if (!aReturnTo.empty())
  {
    static const char hex[] = "0123456789ABCDEF";
    returnTo = "to=";
    for (unsigned char c : aReturnTo)
    {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
          c == '_' || c == '.' || c == '~')
        returnTo += static_cast<char>(c);
      else
      {
        returnTo += '%';
        returnTo += hex[c >> 4];
        returnTo += hex[c & 0xF];
      }
    }
  }
  std::string page = "<!DOCTYPE HTML>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title></title>\n"
                     "<noscript><meta http-equiv=\"refresh\" content=\"0;url=";
  page += start;
  if (!returnTo.empty())
    page += "?" + returnTo;
  page += "\"></noscript>\n</head>\n<body>\n<script type=\"text/javascript\">";
  std::string script = "\nwindow.location.replace(\"/$/start?w=\" + (window.innerWidth || 0) + \"&h=\" + "
                       "(window.innerHeight || 0)";
  if (!returnTo.empty())
    script += " + \"&" + returnTo + "\"";
  script += ");\n";
  // The hash is of exactly the text appended below, so any change to the script after this point
  // would no longer match the policy.
  if (aScriptSources)
    *aScriptSources = ScriptHashSource(script);
  page += script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}
