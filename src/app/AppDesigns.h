#pragma once

// Registers the stored designs that the build embeds in the executable.
void RegisterAppDesigns();
