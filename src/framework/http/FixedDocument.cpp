#include "http/FixedDocument.h"

#include "http/HttpReply.h"
#include "http/SecurityPolicy.h"

TFixedDocument::TFixedDocument(std::string aText)
    : mText(std::make_shared<const std::string>(std::move(aText))), mScriptSources(::ScriptSources(InlineScripts(*mText)))
{
}

void TFixedDocument::WriteTo(THttpReply& aReply, const TContentSecurityPolicy& aPolicy) const
{
  aReply.ShareBody(mText);
  aReply.AddHeader(PolicyHeader, aPolicy.For(mScriptSources));
}
