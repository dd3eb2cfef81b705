#pragma once

#include "handlers/ContentBase.h"

// The framework's handler for template documents ("*.iwp"). This framework
// processes no templates: it hands such a request back, so that a file of
// that name is served as it is, and a missing one gets 404.
class TTemplateContent : public TContentBase
{
public:
  bool Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string& aPathname, TIWApplication& aSession,
               const TStrings& aParams) override;
};
