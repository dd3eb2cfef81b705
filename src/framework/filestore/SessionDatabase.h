#pragma once

#include "session/SessionStore.h"
#include "session/StoreRules.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One SQLite connection to a file session store, with its prepared
// statements: every line of SQL of TFileSessionStore (the layout is
// described there). Not thread-safe: one thread at a time, as the store
// hands its connections out.
//
// Each call that fails throws TSessionStoreError "NAME: WHAT failed:
// REASON", NAME given at opening ("Session store PATH"), WHAT by the call.
class TSessionDatabase
{
public:
  // Opens an existing file (never makes one: TFileSessionStore does, under
  // its folder's lock) in write-ahead-log mode, with synchronous=NORMAL.
  // aGeneration is the store's count of files it opened, at this one;
  // aBusy how long a statement waits for another connection's lock. Throws
  // TSessionStoreError with the reason alone.
  TSessionDatabase(const std::filesystem::path& aFile, std::string aName, std::uint64_t aGeneration,
                   std::chrono::milliseconds aBusy);
  ~TSessionDatabase();
  TSessionDatabase(const TSessionDatabase&) = delete;
  TSessionDatabase& operator=(const TSessionDatabase&) = delete;

  // Checks the file is a session store of this layout, under the write
  // lock (so that processes opening a new file at once set it up once): an
  // empty file gets the tables, with aSecret as its secret and aNow as the
  // time it was made; one of layout 1 is upgraded. Then Prepare. Throws
  // TSessionStoreError with the reason alone: a database of another
  // program, of another layout, garbage.
  void SetUp(const std::string& aSecret, std::int64_t aNow);
  // Prepares the statements, on a file another connection has set up.
  void Prepare();

  std::uint64_t Generation() const { return mGeneration; }
  void SetBusy(std::chrono::milliseconds aBusy);

  // One transaction: BEGIN (IMMEDIATE for a change, which takes the write
  // lock first) now, ROLLBACK unless Commit was called.
  class TTransaction
  {
  public:
    TTransaction(TSessionDatabase& aDatabase, bool aChange, const char* aWhat);
    ~TTransaction();
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;
    void Commit();

  private:
    TSessionDatabase& mDatabase;
    const char* mWhat;
    bool mDone = false;
  };

  // The entry under aKey unless it expired by aNow.
  std::optional<TStoredSession> SelectEntry(std::string_view aKey, std::int64_t aNow, const char* aWhat);
  void StoreEntry(std::string_view aKey, const TStoredSession& aEntry, const char* aWhat);
  TOwnerState OwnerState(std::uint64_t aClaim, std::int64_t aNow, const char* aWhat);
  void StoreCheckIn(const TStoreInstance& aInstance, std::int64_t aNow, bool aGone, const char* aWhat);
  // A value of the meta table ("secret", "made"); throws when it is not there.
  std::string Meta(const char* aName);
  void InsertNotice(const TStoreNotice& aNotice, std::int64_t aNow, const char* aWhat);
  // The notices after aAfter, in order; aAfter moves to the last one read.
  std::vector<TStoreNotice> NoticesAfter(std::int64_t& aAfter);
  // The number of the newest notice; 0 without one.
  std::int64_t NewestNotice();
  // Entries expired by aNow, notices made before aNoticesBefore, check-ins
  // made at aCheckInsUntil or before.
  void DeleteOld(std::int64_t aNow, std::int64_t aNoticesBefore, std::int64_t aCheckInsUntil, const char* aWhat);
  // Records neither ended nor expired by aNow.
  std::size_t CountLive(std::int64_t aNow, const char* aWhat);

  struct TCloseDatabase
  {
    void operator()(sqlite3* aDb) const;
  };
  struct TFinalize
  {
    void operator()(sqlite3_stmt* aStatement) const;
  };
  using TStatement = std::unique_ptr<sqlite3_stmt, TFinalize>;

private:
  // Steps a statement: true for a row, false when done; throws otherwise.
  bool Step(sqlite3_stmt* aStatement, const char* aWhat);
  void Run(TStatement& aStatement, const char* aWhat);
  std::string Pragma(const std::string& aPragma);
  TStatement Prepare(const std::string& aSql);
  void Exec(const char* aSql);

  // First, so that it is closed after the statements are finalized.
  std::unique_ptr<sqlite3, TCloseDatabase> mDb;
  const std::string mName;
  const std::uint64_t mGeneration;

  TStatement mBegin;
  TStatement mBeginImmediate;
  TStatement mCommit;
  TStatement mRollback;
  TStatement mSelectEntry;
  TStatement mStoreEntry;
  TStatement mSelectCheckIn;
  TStatement mStoreCheckIn;
  TStatement mSelectMeta;
  TStatement mInsertNotice;
  TStatement mSelectNotices;
  TStatement mNewestNotice;
  TStatement mDeleteExpired;
  TStatement mDeleteNotices;
  TStatement mDeleteCheckIns;
  TStatement mCount;
};
