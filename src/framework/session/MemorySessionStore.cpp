/*
 * Runs the session store's rules against a map in process memory that several store objects share
 * through one backend. Each store call locks the backend's mutex, fails if the backend is set
 * unreachable, and reads the unexpired entry. It then applies the shared rule function
 * (TakeOverEntry, WriteEntry and so on) and saves the entry only when the result is Taken or
 * Written. It also publishes any notice that function produced. A published notice is queued on
 * every attached store object, and each one's own thread, started by Watch, hands its queue to its
 * watcher in order.
 */
#include "session/MemorySessionStore.h"

#include <algorithm>

// The secret is fixed here, so LoseContents leaves it as it was.
TMemorySessionStore::TBackend::TBackend(std::function<std::int64_t()> aNow)
    : mNow(std::move(aNow)), mSecret(NewStoreSecret())
{
}

void TMemorySessionStore::TBackend::SetReachable(bool aReachable)
{
  std::lock_guard lock(mMutex);
  mReachable = aReachable;
}

void TMemorySessionStore::TBackend::LoseContents()
{
  std::lock_guard lock(mMutex);
  mEntries.clear();
  mCheckIns.clear();
  // Read compares this time with its clock through IsRecovering, so a missing session reads
  // Recovering for a while after the loss.
  mLostAt = mNow();
  // Each store object compares this count with its own mLossesSeen at its next Check, so it
  // reports every loss exactly once.
  ++mLosses;
}

void TMemorySessionStore::TBackend::HoldNotices(bool aHold)
{
  std::lock_guard lock(mMutex);
  mHolding = aHold;
}

void TMemorySessionStore::TBackend::DeliverHeldNotices()
{
  std::lock_guard lock(mMutex);
  // Held notices go, in the order they were held, to the store objects attached now, not to those
  // attached when the notices were made.
  for (const TStoreNotice& notice : mHeld)
    for (TMemorySessionStore* store : mStores)
      store->Post({notice, {}});
  mHeld.clear();
}

void TMemorySessionStore::TBackend::WaitUntilTold()
{
  // The stores are copied under the mutex and waited on without it, so a watcher call that takes
  // the backend's mutex can still finish.
  std::vector<TMemorySessionStore*> stores;
  {
    std::lock_guard lock(mMutex);
    stores = mStores;
  }
  for (TMemorySessionStore* store : stores)
    store->WaitUntilIdle();
}

std::size_t TMemorySessionStore::TBackend::WritesTried() const
{
  std::lock_guard lock(mMutex);
  return mWritesTried;
}

std::optional<TStoredSession> TMemorySessionStore::TBackend::LiveEntry(std::string_view aKey, std::int64_t aNow) const
{
  const auto found = mEntries.find(aKey);
  // An entry counts as expired at its exact expiry time: expiresAt 1000 at now 1000 yields
  // nullopt. Ended entries are still returned.
  if (found == mEntries.end() || found->second.expiresAt <= aNow)
    return std::nullopt;
  return found->second;
}

void TMemorySessionStore::TBackend::Publish(const TStoreNotice& aNotice)
{
  if (mHolding)
  {
    mHeld.push_back(aNotice);
    return;
  }
  for (TMemorySessionStore* store : mStores)
    store->Post({aNotice, {}});
}

TMemorySessionStore::TMemorySessionStore(std::shared_ptr<TBackend> aBackend, TStoreInstance aInstance)
    : mBackend(std::move(aBackend)), mInstance(std::move(aInstance))
{
  std::lock_guard lock(mBackend->mMutex);
  // A new store object starts from the current loss count, so earlier losses are never reported to
  // it.
  mLossesSeen = mBackend->mLosses;
  mBackend->mStores.push_back(this);
}

TMemorySessionStore::~TMemorySessionStore()
{
  // The deliverer is stopped and joined before the object leaves mStores; meanwhile Post drops
  // anything published, since the watcher is null.
  Watch(nullptr);
  std::lock_guard lock(mBackend->mMutex);
  std::erase(mBackend->mStores, this);
}

void TMemorySessionStore::ThrowIfUnreachable()
{
  if (!mBackend->mReachable)
  {
    // Check clears this flag and then tells the watcher WriteAllAgain.
    mFailed = true;
    throw TSessionStoreError("memory: cannot be reached");
  }
}

std::string TMemorySessionStore::KeyOf(std::string_view aIdentifier)
{
  return SessionStoreKey(aIdentifier);
}

std::vector<std::string> TMemorySessionStore::Secrets()
{
  return {mBackend->mSecret};
}

TLookUp TMemorySessionStore::Read(std::string_view aKey, std::chrono::milliseconds)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  const std::int64_t now = backend.mNow();
  const std::optional<TStoredSession> entry = backend.LiveEntry(aKey, now);
  TOwnerState ownerState = TOwnerState::Absent;
  // Without a check-in for the entry's claim, the owner stays Absent.
  if (entry)
    if (const auto checkIn = backend.mCheckIns.find(entry->claim); checkIn != backend.mCheckIns.end())
      ownerState = OwnerStateAt(checkIn->second.beat, checkIn->second.gone, now);
  return LookUpEntry(entry, ownerState, IsRecovering(backend.mLostAt, now));
}

TSessionStore::TTaken TMemorySessionStore::TakeOver(std::string_view aKey, std::uint64_t aGeneration,
                                                    const TStoreInstance& aTaker, std::chrono::milliseconds)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  std::optional<TStoredSession> entry = backend.LiveEntry(aKey, backend.mNow());
  std::optional<TStoreNotice> notice;
  const TTaken taken = TakeOverEntry(aKey, entry, aGeneration, aTaker, notice);
  // TakeOverEntry edits the entry in place, and only a Taken result is saved. A notice is
  // published whatever the result.
  if (taken.result == TTaken::TResult::Taken)
    backend.mEntries.insert_or_assign(std::string(aKey), *entry);
  if (notice)
    backend.Publish(*notice);
  return taken;
}

void TMemorySessionStore::Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
                              std::chrono::milliseconds)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  backend.Publish(AskNotice(aKey, backend.LiveEntry(aKey, backend.mNow()), aOwnerClaim, aTaker));
}

TSessionStore::TWritten TMemorySessionStore::Write(std::string_view aKey, std::string_view aRecord,
                                                   std::int64_t aExpiresAt, const TOwnership& aOwnership)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  // The count rises before the rules run, so refused writes count too.
  ++backend.mWritesTried;
  std::optional<TStoredSession> entry = backend.LiveEntry(aKey, backend.mNow());
  std::optional<TStoreNotice> notice;
  const TWritten written = WriteEntry(aKey, entry, aRecord, aExpiresAt, aOwnership, notice);
  if (written.result == TWritten::TResult::Written)
    backend.mEntries.insert_or_assign(std::string(aKey), *entry);
  if (notice)
    backend.Publish(*notice);
  return written;
}

TSessionStore::TWritten TMemorySessionStore::HandOver(std::string_view aKey, std::string_view aRecord,
                                                      std::int64_t aExpiresAt, const TOwnership& aOwnership,
                                                      const TStoreInstance& aTaker)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  ++backend.mWritesTried;
  std::optional<TStoredSession> entry = backend.LiveEntry(aKey, backend.mNow());
  std::optional<TStoreNotice> notice;
  const TWritten written = HandOverEntry(aKey, entry, aRecord, aExpiresAt, aOwnership, aTaker, notice);
  if (written.result == TWritten::TResult::Written)
    backend.mEntries.insert_or_assign(std::string(aKey), *entry);
  if (notice)
    backend.Publish(*notice);
  return written;
}

TSessionStore::TWritten TMemorySessionStore::End(std::string_view aKey, const TOwnership& aOwnership,
                                                 std::int64_t aMarkerUntil, bool aWhoever)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  ++backend.mWritesTried;
  std::optional<TStoredSession> entry = backend.LiveEntry(aKey, backend.mNow());
  std::optional<TStoreNotice> notice;
  const TWritten written = EndEntry(aKey, entry, aOwnership, aMarkerUntil, aWhoever, notice);
  if (written.result == TWritten::TResult::Written)
    backend.mEntries.insert_or_assign(std::string(aKey), *entry);
  if (notice)
    backend.Publish(*notice);
  return written;
}

void TMemorySessionStore::Decline(std::string_view aKey, const TStoreInstance& aTaker)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  // The decline is made in this store object's own claim.
  backend.Publish(DeclineNotice(aKey, backend.LiveEntry(aKey, backend.mNow()), mInstance.claim, aTaker));
}

void TMemorySessionStore::Check()
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  // A fresh beat resets gone to false, so an instance that called Leave and then checks in again
  // reads as alive.
  backend.mCheckIns[mInstance.claim] = {backend.mNow(), false};
  // A loss takes precedence and also clears mFailed, so one WriteAllAgain covers both cases.
  if (mLossesSeen != backend.mLosses)
  {
    mLossesSeen = backend.mLosses;
    mFailed = false;
    Post({std::nullopt, "it lost its contents"});
  }
  else if (mFailed)
  {
    // Nothing was lost, but notices may have been missed while it failed.
    mFailed = false;
    Post({std::nullopt, {}});
  }
}

void TMemorySessionStore::Leave()
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  backend.mCheckIns[mInstance.claim] = {backend.mNow(), true};
}

void TMemorySessionStore::DeleteExpired(std::int64_t aNow)
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  // Check-ins go once their beat is GoneLifetime old, e.g. a beat at 1000 is removed when aNow
  // reaches 1000 plus GoneLifetime.
  std::erase_if(backend.mEntries, [&](const auto& aEntry) { return aEntry.second.expiresAt <= aNow; });
  std::erase_if(backend.mCheckIns,
                [&](const auto& aCheckIn) { return aNow - aCheckIn.second.beat >= GoneLifetime.count(); });
}

std::size_t TMemorySessionStore::Count()
{
  TBackend& backend = *mBackend;
  std::lock_guard lock(backend.mMutex);
  ThrowIfUnreachable();
  const std::int64_t now = backend.mNow();
  // Ended markers and expired entries that are not yet deleted are left out of the count.
  const auto live = [&](const auto& aEntry) { return !aEntry.second.ended && aEntry.second.expiresAt > now; };
  return static_cast<std::size_t>(std::count_if(backend.mEntries.begin(), backend.mEntries.end(), live));
}

void TMemorySessionStore::Post(TQueued aQueued)
{
  {
    std::lock_guard lock(mQueueMutex);
    // Without a watcher, or while Watch is replacing it, the item is dropped rather than queued.
    if (!mWatcher || mStopping)
      return;
    mQueue.push_back(std::move(aQueued));
  }
  mWake.notify_one();
}

void TMemorySessionStore::Watch(TStoreWatcher* aWatcher)
{
  {
    std::lock_guard lock(mQueueMutex);
    // Stopping wakes both the deliverer and any WaitUntilIdle caller, so the join below cannot
    // wait forever.
    mStopping = true;
  }
  mWake.notify_all();
  mIdle.notify_all();
  if (mDeliverer.joinable())
    mDeliverer.join();
  std::lock_guard lock(mQueueMutex);
  // Items still queued for the old watcher are discarded, not passed to the new one.
  mQueue.clear();
  mTelling = false;
  mWatcher = aWatcher;
  mStopping = false;
  mIdle.notify_all();
  if (aWatcher)
    mDeliverer = std::thread([this] { Deliver(); });
}

void TMemorySessionStore::Deliver()
{
  for (;;)
  {
    TQueued queued;
    TStoreWatcher* watcher = nullptr;
    {
      std::unique_lock lock(mQueueMutex);
      mTelling = false;
      // mTelling is cleared first, so WaitUntilIdle sees that the queue is empty and nothing is
      // being told.
      if (mQueue.empty())
        mIdle.notify_all();
      mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
      if (mStopping)
        return;
      queued = std::move(mQueue.front());
      mQueue.pop_front();
      // mWatcher only changes after Watch has joined this thread, so the pointer stays valid for
      // the call outside the lock.
      watcher = mWatcher;
      mTelling = true;
    }
    if (queued.notice)
      queued.notice->DeliverTo(*watcher);
    else
      watcher->WriteAllAgain(queued.why);
  }
}

void TMemorySessionStore::WaitUntilIdle()
{
  std::unique_lock lock(mQueueMutex);
  // The wait also ends when there is no watcher or a stop has begun, so a store object without a
  // watcher never blocks here.
  mIdle.wait(lock, [this] { return mStopping || !mWatcher || (mQueue.empty() && !mTelling); });
}
