#pragma once

#include "core/Strings.h"

#include <functional>
#include <string>

class THttpRequest;
class THttpReply;
class TIWApplication;

// A content handler: answers the requests whose address its registration key
// matches. One instance serves all threads at once, so a handler keeps no
// per-request state.
//
// Threads: Execute runs synchronously on the worker thread that read the
// request, with the session's lock held. Each worker serves many connections
// from one I/O context, so a handler must not block (no network calls, no
// sleeping, no waiting on another thread or on another session's lock):
// while it waits, every connection of its worker waits too, and the
// session's other requests queue behind its lock.
class TContentBase
{
public:
  TContentBase() = default;
  virtual ~TContentBase() = default;
  TContentBase(const TContentBase&) = delete;
  TContentBase& operator=(const TContentBase&) = delete;

  // Answers one request of a live, locked session that is the thread's
  // current one. aPathname is the request path mapped into the web-root
  // folder. Returns true when the reply is complete; false makes the
  // framework serve the file at aPathname, or 404 if there is none.
  virtual bool Execute(THttpRequest& aRequest, THttpReply& aReply, const std::string& aPathname,
                       TIWApplication& aSession, const TStrings& aParams) = 0;

  // Whether HTTP authentication is required; consulted only when the server
  // has an authenticator, which this framework never configures.
  virtual bool RequestAuth(THttpRequest& aRequest, std::string& rGroup);

  std::string mPath;                   // the registration key as given
  bool mFileMustExist = true;          // call only if a file exists at aPathname
  bool mCanStartSession = false;       // may a cookieless request start its session here
  bool mRequiresSessionStart = true;   // such a session first passes the start page
  std::function<void()> mOnBeforeExecute;
};
