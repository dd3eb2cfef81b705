#pragma once

#include "core/Clock.h"
#include "core/Counters.h"
#include "core/Object.h"
#include "http/IpAddress.h"
#include "session/SessionId.h"
#include "session/SessionLock.h"
#include "session/SessionServices.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TSessionWriter;

// One browser's session. Owns the session object in Data and the page
// objects. Everything below the lock is touched only by the thread that holds
// the session's lock (the serving request, or the expiry check deciding to
// end it), with one exception: whoever ends the session marks it dead under
// the lock, takes it out of the table, releases the lock and only then
// frees Data and the pages (Destroy). Anyone who locks it meanwhile sees
// Dead() and leaves it alone. The deadline is read without the lock, by the
// expiry check; the quota's links are the quota's (see TSessionQuota).
class TIWApplication
{
public:
  // aWriter, when given, is told of the session's changes (MarkChanged); it
  // must outlive the session.
  TIWApplication(const TSessionKey& aKey, TMillis aNow, TMillis aFirstTimeout, const TSessionServices& aServices,
                 const TIpAddress& aAddress = {}, TSessionWriter* aWriter = nullptr);
  ~TIWApplication();
  TIWApplication(const TIWApplication&) = delete;
  TIWApplication& operator=(const TIWApplication&) = delete;

  // The session whose request the calling thread serves; nullptr outside one.
  static TIWApplication* Current();

  const TSessionKey& Key() const { return mKey; }
  // The client address the session was started from (0.0.0.0 when
  // unknown); the per-address limit counts it there (by its group).
  const TIpAddress& Address() const { return mAddress; }
  // What every session of this server shares.
  const TSessionServices& Services() const { return mServices; }
  std::string CookieValue() const { return SessionKeyText(mKey); }

  // The session object (the application's agent). Freed first when the
  // session is destroyed.
  TObject* Data() const { return mData.get(); }
  void SetData(std::unique_ptr<TObject> aData) { mData = std::move(aData); }

  // Ends the session after the current request; the reply deletes the cookie.
  // aWhy is what the metrics count it as.
  void Terminate(TSessionEnd aWhy = TSessionEnd::Logout)
  {
    mTerminated = true;
    mEndReason = aWhy;
  }
  bool Terminated() const { return mTerminated; }
  TSessionEnd EndReason() const { return mEndReason; }

  // Page objects, at most one per class; owned by the session.
  const std::vector<std::unique_ptr<TComponent>>& Forms() const;
  TComponent* AddForm(std::unique_ptr<TComponent> aForm);
  TComponent* ActiveForm() const { return mPages ? mPages->active : nullptr; }
  void SetActiveForm(TComponent* aForm);

  // The browser window's size as the start page reported it; 0 if unknown.
  int BrowserWidth() const { return mPages ? mPages->browserWidth : 0; }
  int BrowserHeight() const { return mPages ? mPages->browserHeight : 0; }
  void SetBrowserSize(int aWidth, int aHeight);

  // Whether the browser has not yet sent a second request; such a session
  // may be ended to make room for a newcomer. Written by the session quota
  // under its mutex, always while the session's lock is held (Insert,
  // Established, Remove) or before anyone else can reach the session; so
  // the holder of the session's lock may read it without the quota's mutex.
  bool Fresh() const { return mFresh; }
  // Whether the quota's lists of fresh sessions still link the session. It
  // must not be destroyed while they do (the destructor asserts it).
  bool Linked() const { return mFresh || mFreshPrev || mFreshNext || mAddressPrev || mAddressNext; }

  // Idle deadline. A new session gets the short first timeout; its second
  // request switches it to the regular timeout for good.
  TMillis Deadline() const { return mDeadline.load(std::memory_order_relaxed); }
  void Touch(TMillis aNow, TMillis aTimeout);

  TSessionLock& Lock() { return mLock; }
  // Set by whoever destroys the session, under its lock: a request that found
  // the session just before must treat it as gone.
  // May be read without the lock (the writer, before writing a snapshot it
  // took under the lock): once set it stays set.
  bool Dead() const { return mDead.load(std::memory_order_acquire); }
  void MarkDead() { mDead.store(true, std::memory_order_release); }

  // Changes a user would notice after a restart, for the session writer.
  // Under the session's lock. MarkChanged is called by every setter of the
  // session's pages and controls (through the page's change observer) and by
  // the session's own changes (a page added, the active page, the browser
  // size, the browser's return). It costs a flag; the first change after a
  // write also queues the session for the writer, unless the session is
  // fresh (one request only: never written) or there is no writer.
  void MarkChanged();
  // Whether anything changed since the last call; clears the flag.
  bool TakeChanged()
  {
    const bool changed = mChanged;
    mChanged = false;
    return changed;
  }
  // The writer's own notes, under the session's lock: whether the session is
  // waiting in the writer's queue, whether the store holds a record of it,
  // and until when (this process's clock) that record lasts.
  bool Queued() const { return mQueued; }
  void SetQueued(bool aQueued) { mQueued = aQueued; }
  bool Stored() const { return mStoredUntil != 0; }
  TMillis StoredUntil() const { return mStoredUntil; }
  void SetStoredUntil(TMillis aUntil) { mStoredUntil = aUntil; }
  TSessionWriter* Writer() const { return mWriter; }

  // The epoch under which this copy owns the session in the store (see
  // TOwnership); 0 until its first write. Set by the writer's thread (a
  // first write) or before the session is shared (a takeover); read by
  // any thread, to tell a notice about an older epoch from one about a
  // newer.
  std::uint64_t Epoch() const { return mEpoch.load(std::memory_order_acquire); }
  void SetEpoch(std::uint64_t aEpoch) { mEpoch.store(aEpoch, std::memory_order_release); }
  // Being handed over to another process: requests wait until it is gone
  // (TSessionLock::ParkUntilWakeAll). Set and cleared by the writer.
  bool Leaving() const { return mLeaving.load(std::memory_order_acquire); }
  void SetLeaving(bool aLeaving) { mLeaving.store(aLeaving, std::memory_order_release); }
  // Requests woken by the takeover that brought the session here and not
  // served yet: the writer hands it on only once they have been (or after
  // a while), so that a session asked for from two sides at once still
  // serves the requests it came for. Any thread.
  void Pin(unsigned aRequests)
  {
    mPinned.store(static_cast<std::uint8_t>(std::min(aRequests, 255u)), std::memory_order_release);
  }
  void Unpin()
  {
    std::uint8_t pinned = mPinned.load(std::memory_order_relaxed);
    while (pinned > 0 && !mPinned.compare_exchange_weak(pinned, pinned - 1, std::memory_order_acq_rel))
    {
    }
  }
  bool Pinned() const { return mPinned.load(std::memory_order_acquire) > 0; }

  // Frees Data first, then the page objects. Safe to call twice. Called
  // under the lock, or without it once the session is dead.
  void Destroy();

private:
  // What a browser that has been shown pages has. Made on first use: most
  // new sessions (robots, one-off requests) never get this far.
  struct TPages
  {
    std::vector<std::unique_ptr<TComponent>> forms;
    TComponent* active = nullptr;
    int browserWidth = 0;
    int browserHeight = 0;
  };
  TPages& Pages();
  // Queues a changed session for the writer unless it is queued already,
  // fresh or dead.
  void QueueIfChanged();

  const TSessionKey mKey;
  const TSessionServices& mServices;
  const TIpAddress mAddress;
  TSessionWriter* const mWriter;
  // Links of the session quota's lists of fresh sessions; guarded by the
  // quota's mutex, as mFresh below is.
  friend class TSessionQuota;
  TIWApplication* mFreshPrev = nullptr;
  TIWApplication* mFreshNext = nullptr;
  TIWApplication* mAddressPrev = nullptr;
  TIWApplication* mAddressNext = nullptr;
  std::atomic<TMillis> mDeadline;
  TSessionLock mLock;
  // Guarded by the quota's mutex, and written only under mLock too (see
  // Fresh()). Beside the lock's four bytes, where it takes no room of its own.
  bool mFresh = false;
  // Guarded by mLock (Data and the pages: see the class comment):
  bool mTerminated = false;
  TSessionEnd mEndReason = TSessionEnd::Logout;
  std::atomic<bool> mDead{false};
  std::atomic<bool> mLeaving{false};
  std::atomic<std::uint8_t> mPinned{0};
  bool mChanged = false;
  bool mQueued = false;
  TMillis mStoredUntil = 0; // 0: the store holds no record of the session
  std::atomic<std::uint64_t> mEpoch{0};
  std::unique_ptr<TObject> mData;
  std::unique_ptr<TPages> mPages;
};

// Makes a session the calling thread's current one for its lifetime and
// restores the previous one afterwards.
class TCurrentSessionGuard
{
public:
  explicit TCurrentSessionGuard(TIWApplication* aSession);
  ~TCurrentSessionGuard();
  TCurrentSessionGuard(const TCurrentSessionGuard&) = delete;
  TCurrentSessionGuard& operator=(const TCurrentSessionGuard&) = delete;

private:
  TIWApplication* mPrevious;
};
