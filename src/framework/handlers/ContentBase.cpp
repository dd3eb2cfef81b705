#include "handlers/ContentBase.h"

bool TContentBase::RequestAuth(THttpRequest&, std::string&)
{
  return true;
}
