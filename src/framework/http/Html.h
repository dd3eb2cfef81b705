#pragma once

#include <string>
#include <string_view>

// Escapes text for HTML content and attribute values.
std::string HtmlEscape(std::string_view aText);

// A short framework page for error answers: the title as heading, the message
// below it, a link back to the start; both texts escaped.
std::string ErrorPage(std::string_view aTitle, std::string_view aMessage);
