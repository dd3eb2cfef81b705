#include "session/StoreRules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace
{
using TTaken = TSessionStore::TTaken;
using TWritten = TSessionStore::TWritten;

// The fencing token: the copy's claim and epoch are the entry's. A copy of
// epoch 0 is one whose first write never answered (a timeout after the
// store had done it): the entry of its own claim is that write. A copy of
// a newer epoch than the entry has ever reached holds it too: the store
// lost the takeover that made that epoch (a Redis master that failed over
// before its replica had it), and the copy is the session's latest state.
bool Holds(const TStoredSession& aEntry, const TOwnership& aOwnership)
{
  return (aEntry.claim == aOwnership.claim && (aEntry.epoch == aOwnership.epoch || aOwnership.epoch == 0)) ||
         aOwnership.epoch > aEntry.epoch;
}

// The entry a write makes where there is none: its generation is its epoch,
// so that the next change of owner gets an epoch newer than the copy's.
TStoredSession MadeEntry(std::string_view aRecord, std::int64_t aExpiresAt, const TOwnership& aOwnership)
{
  TStoredSession made;
  made.record = aRecord;
  made.owner = aOwnership.owner;
  made.claim = aOwnership.claim;
  made.epoch = aOwnership.epoch != 0 ? aOwnership.epoch : 1;
  made.generation = made.epoch;
  made.expiresAt = aExpiresAt;
  return made;
}

TStoreNotice MovedNotice(std::string_view aKey, const TStoredSession& aEntry)
{
  TStoreNotice notice;
  notice.kind = TStoreNotice::TKind::Moved;
  notice.key = aKey;
  notice.epoch = aEntry.epoch;
  notice.toClaim = aEntry.claim;
  return notice;
}
} // namespace

std::string HexText(const unsigned char* aBytes, std::size_t aCount)
{
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text(2 * aCount, '0');
  for (std::size_t i = 0; i < aCount; ++i)
  {
    text[2 * i] = Digits[aBytes[i] >> 4];
    text[2 * i + 1] = Digits[aBytes[i] & 0x0F];
  }
  return text;
}

std::string NewStoreSecret()
{
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw TSessionStoreError("session store: no random bytes for a secret");
  return HexText(bytes.data(), bytes.size());
}

void TStoreNotice::DeliverTo(TStoreWatcher& aWatcher) const
{
  switch (kind)
  {
  case TKind::Asked:
    aWatcher.Asked(key, epoch, fromClaim, toOwner, toClaim);
    break;
  case TKind::Moved:
    aWatcher.Moved(key, epoch, toClaim);
    break;
  case TKind::Absent:
    aWatcher.Absent(key, epoch, fromClaim, toClaim);
    break;
  case TKind::Ended:
    aWatcher.Ended(key, epoch);
    break;
  }
}

TTaken TakeOverEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry, std::uint64_t aGeneration,
                     const TStoreInstance& aTaker, std::optional<TStoreNotice>& aNotice)
{
  if (!aEntry)
    return {TTaken::TResult::Missing, 0};
  if (aEntry->ended)
    return {TTaken::TResult::Ended, 0};
  if (aEntry->generation != aGeneration)
    return {TTaken::TResult::Changed, 0};
  ++aEntry->generation;
  aEntry->owner = aTaker.owner;
  aEntry->claim = aTaker.claim;
  aEntry->epoch = aEntry->generation;
  aNotice = MovedNotice(aKey, *aEntry);
  return {TTaken::TResult::Taken, aEntry->epoch};
}

TWritten WriteEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry, std::string_view aRecord,
                    std::int64_t aExpiresAt, const TOwnership& aOwnership, std::optional<TStoreNotice>& aNotice)
{
  if (!aEntry)
  {
    aEntry = MadeEntry(aRecord, aExpiresAt, aOwnership);
    return {TWritten::TResult::Written, aEntry->epoch};
  }
  if (aEntry->ended)
    return {TWritten::TResult::Ended, 0};
  if (aOwnership.epoch > aEntry->epoch)
  {
    // The copy was taken at a newer epoch than the entry has ever reached:
    // the store lost that takeover (a Redis master that failed over before
    // its replica had it). The copy is the session's latest state, and
    // whoever holds the entry's older epoch is told it moved.
    aEntry->record = aRecord;
    aEntry->expiresAt = aExpiresAt;
    aEntry->owner = aOwnership.owner;
    aEntry->claim = aOwnership.claim;
    aEntry->epoch = aOwnership.epoch;
    aEntry->generation = std::max(aEntry->generation, aOwnership.epoch) + 1;
    aNotice = MovedNotice(aKey, *aEntry);
    return {TWritten::TResult::Written, aEntry->epoch};
  }
  if (!Holds(*aEntry, aOwnership))
    return {TWritten::TResult::Lost, 0};
  aEntry->record = aRecord;
  aEntry->expiresAt = aExpiresAt;
  ++aEntry->generation;
  return {TWritten::TResult::Written, aEntry->epoch};
}

TWritten HandOverEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry, std::string_view aRecord,
                       std::int64_t aExpiresAt, const TOwnership& aOwnership, const TStoreInstance& aTaker,
                       std::optional<TStoreNotice>& aNotice)
{
  if (!aEntry)
    aEntry = MadeEntry(aRecord, aExpiresAt, aOwnership);
  else if (aEntry->ended)
    return {TWritten::TResult::Ended, 0};
  else if (!Holds(*aEntry, aOwnership))
    return {TWritten::TResult::Lost, 0};
  aEntry->record = aRecord;
  aEntry->expiresAt = aExpiresAt;
  aEntry->generation = std::max(aEntry->generation, aOwnership.epoch) + 1;
  aEntry->owner = aTaker.owner;
  aEntry->claim = aTaker.claim;
  aEntry->epoch = aEntry->generation;
  aNotice = MovedNotice(aKey, *aEntry);
  return {TWritten::TResult::Written, aEntry->epoch};
}

TWritten EndEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry, const TOwnership& aOwnership,
                  std::int64_t aMarkerUntil, bool aWhoever, std::optional<TStoreNotice>& aNotice)
{
  std::uint64_t generation = aOwnership.epoch + 1;
  if (aEntry)
  {
    if (aEntry->ended)
      return {TWritten::TResult::Ended, 0};
    if (!aWhoever && !Holds(*aEntry, aOwnership))
      return {TWritten::TResult::Lost, 0};
    generation = std::max(aEntry->generation, aOwnership.epoch) + 1;
  }
  TStoredSession marker;
  marker.ended = true;
  marker.owner = "-";
  marker.epoch = generation;
  marker.generation = generation;
  marker.expiresAt = aMarkerUntil;
  aEntry = std::move(marker);
  TStoreNotice notice;
  notice.kind = TStoreNotice::TKind::Ended;
  notice.key = aKey;
  notice.epoch = generation;
  aNotice = std::move(notice);
  return {TWritten::TResult::Written, generation};
}

TStoreNotice AskNotice(std::string_view aKey, const std::optional<TStoredSession>& aEntry, std::uint64_t aOwnerClaim,
                       const TStoreInstance& aTaker)
{
  TStoreNotice notice;
  notice.kind = TStoreNotice::TKind::Asked;
  notice.key = aKey;
  notice.epoch = aEntry ? aEntry->epoch : 0;
  notice.fromClaim = aOwnerClaim;
  notice.toClaim = aTaker.claim;
  notice.toOwner = aTaker.owner;
  return notice;
}

TStoreNotice DeclineNotice(std::string_view aKey, const std::optional<TStoredSession>& aEntry,
                           std::uint64_t aDeclinerClaim, const TStoreInstance& aTaker)
{
  TStoreNotice notice;
  notice.kind = TStoreNotice::TKind::Absent;
  notice.key = aKey;
  notice.epoch = aEntry ? aEntry->epoch : 0;
  notice.fromClaim = aDeclinerClaim;
  notice.toClaim = aTaker.claim;
  return notice;
}

TLookUp LookUpEntry(const std::optional<TStoredSession>& aEntry, TOwnerState aOwnerState, bool aRecovering)
{
  TLookUp lookUp;
  if (!aEntry)
    lookUp.kind = aRecovering ? TLookUp::TKind::Recovering : TLookUp::TKind::Missing;
  else
  {
    lookUp.kind = aEntry->ended ? TLookUp::TKind::Ended : TLookUp::TKind::Found;
    lookUp.session = *aEntry;
    if (!aEntry->ended)
      lookUp.ownerState = aOwnerState;
  }
  return lookUp;
}

TOwnerState OwnerStateAt(std::optional<std::int64_t> aBeat, bool aGone, std::int64_t aNow)
{
  if (!aBeat)
    return TOwnerState::Absent;
  const std::int64_t age = aNow - *aBeat;
  if (aGone)
    return age < TSessionStore::GoneLifetime.count() ? TOwnerState::Gone : TOwnerState::Absent;
  return age < TSessionStore::BeatLifetime.count() ? TOwnerState::Alive : TOwnerState::Absent;
}

bool IsRecovering(std::optional<std::int64_t> aLostAt, std::int64_t aNow)
{
  return aLostAt && aNow - *aLostAt < TSessionStore::RecoveryWindow.count();
}
