#include "http/Html.h"

std::string HtmlEscape(std::string_view aText)
{
  std::string out;
  out.reserve(aText.size());
  for (char c : aText)
  {
    switch (c)
    {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string ErrorPage(std::string_view aTitle, std::string_view aMessage)
{
  std::string page = "<!DOCTYPE HTML>\n<html><head><meta charset=\"UTF-8\"><title>";
  page += HtmlEscape(aTitle);
  page += "</title></head><body><h1>";
  page += HtmlEscape(aTitle);
  page += "</h1><p>";
  page += HtmlEscape(aMessage);
  page += "</p><p><a href=\"/\">Start again</a></p></body></html>\n";
  return page;
}
