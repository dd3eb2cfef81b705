#include "session/SessionDirectory.h"

#include "core/ErrorLog.h"
#include "http/HttpRequest.h"
#include "http/RequestTarget.h"
#include "session/Application.h"
#include "session/SessionTable.h"
#include "session/SessionWriter.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>

namespace net = boost::asio;

namespace
{
using TSteady = std::chrono::steady_clock;

std::chrono::milliseconds Left(TSteady::time_point aDeadline)
{
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - TSteady::now()));
}

std::string CurrentReason()
{
  try
  {
    throw;
  }
  catch (const std::exception& e)
  {
    return e.what();
  }
  catch (...)
  {
    return "unknown exception";
  }
}

// How often the site's secrets are asked of the store (they change only
// when an instance that could not reach it at its start shares its own).
constexpr TMillis SecretsRefresh = 250;
} // namespace

class TSessionDirectory::TThreads
{
public:
  explicit TThreads(unsigned aCount) : pool(std::max(1u, aCount)) {}
  net::thread_pool pool;
};

// A takeover under way: one per session, followed by every request of the
// session that needs it. Its steps run on its strand; its outcome and
// followers are guarded by its mutex.
struct TSessionDirectory::TFlight : TParkedOn
{
  explicit TFlight(net::thread_pool& aPool) : strand(net::make_strand(aPool)), timer(strand) {}

  net::strand<net::thread_pool::executor_type> strand;
  net::steady_timer timer;
  TSessionKey key{};
  std::string id;
  std::string storeKey;
  TIpAddress address;
  // A copy held here under another route's cookie: served if the store
  // still names this process its owner under the copy's epoch.
  std::shared_ptr<TIWApplication> held;
  TSteady::time_point deadline;
  // The look-up window it was counted in, when it counts against its address.
  std::optional<TMillis> lookUpWindow;
  // Others that asked for the session while this flight ran (guarded by the
  // directory's mFlightsLock): answered once it is over.
  std::vector<TStoreInstance> askedMeanwhile;

  // The strand's.
  TSteady::time_point missingSince{};
  bool asked = false;
  TSteady::time_point askedAt{};
  TSteady::time_point silentSince{};
  int changes = 0;
  bool poked = false;
  bool waiting = false;
  // The owner that said it does not hold the session, and the epoch its
  // entry had then: a word about that ownership only.
  std::uint64_t declinedBy = 0;
  std::uint64_t declinedEpoch = 0;

  std::mutex mutex;
  bool done = false;                         // guarded by mutex
  TOutcome outcome = TOutcome::Unavailable;  // guarded by mutex
  std::vector<TWaiter> followers;            // guarded by mutex
};

// A request waiting for a session another request holds, or that is being
// handed to another process.
struct TSessionDirectory::TLockWait : TParkedOn
{
  std::shared_ptr<TIWApplication> session;
  TSteady::time_point deadline;
  bool leaving = false;
};

TSessionDirectory::TSessionDirectory(TSessionTable& aTable, TSessionWriter* aWriter, TSettings aSettings,
                                     TNewSession aNewSession, TRestore aRestore, TErrorLog* aErrors)
    : mTable(aTable), mWriter(aWriter), mStore(aWriter ? &aWriter->Store() : nullptr), mSettings(std::move(aSettings)),
      mNewSession(std::move(aNewSession)), mRestore(std::move(aRestore)), mErrors(aErrors),
      mInstance(aWriter ? aWriter->Instance() : TStoreInstance{})
{
  if (mStore)
    mThreads = std::make_unique<TThreads>(mSettings.storeThreads);
}

TSessionDirectory::~TSessionDirectory()
{
  Stop();
}

void TSessionDirectory::Start()
{
  if (mStore)
    mStore->Watch(this);
}

void TSessionDirectory::Stop()
{
  if (!mStore || mStopped.exchange(true))
    return;
  mStore->Watch(nullptr);
  if (mThreads)
  {
    mThreads->pool.stop();
    mThreads->pool.join();
  }
  // Flights cut short: their followers are told the store cannot answer.
  std::vector<std::shared_ptr<TFlight>> flights;
  {
    std::lock_guard lock(mFlightsLock);
    for (auto& entry : mFlights)
      flights.push_back(entry.second);
    mFlights.clear();
    mFlightsByStoreKey.clear();
  }
  for (const auto& flight : flights)
  {
    std::vector<TWaiter> followers;
    {
      std::lock_guard lock(flight->mutex);
      flight->done = true;
      flight->outcome = TOutcome::Unavailable;
      followers.swap(flight->followers);
    }
    for (const TWaiter& waiter : followers)
      waiter.Wake();
  }
}

TSessionDirectory::TCookie TSessionDirectory::Split(std::string_view aValue) const
{
  TCookie cookie;
  const std::size_t dot = aValue.rfind('.');
  cookie.id = aValue.substr(0, dot);
  if (dot != std::string_view::npos)
    cookie.route = aValue.substr(dot + 1);
  cookie.key = ParseSessionKey(cookie.id);
  return cookie;
}

bool TSessionDirectory::ForeignRoute(const TCookie& aCookie) const
{
  return aCookie.route != mSettings.route;
}

std::shared_ptr<const std::vector<std::string>> TSessionDirectory::Secrets()
{
  std::lock_guard lock(mSecretsLock);
  const TMillis now = mTable.Now();
  if (!mSecrets || (mStore && now - mSecretsAt >= SecretsRefresh))
  {
    mSecretsAt = now;
    std::vector<std::string> secrets = mStore ? mStore->Secrets() : std::vector<std::string>{LocalSecret()};
    if (secrets.empty())
      secrets.push_back(LocalSecret());
    if (!mSecrets || *mSecrets != secrets)
      mSecrets = std::make_shared<const std::vector<std::string>>(std::move(secrets));
  }
  return mSecrets;
}

bool TSessionDirectory::TagHolds(const TSessionKey& aKey)
{
  const auto secrets = Secrets();
  return std::any_of(secrets->begin(), secrets->end(),
                     [&](const std::string& aSecret) { return ::TagHolds(aKey, aSecret); });
}

TSessionKey TSessionDirectory::NewKey()
{
  return NewSessionKey(Secrets()->front());
}

std::string TSessionDirectory::CookieValue(const TIWApplication& aSession) const
{
  std::string value = SessionKeyText(aSession.Key());
  if (!mSettings.route.empty())
  {
    value += '.';
    value += mSettings.route;
  }
  return value;
}

TSessionDirectory::TOpened TSessionDirectory::Open(const THttpRequest& aRequest, TParking& aParking,
                                                   std::optional<TSessionLease>& aLease)
{
  const std::shared_ptr<TParkedOn> on = aParking.Runs() > 0 ? aParking.TakeOn() : nullptr;
  const std::shared_ptr<TFlight> flight = std::dynamic_pointer_cast<TFlight>(on);
  const std::shared_ptr<TLockWait> lockWait = std::dynamic_pointer_cast<TLockWait>(on);
  if (lockWait && aParking.TimedOut() && TSteady::now() >= lockWait->deadline)
    return {TOpened::TKind::Busy};

  // Woken by an unlock: the lock is taken first (as contended, so that
  // its unlock wakes the next waiter, whoever that is), whatever comes of
  // this run.
  std::unique_lock<TSessionLock> carried;
  if (lockWait && aParking.Woken() && !lockWait->leaving)
  {
    const TWaiter waiter = aParking.Park(lockWait, Left(lockWait->deadline));
    if (!lockWait->session->Lock().LockOrPark(waiter, true))
      return {TOpened::TKind::Parked};
    aParking.Unpark();
    carried = std::unique_lock(lockWait->session->Lock(), std::adopt_lock);
  }
  const TSteady::time_point lockDeadline = lockWait ? lockWait->deadline : TSteady::now() + mSettings.lockWait;

  // Of several cookies of our name (one may have been planted for another
  // path or domain), the first that names a session held here is the
  // browser's.
  bool anyCookie = false;
  for (std::size_t index = 0;; ++index)
  {
    const std::string_view value = aRequest.Cookie(mSettings.cookieName, index);
    if (value.empty())
      break;
    anyCookie = true;
    const TCookie cookie = Split(value);
    if (!cookie.key)
      continue;
    if (flight && flight->key == *cookie.key)
      return Follow(flight, aRequest.ClientAddress(), cookie, aParking, aLease);
    std::shared_ptr<TIWApplication> session = mTable.FindKey(*cookie.key);
    // A copy lost to another process, not freed yet, holds nothing.
    if (!session || session->Dead())
      continue;
    if (ForeignRoute(cookie))
    {
      // Without a store another instance's cookie names nothing here; with
      // one, this copy is served once the store says it is still the newest.
      if (!mStore)
        continue;
      if (carried.owns_lock())
        carried.unlock();
      return Fly(cookie, aRequest.ClientAddress(), std::move(session), aParking, aLease);
    }
    std::unique_lock<TSessionLock> lock;
    if (carried.owns_lock() && lockWait->session == session)
      lock = std::move(carried);
    if (carried.owns_lock())
      carried.unlock();
    TOpened opened =
        Hold(std::move(session), cookie, aRequest.ClientAddress(), aParking, aLease, lock.owns_lock(), lockDeadline);
    if (lock.owns_lock())
      (void)lock.release(); // Hold took it over
    return opened;
  }
  if (carried.owns_lock())
    carried.unlock();
  if (!anyCookie)
    return {TOpened::TKind::NoCookie};
  // No session held here: the first cookie whose tag holds may name one the
  // store has. A made-up one costs nothing more.
  if (mStore)
  {
    for (std::size_t index = 0;; ++index)
    {
      const std::string_view value = aRequest.Cookie(mSettings.cookieName, index);
      if (value.empty())
        break;
      const TCookie cookie = Split(value);
      if (cookie.key && TagHolds(*cookie.key))
        return Fly(cookie, aRequest.ClientAddress(), nullptr, aParking, aLease);
    }
  }
  return {TOpened::TKind::Ended};
}

TSessionDirectory::TOpened TSessionDirectory::Hold(std::shared_ptr<TIWApplication> aSession, const TCookie& aCookie,
                                                   const TIpAddress& aAddress, TParking& aParking,
                                                   std::optional<TSessionLease>& aLease, bool aLocked,
                                                   TSteady::time_point aDeadline)
{
  for (bool locked = aLocked;; locked = false)
  {
    std::unique_lock<TSessionLock> lock;
    if (locked || aSession->Lock().try_lock())
    {
      lock = std::unique_lock(aSession->Lock(), std::adopt_lock);
    }
    else
    {
      // Another request of the session has it: this one waits, parked.
      auto wait = std::make_shared<TLockWait>();
      wait->session = aSession;
      wait->deadline = aDeadline;
      const TWaiter waiter = aParking.Park(wait, Left(aDeadline));
      if (!aSession->Lock().LockOrPark(waiter, false))
        return {TOpened::TKind::Parked};
      aParking.Unpark();
      lock = std::unique_lock(aSession->Lock(), std::adopt_lock);
    }
    if (aSession->Leaving())
    {
      // Being handed to another process: this request goes there too, once
      // the handover is done. One the store has not answered stays under
      // way until the store can tell (a new master getting its sessions
      // back): meanwhile the request waits as long as for a takeover, then
      // gets 503 with Retry-After.
      lock.unlock();
      auto wait = std::make_shared<TLockWait>();
      wait->session = aSession;
      wait->deadline = std::min(aDeadline, TSteady::now() + limits::SessionTakeOverBound);
      wait->leaving = true;
      const TWaiter waiter = aParking.Park(wait, Left(wait->deadline));
      if (aSession->Lock().ParkUntilWakeAll(waiter, [&] { return aSession->Leaving(); }))
        return {TOpened::TKind::Parked};
      aParking.Unpark();
      continue; // the handover ended a moment ago
    }
    if (aSession->Dead())
    {
      // Lost to another process since it was found: freed, and looked for
      // through the store.
      Free(aSession, lock);
      if (mStore && TagHolds(*aCookie.key))
        return Fly(aCookie, aAddress, nullptr, aParking, aLease);
      return {TOpened::TKind::Ended};
    }
    aLease.emplace(mTable, std::move(aSession), std::move(lock), false);
    return {TOpened::TKind::Leased};
  }
}

void TSessionDirectory::Free(const std::shared_ptr<TIWApplication>& aSession, std::unique_lock<TSessionLock>& aLock)
{
  // Whoever takes a dead session out of the table, holding its lock, frees
  // it; another may have done so already.
  if (mTable.FindKey(aSession->Key()) != aSession)
  {
    aLock.unlock();
    return;
  }
  mTable.Remove(*aSession, TSessionEnd::Moved);
  aLock.unlock();
  DestroySession(*aSession);
}

TSessionDirectory::TOpened TSessionDirectory::Fly(const TCookie& aCookie, const TIpAddress& aAddress,
                                                  std::shared_ptr<TIWApplication> aHeld, TParking& aParking,
                                                  std::optional<TSessionLease>& aLease)
{
  if (!mStore)
    return {TOpened::TKind::Ended};
  std::shared_ptr<TFlight> flight;
  {
    std::lock_guard lock(mFlightsLock);
    const auto it = mFlights.find(*aCookie.key);
    if (it != mFlights.end())
      flight = it->second;
  }
  // A new look-up counts against its address until it finds its session.
  std::optional<TMillis> reserved;
  if (!flight && !aHeld)
  {
    reserved = ReserveLookUp(aAddress);
    if (!reserved)
    {
      mLookupsRefused.fetch_add(1, std::memory_order_relaxed);
      return {TOpened::TKind::Unavailable};
    }
  }
  if (!flight)
  {
    std::string storeKey;
    try
    {
      storeKey = mStore->KeyOf(aCookie.id);
    }
    catch (const TSessionStoreError& e)
    {
      // Never reached yet: it cannot say where the session is. What this
      // process holds, it serves.
      if (reserved)
        RefundLookUp(aAddress, *reserved);
      mWriter->StoreFailed("session look-up", e.what(), true);
      if (!aHeld)
        return {TOpened::TKind::Unavailable};
      TOpened opened = Hold(std::move(aHeld), aCookie, aAddress, aParking, aLease, false,
                            TSteady::now() + mSettings.lockWait);
      opened.renewCookie = opened.kind == TOpened::TKind::Leased;
      return opened;
    }
    auto made = std::make_shared<TFlight>(mThreads->pool);
    made->key = *aCookie.key;
    made->id = std::string(aCookie.id);
    made->storeKey = std::move(storeKey);
    made->address = aAddress;
    made->held = std::move(aHeld);
    made->lookUpWindow = reserved;
    made->deadline = TSteady::now() + mSettings.takeOverBound;
    {
      std::lock_guard lock(mFlightsLock);
      const auto [it, first] = mFlights.try_emplace(made->key, made);
      flight = it->second;
      if (first)
        mFlightsByStoreKey.insert_or_assign(made->storeKey, made);
    }
    if (flight == made)
      net::post(flight->strand, [this, flight] { Step(flight); });
    else if (reserved)
      RefundLookUp(aAddress, *reserved); // another request started the same flight meanwhile
  }
  const TWaiter waiter = aParking.Park(flight, Left(flight->deadline) + std::chrono::milliseconds(100));
  {
    std::lock_guard lock(flight->mutex);
    if (!flight->done)
    {
      flight->followers.push_back(waiter);
      return {TOpened::TKind::Parked};
    }
  }
  aParking.Unpark();
  return Follow(flight, aAddress, aCookie, aParking, aLease);
}

TSessionDirectory::TOpened TSessionDirectory::Follow(const std::shared_ptr<TFlight>& aFlight,
                                                     const TIpAddress& aAddress, const TCookie& aCookie,
                                                     TParking& aParking, std::optional<TSessionLease>& aLease)
{
  TOutcome outcome = TOutcome::Unavailable;
  {
    std::lock_guard lock(aFlight->mutex);
    if (!aFlight->done)
      return {TOpened::TKind::Unavailable}; // the request's bound passed first
    outcome = aFlight->outcome;
  }
  switch (outcome)
  {
  case TOutcome::Taken:
  case TOutcome::ServeHeld:
  {
    std::shared_ptr<TIWApplication> session = mTable.FindKey(aFlight->key);
    if (!session)
    {
      // Lost again before this request reached it: once more, then 503.
      if (aParking.Runs() < 4)
        return Fly(aCookie, aAddress, nullptr, aParking, aLease);
      return {TOpened::TKind::Unavailable};
    }
    // Served, or waiting for its lock like any request of the session: it
    // no longer holds the session here (see TIWApplication::Pin).
    const std::shared_ptr<TIWApplication> pinned = session;
    TOpened opened = Hold(std::move(session), aCookie, aAddress, aParking, aLease, false,
                          TSteady::now() + mSettings.lockWait);
    pinned->Unpin();
    opened.renewCookie = opened.kind == TOpened::TKind::Leased && ForeignRoute(aCookie);
    return opened;
  }
  case TOutcome::Ended:
    return {TOpened::TKind::Ended};
  case TOutcome::Limit:
    return {TOpened::TKind::Limit};
  case TOutcome::Unavailable:
    break;
  }
  return {TOpened::TKind::Unavailable};
}

void TSessionDirectory::Finish(const std::shared_ptr<TFlight>& aFlight, TOutcome aOutcome)
{
  if (aOutcome == TOutcome::Unavailable)
    mTakeOverFailures.fetch_add(1, std::memory_order_relaxed);
  std::vector<TStoreInstance> askedMeanwhile;
  {
    std::lock_guard lock(mFlightsLock);
    if (const auto it = mFlights.find(aFlight->key); it != mFlights.end() && it->second == aFlight)
      mFlights.erase(it);
    if (const auto it = mFlightsByStoreKey.find(aFlight->storeKey);
        it != mFlightsByStoreKey.end() && it->second.lock() == aFlight)
      mFlightsByStoreKey.erase(it);
    askedMeanwhile.swap(aFlight->askedMeanwhile);
  }
  // Asked for while the flight ran: the writer hands it over if it is here
  // now (a copy taken over, or one held before that stays), or declines.
  for (const TStoreInstance& taker : askedMeanwhile)
  {
    try
    {
      mWriter->HandOver(aFlight->key, taker);
    }
    catch (...)
    {
      // Out of memory: the taker asks again.
    }
  }
  // A look-up that found its session counts for nothing.
  if (aFlight->lookUpWindow && (aOutcome == TOutcome::Taken || aOutcome == TOutcome::ServeHeld))
    RefundLookUp(aFlight->address, *aFlight->lookUpWindow);
  std::vector<TWaiter> followers;
  {
    std::lock_guard lock(aFlight->mutex);
    aFlight->done = true;
    aFlight->outcome = aOutcome;
    followers.swap(aFlight->followers);
    if (aOutcome == TOutcome::Taken || aOutcome == TOutcome::ServeHeld)
      if (const std::shared_ptr<TIWApplication> session = mTable.FindKey(aFlight->key))
        session->Pin(static_cast<unsigned>(followers.size()));
  }
  for (const TWaiter& waiter : followers)
    waiter.Wake();
}

void TSessionDirectory::WaitThenStep(const std::shared_ptr<TFlight>& aFlight, std::chrono::milliseconds aWait)
{
  if (aFlight->poked)
  {
    // A notice came while the last step ran: it is looked at now.
    aFlight->poked = false;
    net::post(aFlight->strand, [this, aFlight] { Step(aFlight); });
    return;
  }
  aFlight->waiting = true;
  aFlight->timer.expires_after(std::min(aWait, Left(aFlight->deadline)));
  aFlight->timer.async_wait(net::bind_executor(aFlight->strand, [this, aFlight](const boost::system::error_code&) {
    aFlight->waiting = false;
    aFlight->poked = false;
    Step(aFlight);
  }));
}

void TSessionDirectory::Poke(std::string_view aStoreKey, std::uint64_t aDeclinedBy, std::uint64_t aEpoch)
{
  std::shared_ptr<TFlight> flight;
  {
    std::lock_guard lock(mFlightsLock);
    const auto it = mFlightsByStoreKey.find(std::string(aStoreKey));
    if (it != mFlightsByStoreKey.end())
      flight = it->second.lock();
  }
  if (!flight)
    return;
  net::post(flight->strand, [flight, aDeclinedBy, aEpoch] {
    if (aDeclinedBy != 0)
    {
      flight->declinedBy = aDeclinedBy;
      flight->declinedEpoch = aEpoch;
    }
    flight->poked = true;
    if (flight->waiting)
      flight->timer.cancel();
  });
}

void TSessionDirectory::Step(const std::shared_ptr<TFlight>& aFlight)
{
  {
    std::lock_guard lock(aFlight->mutex);
    if (aFlight->done)
      return;
  }
  const auto now = TSteady::now();
  const auto callBound = std::max(std::chrono::milliseconds(1), std::min(limits::SessionStoreCallBound,
                                                                          Left(aFlight->deadline)));
  if (now >= aFlight->deadline)
    return Finish(aFlight, aFlight->held ? TOutcome::ServeHeld : TOutcome::Unavailable);
  TLookUp look;
  try
  {
    look = mStore->Read(aFlight->storeKey, callBound);
    mWriter->StoreWorked(true);
  }
  catch (...)
  {
    // The store cannot answer: what this process holds, it serves; any
    // other session may well be there, so it is not declared ended.
    mWriter->StoreFailed("session look-up", CurrentReason(), true);
    return Finish(aFlight, aFlight->held ? TOutcome::ServeHeld : TOutcome::Unavailable);
  }
  switch (look.kind)
  {
  case TLookUp::TKind::Ended:
    if (aFlight->held)
      mWriter->DropLost(aFlight->held);
    return Finish(aFlight, TOutcome::Ended);
  case TLookUp::TKind::Recovering:
    // Its owner is writing it back, or has it still: this one's copy too.
    return Finish(aFlight, aFlight->held ? TOutcome::ServeHeld : TOutcome::Unavailable);
  case TLookUp::TKind::Missing:
    if (aFlight->held)
      return Finish(aFlight, TOutcome::ServeHeld); // written again at the writer's next round
    // Its owner may hold it unwritten (its first write has not come yet, or
    // could not be made while the store was away), or its record may have
    // been evicted: whoever holds it is asked, and again, for a while.
    if (aFlight->missingSince == TSteady::time_point{})
      aFlight->missingSince = now;
    else if (now - aFlight->missingSince >= limits::MissingSessionAskWait)
      return Finish(aFlight, TOutcome::Ended);
    if (!aFlight->asked || now - aFlight->askedAt >= limits::TakeOverAskAgain)
    {
      try
      {
        mStore->Ask(aFlight->storeKey, 0, mInstance, callBound);
      }
      catch (...)
      {
        mWriter->StoreFailed("session look-up", CurrentReason(), true);
        return Finish(aFlight, TOutcome::Unavailable);
      }
      aFlight->asked = true;
      aFlight->askedAt = now;
    }
    return WaitThenStep(aFlight, limits::TakeOverAskAgain);
  case TLookUp::TKind::Found:
    break;
  }
  const TStoredSession& stored = look.session;
  if (stored.claim == mInstance.claim && mWriter->Ending(aFlight->key))
  {
    // Ended here a moment ago; its end is on its way to the store.
    if (aFlight->held)
      mWriter->DropLost(aFlight->held);
    return Finish(aFlight, TOutcome::Ended);
  }
  if (!aFlight->held)
  {
    // A copy may have come since the request looked (an earlier flight's,
    // finished meanwhile): it is the one to confirm, not to replace.
    if (std::shared_ptr<TIWApplication> live = mTable.FindKey(aFlight->key); live && !live->Dead())
      aFlight->held = std::move(live);
  }
  if (stored.claim == mInstance.claim)
  {
    // This process's, held here under the same epoch: the copy is the newest.
    if (aFlight->held && !aFlight->held->Dead() && aFlight->held->Epoch() == stored.epoch)
      return Finish(aFlight, TOutcome::ServeHeld);
    if (aFlight->held)
      mWriter->DropLost(aFlight->held);
    aFlight->held.reset();
    // Handed over to this process (asked for by this flight, or by an
    // earlier one), with no copy here: it is made this process's under an
    // epoch of its own by a compare-and-set, like any takeover. Adopted as
    // it stands, it could be had by another process meanwhile (this one may
    // have said, holding no copy, that it does not hold it).
    return TakeOver(aFlight, stored);
  }
  if (aFlight->held)
  {
    // Another process owns it: the copy held here is stale.
    mWriter->DropLost(aFlight->held);
    aFlight->held.reset();
  }
  // An owner that said it does not hold the session, while the entry is the
  // one it said it of, has nothing newer: it is taken over. (A word that
  // comes late, about an earlier ownership, says nothing of this one.)
  bool take = aFlight->declinedBy == stored.claim && aFlight->declinedEpoch == stored.epoch;
  switch (look.ownerState)
  {
  case TOwnerState::Gone:
    take = true;
    break;
  case TOwnerState::Alive:
    aFlight->silentSince = {};
    break;
  case TOwnerState::Absent:
    if (aFlight->silentSince == TSteady::time_point{})
      aFlight->silentSince = now;
    take = take || now - aFlight->silentSince >= limits::TakeOverSilence;
    break;
  }
  if (take)
    return TakeOver(aFlight, stored);
  // Its owner is (or may be) there: it hands over its latest state.
  if (!aFlight->asked || now - aFlight->askedAt >= limits::TakeOverAskAgain)
  {
    try
    {
      mStore->Ask(aFlight->storeKey, stored.claim, mInstance, callBound);
    }
    catch (...)
    {
      mWriter->StoreFailed("session look-up", CurrentReason(), true);
      return Finish(aFlight, TOutcome::Unavailable);
    }
    aFlight->asked = true;
    aFlight->askedAt = now;
  }
  WaitThenStep(aFlight, limits::TakeOverAskAgain);
}

void TSessionDirectory::TakeOver(const std::shared_ptr<TFlight>& aFlight, const TStoredSession& aStored)
{
  TSessionStore::TTaken taken;
  try
  {
    taken = mStore->TakeOver(aFlight->storeKey, aStored.generation, mInstance,
                             std::max(std::chrono::milliseconds(1),
                                      std::min(limits::SessionStoreCallBound, Left(aFlight->deadline))));
  }
  catch (...)
  {
    mWriter->StoreFailed("session takeover", CurrentReason(), true);
    return Finish(aFlight, TOutcome::Unavailable);
  }
  switch (taken.result)
  {
  case TSessionStore::TTaken::TResult::Taken:
    return Restore(aFlight, aStored.record, taken.epoch);
  case TSessionStore::TTaken::TResult::Changed:
    // Its owner wrote meanwhile: read again, a few times.
    if (++aFlight->changes > 5)
      return Finish(aFlight, TOutcome::Unavailable);
    [[fallthrough]];
  case TSessionStore::TTaken::TResult::Missing:
  case TSessionStore::TTaken::TResult::Ended:
    net::post(aFlight->strand, [this, aFlight] { Step(aFlight); });
    return;
  }
}

void TSessionDirectory::Restore(const std::shared_ptr<TFlight>& aFlight, const std::string& aRecord,
                                std::uint64_t aEpoch)
{
  const std::optional<TSessionRecord> record = DecodeSessionRecord(aRecord);
  if (!record)
  {
    Report("session record refused", "the stored record does not decode or has an unknown version");
    mTable.CountEnded(TSessionEnd::RestoreFailed);
    return Finish(aFlight, TOutcome::Ended);
  }
  // Its idle time ran out, perhaps while no process was running.
  const std::int64_t wallNow = SystemNowMillis();
  if (record->expiresAt <= wallNow)
    return Finish(aFlight, TOutcome::Ended);
  // A copy lost to another process and not yet freed is older than the
  // record in hand, which the store now says is this process's: it goes
  // first, so that the new one can take its place.
  if (std::shared_ptr<TIWApplication> old = mTable.FindKey(aFlight->key))
  {
    std::unique_lock oldLock(old->Lock(), std::chrono::milliseconds(100));
    if (!oldLock.owns_lock())
      return Finish(aFlight, TOutcome::Unavailable);
    mWriter->DropLost(old);
    Free(old, oldLock);
  }
  std::shared_ptr<TIWApplication> session;
  try
  {
    session = mTable.CreateWithKey(aFlight->key, aFlight->address);
  }
  catch (...)
  {
    Report("session not taken over", CurrentReason());
    return Finish(aFlight, TOutcome::Unavailable);
  }
  if (!session)
    return Finish(aFlight, TOutcome::Limit);
  // As for a new session: the event runs under the session's lock as the
  // current session, so that the session object exists for the restore.
  std::unique_lock lock(session->Lock());
  bool restored = false;
  try
  {
    TCurrentSessionGuard current(session.get());
    if (mNewSession)
      mNewSession(*session);
    restored = mRestore ? mRestore(*session, *record) : true;
  }
  catch (...)
  {
    Report("new-session event failed", CurrentReason());
    mTable.Discard(*session);
    lock.unlock();
    DestroySession(*session);
    return Finish(aFlight, TOutcome::Unavailable);
  }
  session->SetEpoch(aEpoch);
  session->TakeChanged(); // what the restore set is what the store holds
  session->SetStoredUntil(std::max<TMillis>(1, mTable.Now() + (record->expiresAt - wallNow)));
  std::shared_ptr<TIWApplication> present;
  try
  {
    present = mTable.InsertUnlessPresent(session);
  }
  catch (...)
  {
    Report("taken-over session not stored", CurrentReason());
    lock.unlock();
    DestroySession(*session);
    return Finish(aFlight, TOutcome::Unavailable);
  }
  if (present)
  {
    // Another copy came in first (nothing here should make one while this
    // flight runs); its place is given back, and the request asks again.
    lock.unlock();
    DestroySession(*session);
    return Finish(aFlight, TOutcome::Unavailable);
  }
  if (!restored)
  {
    // A record of another version of the program (a page or property it
    // no longer has): the session does not exist.
    Report("session record refused", "the stored session names a page or property this program does not have");
    mTable.Remove(*session, TSessionEnd::RestoreFailed);
    lock.unlock();
    DestroySession(*session);
    return Finish(aFlight, TOutcome::Ended);
  }
  if (record->returned)
    mTable.Established(*session);
  mWriter->Hold(aFlight->storeKey, aFlight->key);
  lock.unlock();
  mTakeOvers.fetch_add(1, std::memory_order_relaxed);
  Finish(aFlight, TOutcome::Taken);
}

TSessionDirectory::TOpened TSessionDirectory::StartNew(const THttpRequest& aRequest,
                                                       std::optional<TSessionLease>& aLease)
{
  std::shared_ptr<TIWApplication> session = mTable.CreateWithKey(NewKey(), aRequest.ClientAddress());
  if (!session)
    return {TOpened::TKind::Limit};
  // Nobody else can reach the session before Insert; the lock is taken so
  // that the event runs under the same rules as every request. It stays
  // taken while the session goes into the table, so that a newcomer making
  // room cannot end it before this request has used it.
  std::unique_lock lock(session->Lock());
  bool eventRan = false;
  try
  {
    {
      TCurrentSessionGuard current(session.get());
      if (mNewSession)
        mNewSession(*session);
    }
    eventRan = true;
    mTable.Insert(session);
  }
  catch (...)
  {
    if (mErrors)
      mErrors->Report(eventRan ? "new session not stored" : "new-session event failed", RequestLine(aRequest),
                      CurrentReason());
    // The half-made session is dropped: no cookie names it. A failed insert
    // has given back its place itself.
    if (!eventRan)
      mTable.Discard(*session);
    lock.unlock();
    DestroySession(*session);
    return {TOpened::TKind::Failed};
  }
  aLease.emplace(mTable, std::move(session), std::move(lock), true);
  return {TOpened::TKind::Leased};
}

bool TSessionDirectory::Close(std::optional<TSessionLease>& aLease, TParking& aParking)
{
  if (!aLease)
    return false;
  bool wait = false;
  if (aLease->Session().Terminated())
  {
    // A logout: its answer goes out once no process can take the session
    // up again.
    const TWaiter waiter = aParking.Park(std::make_shared<TParkedOn>(), limits::SessionEndBound);
    wait = aLease->EndInStore(waiter);
  }
  else
  {
    aLease->EndRequest();
    if (mWriter && mWriter->AtOnce())
    {
      // Shutdown: what this reply shows is in the store before it goes out,
      // for the instance that takes the session over next.
      const TWaiter waiter = aParking.Park(std::make_shared<TParkedOn>(), limits::SessionEndBound);
      wait = mWriter->WriteBeforeReply(aLease->Session(), waiter);
    }
  }
  if (!wait && aParking.Parked())
    aParking.Unpark();
  aLease.reset();
  return wait;
}

std::optional<TMillis> TSessionDirectory::ReserveLookUp(const TIpAddress& aAddress)
{
  std::lock_guard lock(mMissLock);
  const TMillis now = mTable.Now();
  if (now - mMissWindowStart >= limits::StoreMissWindow.count())
  {
    mMisses.clear();
    mOtherMisses = 0;
    mMissWindowStart = now;
  }
  auto it = mMisses.find(aAddress.Group());
  if (it == mMisses.end() && mMisses.size() < limits::StoreMissAddresses)
    it = mMisses.emplace(aAddress.Group(), 0).first;
  std::size_t& misses = it != mMisses.end() ? it->second : mOtherMisses;
  if (misses >= limits::StoreMissesPerAddress)
    return std::nullopt;
  ++misses;
  return mMissWindowStart;
}

void TSessionDirectory::RefundLookUp(const TIpAddress& aAddress, TMillis aWindow)
{
  std::lock_guard lock(mMissLock);
  if (aWindow != mMissWindowStart)
    return; // counted in a window that is over
  const auto it = mMisses.find(aAddress.Group());
  std::size_t& misses = it != mMisses.end() ? it->second : mOtherMisses;
  if (misses > 0)
    --misses;
}

void TSessionDirectory::Report(std::string_view aWhat, std::string_view aReason) const
{
  if (mErrors)
    mErrors->Report(aWhat, "session directory", aReason);
}

void TSessionDirectory::Asked(std::string_view aKey, std::uint64_t, std::uint64_t aOwnerClaim,
                              std::string_view aTakerOwner, std::uint64_t aTakerClaim)
{
  if (aTakerClaim == mInstance.claim || !mWriter)
    return;
  const TStoreInstance taker{std::string(aTakerOwner), aTakerClaim};
  // Asked of another owner (an ask the taker sent before the session came
  // here, or that came late): the taker asks again, of this one, when it
  // reads who owns it now.
  if (aOwnerClaim != 0 && aOwnerClaim != mInstance.claim)
    return;
  const std::string storeKey(aKey);
  {
    // On its way here: told once it is here (declining now would let the
    // taker take it from under the copy about to be made).
    std::lock_guard lock(mFlightsLock);
    const auto it = mFlightsByStoreKey.find(storeKey);
    if (const std::shared_ptr<TFlight> flight = it != mFlightsByStoreKey.end() ? it->second.lock() : nullptr)
    {
      flight->askedMeanwhile.push_back(taker);
      return;
    }
  }
  if (const std::optional<TSessionKey> held = mWriter->Held(storeKey))
    mWriter->HandOver(*held, taker);
  else if (aOwnerClaim == mInstance.claim)
    mWriter->Decline(storeKey, taker);
}

void TSessionDirectory::Moved(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aToClaim)
{
  Poke(aKey);
  if (aToClaim == mInstance.claim || !mWriter)
    return;
  const std::optional<TSessionKey> held = mWriter->Held(std::string(aKey));
  if (!held)
    return;
  // A notice about an epoch older than the copy's was overtaken (this
  // process took the session back since): it changes nothing.
  if (const std::shared_ptr<TIWApplication> session = mTable.FindKey(*held); session && session->Epoch() < aEpoch)
    mWriter->DropLost(session);
}

void TSessionDirectory::Absent(std::string_view aKey, std::uint64_t aEpoch, std::uint64_t aFromClaim,
                               std::uint64_t aToClaim)
{
  if (aToClaim == mInstance.claim)
    Poke(aKey, aFromClaim, aEpoch);
}

void TSessionDirectory::Ended(std::string_view aKey, std::uint64_t)
{
  // An ended session never comes back (its marker stays as long as any
  // copy could live): every copy is stale, whatever its epoch.
  Poke(aKey);
  if (!mWriter)
    return;
  if (const std::optional<TSessionKey> held = mWriter->Held(std::string(aKey)))
    if (const std::shared_ptr<TIWApplication> session = mTable.FindKey(*held))
      mWriter->DropLost(session);
}

void TSessionDirectory::WriteAllAgain(std::string_view aWhy)
{
  if (mWriter)
    mWriter->WriteAllAgain(aWhy);
}
