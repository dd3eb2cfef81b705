#pragma once

#include <optional>
#include <string>
#include <string_view>

// Percent-decodes a URL path. Nothing when an escape is malformed ("%4", "%zz").
std::optional<std::string> PercentDecode(std::string_view aText);
// Decodes a form-encoded name or value: "+" is a blank; a malformed escape
// stays as it is.
std::string FormDecode(std::string_view aText);
