#pragma once

#include "session/SessionStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the session stores share below TSessionStore: the notices as they
// keep them, the protocol's rules as functions, their secrets.

// A notice as a store keeps or sends it, until it reaches a watcher (see
// TStoreWatcher for what each kind means).
struct TStoreNotice
{
  enum class TKind
  {
    Asked,
    Moved,
    Absent,
    Ended
  };
  TKind kind = TKind::Moved;
  std::string key;
  std::uint64_t epoch = 0;
  std::uint64_t fromClaim = 0; // Asked: the owner asked (0: any); Absent: the process that declined
  std::uint64_t toClaim = 0;   // Asked, Absent: the taker; Moved: the new owner
  std::string toOwner;         // Asked: the taker's owner name

  void DeliverTo(TStoreWatcher& aWatcher) const;
  bool operator==(const TStoreNotice&) const = default;
};

// The protocol's rules (TSessionStore) for a store that keeps its entries
// itself, in memory or in a file: each function is one decision, so the two
// stores cannot drift apart. The Redis store keeps the same rules in its
// scripts; the conformance table (tests/unit/framework) holds all three to
// them.
//
// Each takes the session's live entry, or nothing when the store holds none
// or only one whose expiry has passed (by the store's own clock).
// When the answer is a change (Written, Taken) the entry has been changed
// in place and the store keeps it as it is now; otherwise it is untouched.
// aNotice receives what everyone is to be told, if anything.
TSessionStore::TTaken TakeOverEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry,
                                    std::uint64_t aGeneration, const TStoreInstance& aTaker,
                                    std::optional<TStoreNotice>& aNotice);
// A write at a newer epoch than the entry's takes the entry (the store lost
// the takeover that made that epoch, by another process or by this one) and
// tells its holder it moved.
TSessionStore::TWritten WriteEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry,
                                   std::string_view aRecord, std::int64_t aExpiresAt, const TOwnership& aOwnership,
                                   std::optional<TStoreNotice>& aNotice);
TSessionStore::TWritten HandOverEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry,
                                      std::string_view aRecord, std::int64_t aExpiresAt, const TOwnership& aOwnership,
                                      const TStoreInstance& aTaker, std::optional<TStoreNotice>& aNotice);
TSessionStore::TWritten EndEntry(std::string_view aKey, std::optional<TStoredSession>& aEntry,
                                 const TOwnership& aOwnership, std::int64_t aMarkerUntil, bool aWhoever,
                                 std::optional<TStoreNotice>& aNotice);
// Ask and Decline change nothing; their notices carry the entry's epoch.
TStoreNotice AskNotice(std::string_view aKey, const std::optional<TStoredSession>& aEntry, std::uint64_t aOwnerClaim,
                       const TStoreInstance& aTaker);
TStoreNotice DeclineNotice(std::string_view aKey, const std::optional<TStoredSession>& aEntry,
                           std::uint64_t aDeclinerClaim, const TStoreInstance& aTaker);

// What Read answers for the live entry, given its owner's state and whether
// the store lost its contents less than RecoveryWindow ago.
TLookUp LookUpEntry(const std::optional<TStoredSession>& aEntry, TOwnerState aOwnerState, bool aRecovering);

// A process's state from its last check-in at aBeat (Check, or Leave when
// aGone), as of aNow (wall clock, ms); Absent without one.
TOwnerState OwnerStateAt(std::optional<std::int64_t> aBeat, bool aGone, std::int64_t aNow);
// Whether a store that lost its contents at aLostAt (nothing: never) is
// still within RecoveryWindow at aNow.
bool IsRecovering(std::optional<std::int64_t> aLostAt, std::int64_t aNow);

// A new secret for a site (identifier tags, a keyed hash): 32 bytes from
// OpenSSL's generator as 64 lowercase hexadecimal characters. Throws
// TSessionStoreError when the generator has nothing to give.
std::string NewStoreSecret();
// aCount bytes as 2 * aCount lowercase hexadecimal characters.
std::string HexText(const unsigned char* aBytes, std::size_t aCount);
