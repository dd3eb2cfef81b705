#pragma once

#include "session/SessionStore.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The embedded session store: one SQLite database file on this machine.
//
// Crash safety: the database runs in write-ahead-log mode with
// synchronous=NORMAL. A write is in the log (in the operating system's
// cache) when Put returns, so a process killed at any moment, SIGKILL
// included, loses nothing it wrote and leaves a usable file; the next
// opener replays or discards the log by its checksums. A power cut may lose
// the last writes, never the file's consistency. Nothing is synced per
// write: a session written a second late is still a session.
//
// Sharing: several processes on one machine may open the same file (each
// with its own TFileSessionStore); SQLite's locks and the shared-memory index
// beside the file ("PATH-wal", "PATH-shm") keep them apart. Readers never
// wait for a writer; writers take turns. Not for a network file system,
// where those locks do not hold.
//
// Threads: every call may come from any thread. Writes (Put, Delete,
// DeleteExpired) share one connection and take turns on it; each Get uses a
// connection of its own from a small pool, so a read never waits behind a
// write of this process.
//
// Damage: SQLite checks what it reads, so a damaged or foreign file gives
// TSessionStoreError (at opening, or from the call that meets the damage),
// never undefined behaviour.
class TFileSessionStore : public TSessionStore
{
public:
  // Opens the store at aFile, creating the file (never its folder) when it
  // does not exist, readable and writable by its owner only. aNow is the wall clock Get checks expiry against.
  // Throws TSessionStoreError naming aFile and the reason when the store
  // cannot be opened: the folder is missing, the path cannot be opened or
  // written (permissions, a folder in the way), the file is not a database
  // (garbage, a damaged header), or a database of another program or of a
  // newer version of this one.
  explicit TFileSessionStore(const std::filesystem::path& aFile, std::function<std::int64_t()> aNow = SystemNowMillis);
  ~TFileSessionStore() override;

  TFileSessionStore(const TFileSessionStore&) = delete;
  TFileSessionStore& operator=(const TFileSessionStore&) = delete;

  // A record is returned while its expiry is later than aNow(). aBound is
  // how long this waits for another process's lock (a writer recovering
  // after a crash); a slow disk read is not bounded. Past aBound, or on a
  // damaged file, throws TSessionStoreError.
  std::optional<std::string> Get(std::string_view aKey, std::chrono::milliseconds aBound) override;
  // Put, Delete and DeleteExpired wait up to WriteBusyTimeout for another
  // process's write to finish, then throw TSessionStoreError; so do they
  // when the disk is full or the file is damaged.
  void Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt) override;
  void Delete(std::string_view aKey) override;
  // Removes every record whose expiry is aNow or earlier.
  void DeleteExpired(std::int64_t aNow) override;
  // Every record held, expired or not, until DeleteExpired removes them.
  std::size_t Count() override;

  const std::filesystem::path& File() const { return mFile; }

  static constexpr std::chrono::milliseconds WriteBusyTimeout{10'000};

  class TConnection; // one SQLite connection with its prepared statements

private:
  // An idle reader, or a new one that waits at most aBound while it opens.
  std::unique_ptr<TConnection> TakeReader(std::chrono::milliseconds aBound);
  void ReturnReader(std::unique_ptr<TConnection> aReader);

  // Constant after construction.
  const std::filesystem::path mFile;
  const std::function<std::int64_t()> mNow;

  std::mutex mWriteMutex;
  std::unique_ptr<TConnection> mWriter; // guarded by mWriteMutex

  std::mutex mReadersMutex;
  std::vector<std::unique_ptr<TConnection>> mIdleReaders; // guarded by mReadersMutex
};
