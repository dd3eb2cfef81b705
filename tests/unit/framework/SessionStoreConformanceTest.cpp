/*
 * Runs each case of the table against every store kind and checks each step's answer text and the
 * notices each process's watcher received. TRun carries what steps share: the site, the name
 * registry, one store per process, and the epoch each process's copy of each session holds. Each
 * TAction pairs a label with a lambda that calls one store method through TRun, turns the result
 * into text and, on a successful write or takeover, records the new epoch as that process's copy.
 * The test body opens the stores, attaches watchers and sends setup sentinels until every process
 * hears its own. Then, for each step, it runs the action, sends step sentinels and compares each
 * watcher's notices with the step's own.
 */
#include "unit/framework/StoreSites.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

// The protocol of TSessionStore as one table of cases: operations by three
// simulated processes (A, B, C: each a store object of its own, with its own
// instance and watcher) on one store, with the answer each step must get
// and the notices each process must be told. The same table runs against
// the memory store, the file store (a temporary file) and Redis (a
// redis-server of the test's own).
//
// After every step each process's watcher must have been told exactly the
// step's notices: each process sends a sentinel after the step (a Decline
// about a key "~..." no case uses, on the connection its own changes use),
// and what its watcher was told before its sentinel is what the step made,
// since notices reach a watcher in the order the store made them.
using namespace std::chrono_literals;
using namespace store_sites;

namespace
{
// One case's processes and what they hold.
struct TRun
{
  // Supplies the clock (Now, Pass), the durations the steps use and the stores; it is created in
  // the test body and outlives the run.
  TSite& site;
  // The same registry the recorders were built with; Key adds each key under its name so notices
  // can be compared by name.
  TNames& names;
  // Indexed by process (A, B, C); each is opened with that process's own instance.
  std::unique_ptr<TSessionStore> stores[Processes];
  // The epoch of each process's copy of each session, as its answers said.
  std::map<std::pair<int, std::string>, std::uint64_t> copies;
  std::int64_t far = 0;  // the expiry of every write that is not soon
  std::int64_t soon = 0; // the last expiry that passes within the case

  // The key always comes from A's store, so all three processes address one entry for a name; it
  // is added to names on every call.
  std::string Key(const std::string& aName)
  {
    const std::string key = stores[A]->KeyOf(aName);
    names.Add(key, aName);
    return key;
  }
  TStoreInstance Instance(int aProcess) const { return {Owners[aProcess], Claims[aProcess]}; }
  // Presents the process's own owner and claim with its recorded epoch, or 0 when none is
  // recorded.
  TOwnership Copy(int aProcess, const std::string& aName)
  {
    return {Owners[aProcess], Claims[aProcess], copies[{aProcess, aName}]};
  }
  // far is tested first, so if soon ever equals far it prints "far"; otherwise, for example, an
  // expiry of Now() + 250 prints "250ms".
  std::string Until(std::int64_t aTime) const
  {
    return aTime == far ? "far" : aTime == soon ? "soon" : std::to_string(aTime - site.Now()) + "ms";
  }
};

// ---- Steps: what a process does, and its answer as text.
struct TAction
{
  std::string label;
  // Returns the answer text that TStep::answer is compared with.
  std::function<std::string(TRun&)> run;
};

// For example, Written at epoch 3 gives "written e3"; "?" covers a result value outside the enum.
std::string Text(const TSessionStore::TWritten& aWritten)
{
  switch (aWritten.result)
  {
  case TSessionStore::TWritten::TResult::Written:
    return "written e" + std::to_string(aWritten.epoch);
  case TSessionStore::TWritten::TResult::Lost:
    return "lost";
  case TSessionStore::TWritten::TResult::Ended:
    return "ended";
  }
  return "?";
}

// A write's answer; a written copy holds the session under the epoch answered.
std::string Wrote(TRun& aRun, int aProcess, const std::string& aName, const TSessionStore::TWritten& aWritten)
{
  // Lost and ended answers leave the copy unchanged, so the process keeps presenting its older
  // epoch in later steps.
  if (aWritten.result == TSessionStore::TWritten::TResult::Written)
    aRun.copies[{aProcess, aName}] = aWritten.epoch;
  return Text(aWritten);
}

// For example, Label("write", A, "s r1") gives "write by ", A's name, then ": s r1"; this is also
// the step's SCOPED_TRACE text.
std::string Label(const char* aVerb, int aProcess, const std::string& aRest)
{
  return std::string(aVerb) + " by " + ProcessNames[aProcess] + ": " + aRest;
}

TAction WriteAt(int aProcess, std::string aName, std::string aRecord, std::optional<std::uint64_t> aEpoch,
                bool aSoon = false)
{
  return {Label("write", aProcess, aName + " " + aRecord + (aEpoch ? " at e" + std::to_string(*aEpoch) : "")),
          [=](TRun& aRun) {
            // aEpoch replaces only the epoch, so WriteAt(C, "s", ..., 3) still presents C's owner
            // and claim; this is how a case tries an epoch that matches under the wrong claim.
            TOwnership ownership = aRun.Copy(aProcess, aName);
            if (aEpoch)
              ownership.epoch = *aEpoch;
            std::int64_t expiry = aRun.far;
            if (aSoon)
              expiry = aRun.soon = aRun.site.Now() + aRun.site.Short().count();
            const TSessionStore::TWritten written =
                aRun.stores[aProcess]->Write(aRun.Key(aName), aRecord, expiry, ownership);
            return Wrote(aRun, aProcess, aName, written);
          }};
}
TAction Write(int aProcess, std::string aName, std::string aRecord)
{
  return WriteAt(aProcess, std::move(aName), std::move(aRecord), std::nullopt);
}
TAction WriteSoon(int aProcess, std::string aName, std::string aRecord)
{
  return WriteAt(aProcess, std::move(aName), std::move(aRecord), std::nullopt, true);
}

// The giver presents its own copy; the entry is then made to name the taker's instance, and its
// expiry is far.
TAction HandOver(int aProcess, std::string aName, std::string aRecord, int aTaker)
{
  return {Label("handover", aProcess, aName + " " + aRecord + " to " + ProcessNames[aTaker]), [=](TRun& aRun) {
            const TSessionStore::TWritten written = aRun.stores[aProcess]->HandOver(
                aRun.Key(aName), aRecord, aRun.far, aRun.Copy(aProcess, aName), aRun.Instance(aTaker));
            // The answered epoch goes to the taker's copy, not the giver's, so the giver's later
            // writes still present the old epoch and come back lost.
            return Wrote(aRun, aTaker, aName, written);
          }};
}

TAction EndAs(int aProcess, std::string aName, bool aWhoever, bool aSoon = false)
{
  // aWhoever is passed straight to End; without it, a process that does not own the entry gets
  // "lost".
  return {Label(aWhoever ? "end whoever owns it" : "end", aProcess, aName), [=](TRun& aRun) {
            std::int64_t until = aRun.far;
            if (aSoon)
              until = aRun.soon = aRun.site.Now() + aRun.site.Short().count();
            // The answer does not go through Wrote, so an end never changes any process's copy.
            return Text(aRun.stores[aProcess]->End(aRun.Key(aName), aRun.Copy(aProcess, aName), until, aWhoever));
          }};
}
TAction End(int aProcess, std::string aName)
{
  return EndAs(aProcess, std::move(aName), false);
}
TAction EndWhoever(int aProcess, std::string aName)
{
  return EndAs(aProcess, std::move(aName), true);
}
TAction EndSoon(int aProcess, std::string aName)
{
  return EndAs(aProcess, std::move(aName), false, true);
}

TAction TakeOver(int aProcess, std::string aName, std::uint64_t aGeneration)
{
  return {Label("takeover", aProcess, aName + " at g" + std::to_string(aGeneration)), [=](TRun& aRun) {
            // Gives the generation the caller read and the caller's own instance; only a Taken
            // answer updates copies.
            const TSessionStore::TTaken taken =
                aRun.stores[aProcess]->TakeOver(aRun.Key(aName), aGeneration, aRun.Instance(aProcess), 1s);
            switch (taken.result)
            {
            case TSessionStore::TTaken::TResult::Taken:
              aRun.copies[{aProcess, aName}] = taken.epoch;
              return "taken e" + std::to_string(taken.epoch);
            case TSessionStore::TTaken::TResult::Changed:
              return std::string("changed");
            case TSessionStore::TTaken::TResult::Missing:
              return std::string("missing");
            case TSessionStore::TTaken::TResult::Ended:
              return std::string("ended");
            }
            return std::string("?");
          }};
}

TAction Ask(int aProcess, std::string aName, int aOwner)
{
  return {Label("ask", aProcess, aName + " of " + (aOwner == Any ? "any" : ProcessNames[aOwner])), [=](TRun& aRun) {
            // Any is sent as owner claim 0; otherwise the claim of the process named as owner.
            const std::uint64_t owner = aOwner == Any ? 0 : Claims[aOwner];
            aRun.stores[aProcess]->Ask(aRun.Key(aName), owner, aRun.Instance(aProcess), 1s);
            return std::string("ok");
          }};
}

TAction Decline(int aProcess, std::string aName, int aTaker)
{
  return {Label("decline", aProcess, aName + " to " + ProcessNames[aTaker]), [=](TRun& aRun) {
            // Names the taker's instance, not the sender's; the sentinels use this same call with
            // the sender as taker.
            aRun.stores[aProcess]->Decline(aRun.Key(aName), aRun.Instance(aTaker));
            return std::string("ok");
          }};
}

// "found RECORD by PROCESS eEPOCH gGENERATION until WHEN", "ended eEPOCH
// gGENERATION until WHEN", "missing", "recovering".
TAction Read(int aProcess, std::string aName)
{
  return {Label("read", aProcess, aName), [=](TRun& aRun) {
            const TLookUp lookUp = aRun.stores[aProcess]->Read(aRun.Key(aName), 1s);
            const TStoredSession& stored = lookUp.session;
            // Built before the switch for every kind, though only Found and Ended print it.
            const std::string version = " e" + std::to_string(stored.epoch) + " g" + std::to_string(stored.generation) +
                                        " until " + aRun.Until(stored.expiresAt);
            switch (lookUp.kind)
            {
            case TLookUp::TKind::Found:
            {
              const std::string by = TNames::Claim(stored.claim);
              // A one-letter claim name becomes an index into Owners through by[0] - 'A'; when the
              // owner differs from that process's owner, " as OWNER" is appended.
              const bool named = by.size() == 1 && stored.owner == Owners[by[0] - 'A'];
              return "found " + stored.record + " by " + by + (named ? "" : " as " + stored.owner) + version;
            }
            case TLookUp::TKind::Ended:
            {
              // Only an entry that is ended, with an empty record, owner "-" and claim 0, prints
              // plain "ended"; any other ended entry is flagged " (not a marker)".
              const bool marker = stored.ended && stored.record.empty() && stored.owner == "-" && stored.claim == 0;
              return "ended" + std::string(marker ? "" : " (not a marker)") + version;
            }
            case TLookUp::TKind::Missing:
              return std::string("missing");
            case TLookUp::TKind::Recovering:
              return std::string("recovering");
            }
            return std::string("?");
          }};
}

TAction OwnerState(int aProcess, std::string aName)
{
  return {Label("owner's state", aProcess, aName), [=](TRun& aRun) {
            // A full Read is made, but only ownerState is reported.
            switch (aRun.stores[aProcess]->Read(aRun.Key(aName), 1s).ownerState)
            {
            case TOwnerState::Alive:
              return "alive";
            case TOwnerState::Gone:
              return "gone";
            case TOwnerState::Absent:
              return "absent";
            }
            return "?";
          }};
}

TAction Check(int aProcess)
{
  return {Label("check", aProcess, ""), [=](TRun& aRun) {
            aRun.stores[aProcess]->Check();
            return std::string("ok");
          }};
}

TAction Leave(int aProcess)
{
  return {Label("leave", aProcess, ""), [=](TRun& aRun) {
            aRun.stores[aProcess]->Leave();
            return std::string("ok");
          }};
}

TAction Count(int aProcess)
{
  // The cases expect ended markers and sessions lost with the store's contents not to be counted.
  return {Label("count", aProcess, ""),
          [=](TRun& aRun) { return std::to_string(aRun.stores[aProcess]->Count()); }};
}

// ---- What happens to the store, and time.
TAction LoseContents()
{
  return {"the store loses its contents", [](TRun& aRun) {
            // At their next Check, the processes are then expected to be told "write all again,
            // lost", each alone.
            aRun.site.LoseContents();
            return std::string("ok");
          }};
}
TAction PassBeatLifetime()
{
  return {"BeatLifetime passes", [](TRun& aRun) {
            // With no Check since, an owner's state then reads "absent".
            aRun.site.Pass(aRun.site.BeatLifetime());
            return std::string("ok");
          }};
}
TAction PassRecoveryWindow()
{
  return {"RecoveryWindow passes", [](TRun& aRun) {
            // After it, a lost session reads "missing" rather than "recovering".
            aRun.site.Pass(aRun.site.RecoveryWindow());
            return std::string("ok");
          }};
}
TAction PassShort()
{
  return {"the soon expiry passes", [](TRun& aRun) {
            // Moves the clock by the same Short used to set soon, so every soon expiry is then
            // reached.
            aRun.site.Pass(aRun.site.Short());
            return std::string("ok");
          }};
}

struct TStep
{
  TAction action;
  // Compared exactly with the action's text, including any "error: ..." text.
  std::string answer;
  // Told to every process; "A: ..." to A alone.
  std::vector<std::string> notices = {};
};

struct TCase
{
  const char* name;
  std::vector<TStep> steps;
};

// clang-format off
const TCase Cases[] = {
  // ---- Writes
  {"AFirstWriteMakesTheEntryUnderItsGeneration", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Read(B, "s"),                           "found r1 by A e1 g1 until far"},
    {Count(C),                               "1"},
  }},
  {"AWriteUnderTheCurrentClaimAndEpochRaisesTheGeneration", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Write(A, "s", "r2"),                    "written e1"},
    {Read(B, "s"),                           "found r2 by A e1 g2 until far"},
    {Count(C),                               "1"},
  }},
  {"AWriteOfAnOlderEpochOrAnotherClaimIsLostAndChangesNothing", {
    {Write(A, "s", "r1"),                    "written e1"},
    {TakeOver(B, "s", 1),                    "taken e2", {"moved s e2 B"}},
    {TakeOver(A, "s", 2),                    "taken e3", {"moved s e3 A"}},
    {WriteAt(A, "s", "old", 1),              "lost"},   // A's copy from before
    {Write(B, "s", "theirs"),                "lost"},   // B's copy, of epoch 2
    {WriteAt(C, "s", "guess", 3),            "lost"},   // the epoch, not the claim
    {Read(C, "s"),                           "found r1 by A e3 g3 until far"},
    {Write(A, "s", "r2"),                    "written e3"},
  }},
  {"AWriteAtANewerEpochThanTheEntrysTakesItAndTellsMoved", {
    // A Redis master failed over before its replica had B's takeover at
    // epoch 5: the entry went back to A's epoch 1, while B holds the session
    // with what its browser typed since.
    {Write(A, "s", "r1"),                    "written e1"},
    {WriteAt(B, "s", "typed at B", 5),       "written e5", {"moved s e5 B"}},
    {Write(A, "s", "r2"),                    "lost"},
    {Read(C, "s"),                           "found typed at B by B e5 g6 until far"},
    {TakeOver(C, "s", 6),                    "taken e7", {"moved s e7 C"}},
    {WriteAt(B, "s", "late", 5),             "lost"},
  }},
  {"ACopyOfEpochZeroMatchesOnlyTheEntryOfItsOwnClaim", {
    // Its first write was done, but its answer never came.
    {Write(A, "s", "r1"),                    "written e1"},
    {WriteAt(A, "s", "r2", 0),               "written e1"},
    {WriteAt(B, "s", "r3", 0),               "lost"},
    {Read(C, "s"),                           "found r2 by A e1 g2 until far"},
  }},

  // ---- Takeovers and handovers
  {"ATakeoverAtTheGenerationReadSucceedsOnceAndTellsMoved", {
    {Write(A, "s", "r1"),                    "written e1"},
    {TakeOver(B, "s", 1),                    "taken e2", {"moved s e2 B"}},
    {TakeOver(C, "s", 1),                    "changed"},
    {TakeOver(B, "s", 1),                    "changed"},
    {Read(A, "s"),                           "found r1 by B e2 g2 until far"},
    {Write(B, "s", "r2"),                    "written e2"},
  }},
  {"ATakeoverAtAnOlderGenerationIsChangedOfNothingMissingOfAMarkerEnded", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Write(A, "s", "r2"),                    "written e1"},
    {TakeOver(B, "s", 1),                    "changed"},
    {Read(B, "s"),                           "found r2 by A e1 g2 until far"},
    {TakeOver(B, "t", 0),                    "missing"},
    {End(A, "s"),                            "written e3", {"ended s e3"}},
    {TakeOver(B, "s", 3),                    "ended"},
  }},
  {"AHandoverWritesTheOwnersLastRecordAndNamesTheTakerUnderANewEpoch", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Ask(B, "s", A),                         "ok", {"asked s e1 A->B"}},
    {HandOver(A, "s", "last", B),            "written e2", {"moved s e2 B"}},
    {Read(C, "s"),                           "found last by B e2 g2 until far"},
    {Write(A, "s", "stale"),                 "lost"},
    {HandOver(A, "s", "stale", C),           "lost"},
    {Write(B, "s", "r3"),                    "written e2"},
    {Read(C, "s"),                           "found r3 by B e2 g3 until far"},
  }},
  {"AHandoverWithNoEntryMakesItForTheTaker", {
    // The store lost it: the owner's last write makes it all the same.
    {HandOver(A, "s", "r1", B),              "written e2", {"moved s e2 B"}},
    {Read(C, "s"),                           "found r1 by B e2 g2 until far"},
  }},

  // ---- Ends
  {"AnEndByTheOwnerLeavesAMarkerThatNoCopyWritesOver", {
    {Write(A, "s", "r1"),                    "written e1"},
    {TakeOver(B, "s", 1),                    "taken e2", {"moved s e2 B"}},
    {End(B, "s"),                            "written e3", {"ended s e3"}},
    {Read(C, "s"),                           "ended e3 g3 until far"},
    {Write(B, "s", "r2"),                    "ended"},
    {Write(A, "s", "stale"),                 "ended"},
    {WriteAt(C, "s", "any", 3),              "ended"},
    {HandOver(B, "s", "r2", C),              "ended"},
    {End(B, "s"),                            "ended"},
    {EndWhoever(C, "s"),                     "ended"},
    {Count(C),                               "0"},
  }},
  {"AnEndWhoeverOwnsItEndsASessionAnotherProcessOwns", {
    {Write(A, "s", "r1"),                    "written e1"},
    {EndWhoever(B, "s"),                     "written e2", {"ended s e2"}},
    {Read(C, "s"),                           "ended e2 g2 until far"},
    {Write(A, "s", "r2"),                    "ended"},
  }},
  {"AnEndWithNoEntryLeavesAMarkerAllTheSame", {
    {EndWhoever(C, "t"),                     "written e1", {"ended t e1"}},
    {Read(A, "t"),                           "ended e1 g1 until far"},
    {Write(A, "t", "new"),                   "ended"},
    {End(A, "u"),                            "written e1", {"ended u e1"}},
    {Write(B, "u", "new"),                   "ended"},
  }},
  {"AnEndByANonOwnerWithoutWhoeverIsLost", {
    {Write(A, "s", "r1"),                    "written e1"},
    {End(B, "s"),                            "lost"},
    {TakeOver(B, "s", 1),                    "taken e2", {"moved s e2 B"}},
    {End(A, "s"),                            "lost"},   // its copy is of epoch 1
    {Read(C, "s"),                           "found r1 by B e2 g2 until far"},
  }},

  // ---- Check-ins
  {"TheOwnerIsAliveAfterCheckGoneAfterLeaveAbsentWhenSilent", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Write(C, "t", "r1"),                    "written e1"},
    {Check(A),                               "ok"},
    {OwnerState(B, "s"),                     "alive"},
    {Leave(A),                               "ok"},
    {OwnerState(B, "s"),                     "gone"},
    {Check(A),                               "ok"},
    {OwnerState(B, "s"),                     "alive"},
    {PassBeatLifetime(),                     "ok"},
    {OwnerState(B, "s"),                     "absent"},
  }},

  // ---- A store that lost its contents
  {"AStoreThatLostItsContentsReadsRecoveringUntilItsHoldersWriteAgain", {
    {Write(A, "s", "r1"),                    "written e1"},
    {TakeOver(B, "s", 1),                    "taken e2", {"moved s e2 B"}},
    {LoseContents(),                         "ok"},
    {Check(A),                               "ok", {"A: write all again, lost"}},
    {Check(B),                               "ok", {"B: write all again, lost"}},
    {Check(C),                               "ok", {"C: write all again, lost"}},
    {Read(C, "s"),                           "recovering"},
    {Count(C),                               "0"},
    {PassRecoveryWindow(),                   "ok"},
    {Read(C, "s"),                           "missing"},
    // The holder writes it again under its own epoch; a takeover then gets
    // a newer one.
    {Write(B, "s", "again"),                 "written e2"},
    {Read(C, "s"),                           "found again by B e2 g2 until far"},
    {TakeOver(C, "s", 2),                    "taken e3", {"moved s e3 C"}},
  }},

  // ---- Asks and notices
  {"AnAskReachesEveryProcessWithTheClaimsGiven", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Ask(B, "s", A),                         "ok", {"asked s e1 A->B"}},
    {Ask(C, "s", Any),                       "ok", {"asked s e1 any->C"}},
    {Ask(C, "t", Any),                       "ok", {"asked t e0 any->C"}},
  }},
  {"ADeclineTellsAbsent", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Decline(C, "s", B),                     "ok", {"absent s e1 C->B"}},
    {Decline(A, "t", B),                     "ok", {"absent t e0 A->B"}},
  }},
  {"EveryNoticeCarriesTheEpochOfTheEntryAtItsTime", {
    {Write(A, "s", "r1"),                    "written e1"},
    {Write(A, "s", "r2"),                    "written e1"},
    {TakeOver(B, "s", 2),                    "taken e3", {"moved s e3 B"}},
    {Ask(A, "s", B),                         "ok", {"asked s e3 B->A"}},
    {Decline(C, "s", A),                     "ok", {"absent s e3 C->A"}},
    {HandOver(B, "s", "r3", A),              "written e4", {"moved s e4 A"}},
    {End(A, "s"),                            "written e5", {"ended s e5"}},
    {Ask(C, "s", Any),                       "ok", {"asked s e5 any->C"}},
  }},

  // ---- Expiry
  {"ARecordPastItsExpiryReadsMissingAndAMarkerPastItsEndToo", {
    {WriteSoon(A, "s", "r1"),                "written e1"},
    {Read(B, "s"),                           "found r1 by A e1 g1 until soon"},
    {Write(A, "t", "r1"),                    "written e1"},
    {EndSoon(A, "t"),                        "written e2", {"ended t e2"}},
    {Read(B, "t"),                           "ended e2 g2 until soon"},
    {PassShort(),                            "ok"},
    {Read(B, "s"),                           "missing"},
    {Read(B, "t"),                           "missing"},
    {TakeOver(B, "s", 1),                    "missing"},
    {Count(B),                               "0"},
    // Nothing is there: a write makes it anew, whoever writes.
    {Write(B, "s", "new"),                   "written e1"},
    {Read(C, "s"),                           "found new by B e1 g1 until far"},
  }},
};
// clang-format on

enum class TKind
{
  Memory,
  File,
  Redis
};

const char* KindName(TKind aKind)
{
  return aKind == TKind::Memory ? "Memory" : aKind == TKind::File ? "File" : "Redis";
}

// Each parameter is a (store kind, index into Cases) pair.
class SessionStoreConformance : public ::testing::TestWithParam<std::tuple<TKind, std::size_t>>
{
};

// Each process sends its sentinel aName + its name, and what it was told
// before it is taken; false when a process was not told its own within
// aTimeout.
bool TakeNotices(TRun& aRun, TRecorder* aRecorders[], const std::string& aName, std::chrono::milliseconds aTimeout,
                 std::vector<std::string> aTold[])
{
  // Each process declines a key named aName plus its own name, with itself as taker, so its own
  // watcher is told about a name no case uses.
  for (int p = 0; p < Processes; ++p)
    aRun.stores[p]->Decline(aRun.Key(aName + ProcessNames[p]), aRun.Instance(p));
  bool all = true;
  for (int p = 0; p < Processes; ++p)
  {
    // Returns what the watcher was told before the named sentinel, or nothing after aTimeout.
    std::optional<std::vector<std::string>> told = aRecorders[p]->Until(aName + ProcessNames[p], aTimeout);
    // The loop goes on after a failure, so every process's sentinel is still waited for and taken.
    all = all && told;
    if (told)
      aTold[p] = std::move(*told);
  }
  return all;
}
} // namespace

TEST_P(SessionStoreConformance, Case)
{
  const auto [kind, index] = GetParam();
  const TCase& c = Cases[index];
  std::unique_ptr<TSite> site;
  if (kind == TKind::Memory)
    site = std::make_unique<TMemorySite>();
  else if (kind == TKind::File)
    site = std::make_unique<TFileSite>(c.name);
  else
  {
    if (!TRedisProcess::Installed())
      GTEST_SKIP() << "redis-server is not installed";
    // The ASSERT below ends the test if no server pointer is given.
    TRedisProcess* redis = SharedRedis();
    ASSERT_NE(redis, nullptr) << "redis-server did not start";
    site = std::make_unique<TRedisSite>(*redis, c.name);
  }

  TNames names;
  // far and soon start at 0; far is set after Settle, and soon is set only by WriteSoon and
  // EndSoon.
  TRun run{*site, names, {}, {}};
  std::unique_ptr<TRecorder> recorders[Processes];
  TRecorder* watchers[Processes];
  for (int p = 0; p < Processes; ++p)
  {
    run.stores[p] = site->Open(run.Instance(p));
    recorders[p] = std::make_unique<TRecorder>(names);
    watchers[p] = recorders[p].get();
  }
  // Comes before far is taken from Now, so far is measured from the settled clock.
  site->Settle();
  // One hour ahead if Now is in milliseconds, as Until's "ms" suffix has it.
  run.far = site->Now() + 3'600'000;
  for (int p = 0; p < Processes; ++p)
  {
    run.stores[p]->Watch(watchers[p]);
    // Checking in here means anything this causes is told before the setup sentinels and thrown
    // away with them.
    run.stores[p]->Check();
  }
  // A store's notice channel may come up after Watch returns (a
  // subscription): sentinels until every process hears one, and what came
  // before is not the case's.
  std::vector<std::string> told[Processes];
  bool listening = false;
  // At most 50 rounds of 200 ms each; every round uses a new sentinel name, so a sentinel from an
  // earlier round that arrives late is not taken for the current one.
  for (int round = 0; round < 50 && !listening; ++round)
    listening = TakeNotices(run, watchers, "~setup" + std::to_string(round), 200ms, told);
  ASSERT_TRUE(listening) << "the processes' watchers were never told anything";

  for (std::size_t s = 0; s < c.steps.size(); ++s)
  {
    const TStep& step = c.steps[s];
    // Steps are numbered from 1 in the trace.
    SCOPED_TRACE("step " + std::to_string(s + 1) + ": " + step.action.label);
    std::string answer;
    try
    {
      answer = step.action.run(run);
    }
    catch (const TSessionStoreError& e)
    {
      // A store error becomes answer text, so it shows as a mismatched answer and the case goes
      // on.
      answer = std::string("error: ") + e.what();
    }
    EXPECT_EQ(answer, step.answer);
    // A missing sentinel stops the case, since every later step would be compared against the
    // wrong notices.
    ASSERT_TRUE(TakeNotices(run, watchers, "~" + std::to_string(s), 10s, told)) << "a sentinel was not told";
    for (int p = 0; p < Processes; ++p)
    {
      std::vector<std::string> expected;
      // A notice of the form "X: ..." is expected only by the process whose name starts with X,
      // with the first three characters removed; for example, "B: write all again, lost" gives B
      // "write all again, lost" and gives A and C nothing. Every other notice is expected by all
      // three processes.
      for (const std::string& notice : step.notices)
        if (notice.size() < 3 || notice[1] != ':')
          expected.push_back(notice);
        else if (notice[0] == ProcessNames[p][0])
          expected.push_back(notice.substr(3));
      EXPECT_EQ(told[p], expected) << "told to " << ProcessNames[p];
    }
  }
  // The recorders were declared after run and are destroyed before the stores, so each store stops
  // telling its watcher first.
  for (auto& store : run.stores)
    store->Watch(nullptr);
}

// One test per store kind and case, named KIND_CASENAME, for example Memory_ADeclineTellsAbsent.
INSTANTIATE_TEST_SUITE_P(Stores, SessionStoreConformance,
                         ::testing::Combine(::testing::Values(TKind::Memory, TKind::File, TKind::Redis),
                                            ::testing::Range<std::size_t>(0, std::size(Cases))),
                         [](const ::testing::TestParamInfo<SessionStoreConformance::ParamType>& aInfo) {
                           return std::string(KindName(std::get<0>(aInfo.param))) + "_" +
                                  Cases[std::get<1>(aInfo.param)].name;
                         });
