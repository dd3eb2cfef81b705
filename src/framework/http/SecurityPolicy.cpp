#include "http/SecurityPolicy.h"

#include "core/Strings.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

std::string ScriptHashSource(std::string_view aScript)
{
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(aScript.data(), aScript.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("script hash: SHA-256 failed");
  // 32 bytes are 44 base64 characters with their padding, plus the NUL
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 48> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  std::string source = "'sha256-";
  source.append(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written));
  source += '\'';
  return source;
}

namespace
{
char Lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Where aWord (lower case) starts in aText at or after aFrom, letter case ignored.
std::size_t FindIgnoringCase(std::string_view aText, std::string_view aWord, std::size_t aFrom)
{
  for (std::size_t at = aFrom; at + aWord.size() <= aText.size(); ++at)
  {
    std::size_t n = 0;
    while (n < aWord.size() && Lower(aText[at + n]) == aWord[n])
      ++n;
    if (n == aWord.size())
      return at;
  }
  return std::string_view::npos;
}

bool IsBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether a start tag's attributes (the text between "<script" and ">")
// name a src attribute.
bool HasSource(std::string_view aAttributes)
{
  for (std::size_t at = FindIgnoringCase(aAttributes, "src", 0); at != std::string_view::npos;
       at = FindIgnoringCase(aAttributes, "src", at + 3))
  {
    const bool startsName = at == 0 || IsBlank(aAttributes[at - 1]);
    std::size_t after = at + 3;
    while (after < aAttributes.size() && IsBlank(aAttributes[after]))
      ++after;
    if (startsName && after < aAttributes.size() && aAttributes[after] == '=')
      return true;
  }
  return false;
}
} // namespace

std::vector<std::string_view> InlineScripts(std::string_view aHtml)
{
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = FindIgnoringCase(aHtml, "<script", at)) != std::string_view::npos)
  {
    const std::size_t nameEnd = at + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (nameEnd < aHtml.size() && !IsBlank(aHtml[nameEnd]) && aHtml[nameEnd] != '>' && aHtml[nameEnd] != '/')
    {
      at = nameEnd;
      continue;
    }
    const std::size_t tagEnd = aHtml.find('>', nameEnd);
    if (tagEnd == std::string_view::npos)
      break;
    const std::size_t end = FindIgnoringCase(aHtml, "</script", tagEnd + 1);
    if (end == std::string_view::npos)
      break;
    if (!HasSource(aHtml.substr(nameEnd, tagEnd - nameEnd)))
      scripts.push_back(aHtml.substr(tagEnd + 1, end - tagEnd - 1));
    at = end + 8;
  }
  return scripts;
}

std::string ScriptSources(const std::vector<std::string_view>& aScripts)
{
  std::string sources;
  for (std::string_view script : aScripts)
  {
    if (!sources.empty())
      sources += ' ';
    sources += ScriptHashSource(script);
  }
  return sources;
}

TContentSecurityPolicy::TContentSecurityPolicy(std::string_view aReplacement)
{
  const std::string_view policy = TrimBlanks(aReplacement);
  if (policy.empty())
  {
    mHead = "default-src 'self'; script-src 'self'";
    mTail = "; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; "
            "frame-ancestors 'none'";
  }
  else
  {
    // The script-src directive: a directive is its name, then blanks or the
    // end, at the start of the policy or after a semicolon.
    std::size_t directive = std::string_view::npos;
    for (std::size_t at = FindIgnoringCase(policy, "script-src", 0); at != std::string_view::npos;
         at = FindIgnoringCase(policy, "script-src", at + 10))
    {
      std::size_t before = at;
      while (before > 0 && IsBlank(policy[before - 1]))
        --before;
      const bool startsDirective = before == 0 || policy[before - 1] == ';';
      const bool endsName = at + 10 == policy.size() || IsBlank(policy[at + 10]) || policy[at + 10] == ';';
      if (startsDirective && endsName)
      {
        directive = at;
        break;
      }
    }
    std::size_t end = directive == std::string_view::npos ? policy.size() : policy.find(';', directive);
    if (end == std::string_view::npos)
      end = policy.size();
    while (end > 0 && IsBlank(policy[end - 1]))
      --end;
    mTakesHashes = directive != std::string_view::npos &&
                   FindIgnoringCase(policy.substr(directive, end - directive), "'unsafe-inline'", 0) ==
                       std::string_view::npos;
    if (mTakesHashes)
    {
      mHead = policy.substr(0, end);
      mTail = policy.substr(end);
    }
    else
    {
      mHead = policy;
    }
  }
  mWithoutScripts = mHead + mTail;
}

std::string TContentSecurityPolicy::For(std::string_view aScriptSources) const
{
  if (aScriptSources.empty() || !mTakesHashes)
    return mWithoutScripts;
  std::string value;
  value.reserve(mHead.size() + 1 + aScriptSources.size() + mTail.size());
  value += mHead;
  value += ' ';
  value += aScriptSources;
  value += mTail;
  return value;
}

std::optional<std::string> CheckPolicy(std::string_view aPolicy)
{
  for (const char c : aPolicy)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      return "a policy holds printable ASCII characters only";
  if (aPolicy.find_first_not_of(" \t;") == std::string_view::npos)
    return "the policy names no directive";
  return std::nullopt;
}
