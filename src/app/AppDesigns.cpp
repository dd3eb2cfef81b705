/*
 * Adds each file name and text pair that EmbeddedAppDesigns returns to GlobalDesigns, in the order
 * returned.
 */
#include "AppDesigns.h"

#include "design/Designs.h"
#include "design/GlobalDesigns.h"

#include <string_view>
#include <utility>
#include <vector>

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAppDesigns();

void RegisterAppDesigns()
{
  for (const auto& [file, text] : EmbeddedAppDesigns())
    GlobalDesigns().Add(file, text);
}
