#include "design/GlobalDesigns.h"

#include "design/Designs.h"

TDesigns& GlobalDesigns()
{
  static TDesigns designs;
  return designs;
}
