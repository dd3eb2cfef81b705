#pragma once

#include "session/Application.h"
#include "session/Parking.h"

#include <memory>
#include <mutex>
#include <optional>

class TSessionTable;

// A live session held for one request: locked, the thread's current session
// for the lease's lifetime, and touched when the lease ends. When the request
// has terminated the session, the lease takes it out of the table and
// destroys it after releasing the lock and the current session; with a
// session writer, the session's end in the store goes out first (EndInStore,
// or the destructor when nobody asked), so that no copy anywhere can be
// taken up afterwards. A live session whose browser has just returned, or
// whose stored record has less than half its expiry left, is marked changed
// for the writer.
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
  bool IsNew() const { return mIsNew; }

  // The request terminated the session: its end goes to the store now, and
  // aWaiter is woken once it is there. False when there is nothing to wait
  // for (no store, or no record of it). Once only; before the lease ends.
  bool EndInStore(const TWaiter& aWaiter);
  // The request is done with a live session: its idle deadline moves on,
  // a browser that returned makes it established (and changed), a record
  // past half its expiry is marked to be written again. Once; the
  // destructor does it when nobody did.
  void EndRequest();

private:
  TSessionTable& mTable;
  std::shared_ptr<TIWApplication> mSession;
  std::unique_lock<TSessionLock> mLock;
  std::optional<TCurrentSessionGuard> mCurrent;
  bool mIsNew;
  bool mEndSent = false;
  bool mRequestEnded = false;
};
