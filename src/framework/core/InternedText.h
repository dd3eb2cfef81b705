#pragma once

#include <memory>
#include <string>

// One shared copy of texts that many owners hold equal: every session's
// page of a class carries the same menu markup, and pages that look alike
// render the same document. A text of at least MinInternedBytes is looked up
// among those held anywhere in the process and, when an equal one is,
// shared; a shorter one gets a copy of its own. The copy is freed when its
// last owner lets go.
//
// Threads: any thread; a look-up takes a process-wide mutex (texts are
// interned when a page is made or rendered, not per request).
std::shared_ptr<const std::string> InternText(std::string aText);

inline constexpr std::size_t MinInternedBytes = 128;
