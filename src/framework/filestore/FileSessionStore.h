#pragma once

#include "session/SessionStore.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/types.h>

class TSessionDatabase;

// The embedded session store: one SQLite database file on this machine,
// under the protocol of TSessionStore (its rules are session/StoreRules, as
// the memory store's are). Several processes on the machine may share the
// file, each with its own TFileSessionStore and TStoreInstance.
//
// Layout (user_version 2), each table with what the protocol needs of it:
//   sessions: an entry per session under its key (SessionStoreKey): the
//     record, owner, claim, epoch, generation, an ended flag (a marker) and
//     the expiry;
//   checkins: per claim, its owner, the time of its last Check or Leave,
//     and whether it left (Leave): Read names the owner's state from it;
//   meta: "secret", the site's secret (32 random bytes as hex, made by the
//     first opener), and "made", when the file was made anew after it was
//     deleted while processes ran (0 for a file made at a first start): for
//     RecoveryWindow after it, what the file does not hold reads as
//     Recovering;
//   notices: what every process is told, in order of a sequence number,
//     with the time, kind, key, claims, epoch and the taker's owner name.
// A file of layout 1 (one table of records) is upgraded in place, and its
// sessions are dropped: their keys are hashes of identifiers of the old
// 22-character format, which no identifier has any more, so no cookie could
// name them again.
//
// Transactions: every call is one. A change takes the write lock first
// (BEGIN IMMEDIATE), so the check and the change are one step, as a Redis
// script is, and writes its notice in the same transaction.
//
// Notices: from Watch on, a thread of the store's polls the notices table
// every NoticePollInterval (one prepared query on the table's key, starting
// after the newest notice at Watch) and hands the new ones to the watcher
// in order. DeleteExpired removes notices older than NoticeLifetime, which
// no poller still needs, with the expired entries and old check-ins.
//
// Crash safety: the database runs in write-ahead-log mode with
// synchronous=NORMAL. A change is in the log (in the operating system's
// cache) when its call returns, so a process killed at any moment, SIGKILL
// included, loses nothing it wrote and leaves a usable file; the next
// opener replays or discards the log by its checksums. A power cut may lose
// the last writes, never the file's consistency. Nothing is synced per
// write: a session written a second late is still a session.
//
// Sharing: SQLite's locks and the shared-memory index beside the file
// ("PATH-wal", "PATH-shm") keep the processes apart. Readers never wait for
// a writer; writers take turns. Not for a network file system, where those
// locks do not hold.
//
// The file deleted or replaced while running: Check compares the path's
// device and inode with the open file's. When they differ it opens the path
// again and tells the watcher WriteAllAgain once, so that the holders write
// their sessions into it; until then the old file is used. A missing file
// is made anew, with the secret this process holds (so identifiers made
// with it stay good) and reads as Recovering for RecoveryWindow; it is made
// under a lock on its folder, so that processes make it once, and the
// deleted file's "-wal" and "-shm" go first: SQLite would read them as the
// new file's. A file put in its place by another program is opened as it
// is; SQLite cannot tell the old file's "-wal" and "-shm" from the new
// one's, so they must be gone (removed or moved away with the old file)
// before the new file is put in place.
//
// Threads: every call may come from any thread. The owner's calls (Write,
// HandOver, End, Decline, Check, Leave, DeleteExpired) share one connection
// and take turns on it; Read, TakeOver, Ask and Count use connections of a
// small pool, so a taker's call never waits behind this process's writes,
// only for another connection's write lock, within its bound; the notice
// thread has a connection of its own.
//
// Damage: SQLite checks what it reads, so a damaged or foreign file gives
// TSessionStoreError (at opening, or from the call that meets the damage),
// never undefined behaviour.
class TFileSessionStore : public TSessionStore
{
public:
  // Opens the store at aFile for the process aInstance, creating the file
  // (never its folder) when it does not exist, readable and writable by its
  // owner only. aNow is the wall clock of expiry, check-ins and the
  // recovery window. Throws TSessionStoreError "Session store PATH cannot be
  // opened: REASON" when the folder is missing, the path cannot be opened or
  // written (permissions, a folder in the way), the file is not a database
  // (garbage, a damaged header), or a database of another program or of a
  // newer version of this one.
  TFileSessionStore(const std::filesystem::path& aFile, TStoreInstance aInstance,
                    std::function<std::int64_t()> aNow = SystemNowMillis);
  ~TFileSessionStore() override;

  TFileSessionStore(const TFileSessionStore&) = delete;
  TFileSessionStore& operator=(const TFileSessionStore&) = delete;

  std::string Description() const override { return "file:" + mFile.string(); }
  std::string KeyOf(std::string_view aIdentifier) override;
  // The file's secret, then those of files this process had open before
  // (a file made anew by another process has a new one).
  std::vector<std::string> Secrets() override;

  // aBound is how long the call waits for another connection's lock (a
  // writer, one recovering after a crash); a slow disk is not bounded. Past
  // it, or on a damaged file, throws TSessionStoreError.
  TLookUp Read(std::string_view aKey, std::chrono::milliseconds aBound) override;
  TTaken TakeOver(std::string_view aKey, std::uint64_t aGeneration, const TStoreInstance& aTaker,
                  std::chrono::milliseconds aBound) override;
  void Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
           std::chrono::milliseconds aBound) override;
  // The owner's calls wait up to WriteBusyTimeout for another connection's
  // write, then throw TSessionStoreError; so do they when the disk is full
  // or the file is damaged.
  TWritten Write(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                 const TOwnership& aOwnership) override;
  TWritten HandOver(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt,
                    const TOwnership& aOwnership, const TStoreInstance& aTaker) override;
  TWritten End(std::string_view aKey, const TOwnership& aOwnership, std::int64_t aMarkerUntil, bool aWhoever) override;
  void Decline(std::string_view aKey, const TStoreInstance& aTaker) override;
  // Also finds the file deleted or replaced (see above). Throws
  // TSessionStoreError while it cannot be opened again.
  void Check() override;
  void Leave() override;
  // Removes entries whose expiry is aNow or earlier, notices older than
  // NoticeLifetime and check-ins older than GoneLifetime.
  void DeleteExpired(std::int64_t aNow) override;
  void Watch(TStoreWatcher* aWatcher) override;
  std::size_t Count() override;

  const std::filesystem::path& File() const { return mFile; }

  static constexpr std::chrono::milliseconds WriteBusyTimeout{10'000};
  static constexpr std::chrono::milliseconds NoticePollInterval{20};
  static constexpr std::chrono::milliseconds NoticeLifetime{60'000};

private:
  // Opens mFile for the owner's calls, making it first when it is missing.
  // REQUIRES: mWriteMutex is held (or the constructor runs).
  void Open();
  // The owner's connection; throws while the file could not be opened
  // again. REQUIRES: mWriteMutex is held.
  TSessionDatabase& Writer();
  // An idle connection of the current file, or a new one that waits at most
  // aBound for a lock.
  std::unique_ptr<TSessionDatabase> TakeReader(std::chrono::milliseconds aBound);
  void ReturnReader(std::unique_ptr<TSessionDatabase> aReader);
  // Runs aChange on a connection of the pool in one write transaction.
  template <class TChange>
  auto ChangeAsTaker(std::chrono::milliseconds aBound, const char* aWhat, TChange&& aChange);
  template <class TChange>
  auto ChangeAsOwner(const char* aWhat, TChange&& aChange);
  // The notice thread, from the notice after aAfter in the file of
  // aGeneration.
  void Poll(std::int64_t aAfter, std::uint64_t aGeneration);

  // Constant after construction.
  const std::filesystem::path mFile;
  const TStoreInstance mInstance;
  const std::function<std::int64_t()> mNow;

  std::mutex mWriteMutex;
  // State below is guarded by mWriteMutex.
  std::unique_ptr<TSessionDatabase> mWriter; // null while the file could not be opened again
  dev_t mDevice = 0;                    // of the file mWriter has open
  ino_t mInode = 0;
  std::string mReopenWhy;               // a reopen still to be told (WriteAllAgain)

  // Raised each time the file is opened again; connections of an earlier
  // file are dropped when they come back to the pool.
  std::atomic<std::uint64_t> mGeneration{0};
  std::atomic<std::int64_t> mMadeAt{0};      // meta "made" of the open file
  std::atomic<std::int64_t> mNoticesFrom{0}; // its newest notice when it was opened

  std::mutex mSecretsMutex;
  std::vector<std::string> mSecrets; // guarded by mSecretsMutex; the open file's first

  std::mutex mReadersMutex;
  std::vector<std::unique_ptr<TSessionDatabase>> mIdleReaders; // guarded by mReadersMutex

  std::mutex mWatchMutex;
  std::condition_variable mWatchWake;
  // State below is guarded by mWatchMutex.
  TStoreWatcher* mWatcher = nullptr;
  bool mStopWatching = false;
  std::optional<std::string> mWriteAllAgain; // to be told by the notice thread
  std::thread mPoller;                       // started and joined by Watch only
};
