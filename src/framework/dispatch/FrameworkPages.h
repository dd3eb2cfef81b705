#pragma once

#include <string>
#include <string_view>

// The framework's own pages: what a visitor sees when the framework, not
// the application, answers ("Session ended", "Busy", "HTTPS only",
// "Forbidden", an error). They look like the application's pages: its
// style sheet, its language and its words. The application supplies the
// texts (the server controller's design); the English ones below are the
// framework's defaults.
struct TFrameworkText
{
  std::string title;
  std::string message;
};

struct TFrameworkPageTexts
{
  // The pages' language (an HTML lang value such as "zh-CN").
  std::string language = "en";
  // The link back to the application's start.
  std::string startAgain = "Start again";
  // The request failed, or its session could not be started (500).
  TFrameworkText error{"Error", "The server could not answer this request."};
  // The cookie names no live session (500).
  TFrameworkText sessionEnded{"Session ended",
                              "This session has expired or is not valid. Open the application again to start a new one."};
  // At the session limit, and no session may make room (503).
  TFrameworkText sessionLimit{"Busy", "The server has as many visitors as it can take. Please try again in a minute."};
  // Another request of the same session has run too long (503).
  TFrameworkText sessionBusy{"Busy",
                             "An earlier request of this session is still running. Please try again in a moment."};
  // A plain request while plain requests are blocked (403).
  TFrameworkText httpsOnly{"HTTPS only", "This application is served over HTTPS only. Use an https:// address."};
  // The status address asked from another machine (403).
  TFrameworkText forbidden{"Forbidden", "The status and metrics addresses answer only this machine's own clients."};
};

// How the framework's pages are written: the texts and the application's
// style sheet, which styles them through the classes "iwNotice" (the body)
// and "iwNoticeBox" (the box of heading, message and link). Constant after
// construction; any thread.
class TFrameworkPages
{
public:
  // aStyleSheetUrl: the application's style sheet; empty: none.
  explicit TFrameworkPages(TFrameworkPageTexts aTexts = {}, std::string_view aStyleSheetUrl = {});

  const TFrameworkPageTexts& Texts() const { return mTexts; }

  // A page with aText, its title as heading and its message below it, and
  // a link to aStartAddress (a path on this server, or an absolute address
  // that leads back to the application); none when aStartAddress is empty.
  // Every text is escaped. No script: the page needs none.
  std::string Page(const TFrameworkText& aText, std::string_view aStartAddress = "/") const;

private:
  TFrameworkPageTexts mTexts;
  std::string mHead; // up to and including "<title>"
};
