#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The security headers of the framework's answers, and the
// Content-Security-Policy that lets a document run only the scripts the
// program wrote into it.

// Sent on every answer: a browser takes the Content-Type as it is.
inline constexpr std::string_view NoSniffHeader = "X-Content-Type-Options";
inline constexpr std::string_view NoSniff = "nosniff";
inline constexpr std::string_view PolicyHeader = "Content-Security-Policy";
inline constexpr std::string_view ReferrerPolicyHeader = "Referrer-Policy";
inline constexpr std::string_view ReferrerPolicy = "strict-origin-when-cross-origin";
// The policy of the connection's own refusals: a short page that loads nothing.
inline constexpr std::string_view RefusalPolicy =
    "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The source expression that allows one inline script: "'sha256-" + the
// base64 of the SHA-256 of aScript + "'". aScript is the exact text between
// the script element's start and end tags, as the browser hashes it. Throws
// std::runtime_error only when the library cannot allocate its context.
std::string ScriptHashSource(std::string_view aScript);

// The text of each inline script of an HTML document (a script element
// without a src attribute), in order, as views into aHtml. Meant for the
// program's own fixed documents, never for text that carries input: a
// script an attacker slipped into a document would be allowed with it.
// An element without its end tag ends the search.
std::vector<std::string_view> InlineScripts(std::string_view aHtml);

// The Content-Security-Policy of the framework's documents. By default:
//   default-src 'self'; script-src 'self' <the document's script hashes>;
//   style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none';
//   form-action 'self'; frame-ancestors 'none'
// Styles need 'unsafe-inline': controls are placed with style attributes,
// which no hash can allow without 'unsafe-hashes'.
//
// A replacement (an application that needs other sources) is the whole
// policy, sent as written, except that the hashes of each document's inline
// scripts are added to its script-src directive, if it has one and that
// directive does not allow 'unsafe-inline' (a hash would switch that off).
// Without a script-src directive the framework's inline scripts run only if
// the replacement allows them some other way.
//
// Constant after construction; any thread.
class TContentSecurityPolicy
{
public:
  // The default policy.
  TContentSecurityPolicy() : TContentSecurityPolicy(std::string_view()) {}
  // aReplacement empty: the default policy. Check a replacement with
  // CheckPolicy first.
  explicit TContentSecurityPolicy(std::string_view aReplacement);

  // The header value for a document whose inline scripts have the source
  // expressions aScriptSources (space-separated, as ScriptSources makes;
  // may be empty).
  std::string For(std::string_view aScriptSources) const;
  // The header value for a document without inline scripts; made once.
  const std::string& WithoutScripts() const { return mWithoutScripts; }

private:
  std::string mHead; // up to where the hashes go
  std::string mTail; // after them
  bool mTakesHashes = true;
  std::string mWithoutScripts;
};

// The space-separated source expressions of aScripts.
std::string ScriptSources(const std::vector<std::string_view>& aScripts);

// Why aPolicy cannot be sent as a header value (a byte outside printable
// ASCII, or nothing but blanks and semicolons); nothing when it can.
std::optional<std::string> CheckPolicy(std::string_view aPolicy);
