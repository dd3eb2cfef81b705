/*
 * Writes the framework's notice pages from the application's texts and style sheet.
 */
#include "dispatch/FrameworkPages.h"

#include "http/Html.h"

// Everything before the title is the same for every page, so it is built once here; the lang
// attribute and the style sheet link are left out when their value is empty.
TFrameworkPages::TFrameworkPages(TFrameworkPageTexts aTexts, std::string_view aStyleSheetUrl) : mTexts(std::move(aTexts))
{
  mHead = "<!DOCTYPE HTML>\n<html";
  if (!mTexts.language.empty())
    mHead += " lang=\"" + HtmlEscape(mTexts.language) + "\"";
  // The application's sheet styles the notice (body.iwNotice, div.iwNoticeBox).
  mHead += "><head><meta charset=\"UTF-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (!aStyleSheetUrl.empty())
    mHead += "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + HtmlEscape(aStyleSheetUrl) + "\">\n";
  mHead += "<title>";
}

std::string TFrameworkPages::Page(const TFrameworkText& aText, std::string_view aStartAddress) const
{
  std::string page = mHead;
  page += HtmlEscape(aText.title);
  page += "</title></head>\n<body class=\"iwNotice\"><div class=\"iwNoticeBox\"><h1>";
  page += HtmlEscape(aText.title);
  page += "</h1><p>";
  page += HtmlEscape(aText.message);
  page += "</p>";
  // An empty start address drops the whole paragraph, not just the link.
  if (!aStartAddress.empty())
  {
    page += "<p><a href=\"";
    page += HtmlEscape(aStartAddress);
    page += "\">";
    page += HtmlEscape(mTexts.startAgain);
    page += "</a></p>";
  }
  page += "</div></body></html>\n";
  return page;
}
