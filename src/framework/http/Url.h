#pragma once

#include <string>
#include <string_view>

// Percent-decodes a URL path into aOut. False when an escape is malformed
// ("%4", "%zz").
bool PercentDecode(std::string_view aText, std::string& aOut);
// Decodes a form-encoded name or value: "+" is a blank; a malformed escape
// stays as it is.
std::string FormDecode(std::string_view aText);
