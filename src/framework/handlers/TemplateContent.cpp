#include "handlers/TemplateContent.h"

bool TTemplateContent::Execute(THttpRequest&, THttpReply&, const std::string&, TIWApplication&, const TStrings&)
{
  return false;
}
