#pragma once

#include "session/Application.h"

#include <memory>
#include <mutex>
#include <optional>

class TSessionTable;

// A live session held for one request: locked, the thread's current session
// for the lease's lifetime, and touched when the lease ends. When the request
// has terminated the session, the lease takes it out of the table and
// destroys it after releasing the lock and the current session; with a
// session writer, the session's stored record is deleted first, so it is
// gone before the request's reply is sent. A live session whose browser has
// just returned, or whose stored record has less than half its expiry
// left, is marked changed for the writer.
//
// The caller takes the lock and checks Dead() before making the lease; the
// lease owns the lock from then on. A session must not be leased twice at
// once, and a lease lives on the thread that made it (the current session is
// thread_local). The destructor does not throw.
class TSessionLease
{
public:
  // aIsNew: the session was started by this request, which therefore is its
  // first; it keeps the first-request timeout and stays fresh.
  TSessionLease(TSessionTable& aTable, std::shared_ptr<TIWApplication> aSession, std::unique_lock<TSessionLock> aLock,
                bool aIsNew);
  ~TSessionLease();
  TSessionLease(const TSessionLease&) = delete;
  TSessionLease& operator=(const TSessionLease&) = delete;

  TIWApplication& Session() { return *mSession; }

private:
  TSessionTable& mTable;
  std::shared_ptr<TIWApplication> mSession;
  std::unique_lock<TSessionLock> mLock;
  std::optional<TCurrentSessionGuard> mCurrent;
  bool mIsNew;
};
