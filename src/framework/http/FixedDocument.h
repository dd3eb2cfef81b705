#pragma once

#include <memory>
#include <string>
#include <string_view>

class TContentSecurityPolicy;
class THttpReply;

// A document whose bytes are fixed by the program (a redirect script, a
// not-found page), sent exactly as it is. Its inline scripts are found once,
// in its own text, when it is made; the reply it is written to carries a
// Content-Security-Policy that allows those scripts by their hashes and no
// other inline script. Never make one from text that carries input: see
// InlineScripts.
//
// Constant after construction; any thread. Keep one for the program's life
// (a function-local static) rather than one per request.
class TFixedDocument
{
public:
  explicit TFixedDocument(std::string aText);

  const std::string& Text() const { return *mText; }
  // The source expressions of its inline scripts, space-separated.
  const std::string& ScriptSources() const { return mScriptSources; }

  // Shares the document with aReply as its body and sets the reply's
  // Content-Security-Policy to aPolicy with the document's scripts.
  void WriteTo(THttpReply& aReply, const TContentSecurityPolicy& aPolicy) const;

private:
  std::shared_ptr<const std::string> mText;
  std::string mScriptSources;
};
