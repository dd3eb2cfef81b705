#include "filestore/FileSessionStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// PRAGMA application_id of a session store ("QLSS"): a database of another
// program is refused rather than given a table it never asked for.
constexpr int ApplicationId = 0x514C5353;
// PRAGMA user_version: the layout of the table below. A newer layout is
// refused; this program does not know what it may overwrite.
constexpr int SchemaVersion = 1;

constexpr const char* Schema =
    "CREATE TABLE sessions(key TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL, expires_at INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "CREATE INDEX sessions_by_expiry ON sessions(expires_at);";

struct TCloseDatabase
{
  void operator()(sqlite3* aDb) const { sqlite3_close_v2(aDb); }
};
struct TFinalize
{
  void operator()(sqlite3_stmt* aStatement) const { sqlite3_finalize(aStatement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TFinalize>;

// SQLite's message, with the operating system's reason when it has one
// ("unable to open database file: No such file or directory").
std::string DescribeError(sqlite3* aDb, int aCode)
{
  std::string reason = aDb ? sqlite3_errmsg(aDb) : sqlite3_errstr(aCode);
  const int systemError = aDb ? sqlite3_system_errno(aDb) : 0;
  if (systemError != 0 && (aCode & 0xFF) != SQLITE_BUSY)
    reason += std::string(": ") + std::strerror(systemError);
  return reason;
}

// Resets a statement on every way out, so that it holds no read lock
// between calls.
class TReset
{
public:
  explicit TReset(sqlite3_stmt* aStatement) : mStatement(aStatement) {}
  ~TReset()
  {
    sqlite3_reset(mStatement);
    sqlite3_clear_bindings(mStatement);
  }
  TReset(const TReset&) = delete;
  TReset& operator=(const TReset&) = delete;

private:
  sqlite3_stmt* mStatement;
};

int BusyMillis(std::chrono::milliseconds aBound)
{
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(aBound.count(), 0, INT_MAX));
}
} // namespace

class TFileSessionStore::TConnection
{
  // First, so that it is closed after the statements are finalized.
  std::unique_ptr<sqlite3, TCloseDatabase> mDb;

public:
  // Opens a connection and puts it in write-ahead-log mode; with aSetUp,
  // also checks the file is a session store, creating the table in an
  // empty one. aBusy: how long a statement waits for another process's
  // lock. Throws TSessionStoreError with the reason alone.
  TConnection(const fs::path& aFile, bool aSetUp, std::chrono::milliseconds aBusy)
  {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(aFile.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    mDb.reset(db); // closed on every way out, even when the open failed
    if (opened != SQLITE_OK)
      throw TSessionStoreError(DescribeError(db, opened));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyMillis(aBusy));
    // A file this process may not write opens read-only without a word.
    if (sqlite3_db_readonly(db, "main") == 1)
      throw TSessionStoreError("the file cannot be written");
    // The first statement reads the file's header: garbage fails here.
    if (Pragma("journal_mode=WAL") != "wal")
      throw TSessionStoreError("the file cannot be put in write-ahead-log mode");
    Pragma("synchronous=NORMAL");
    // Reads copy pages rather than map them: a file another program
    // truncates under a map would end this process with SIGBUS.
    Pragma("mmap_size=0");
    if (aSetUp)
      SetUp();
    mGet = Prepare("SELECT record FROM sessions WHERE key = ?1 AND expires_at > ?2");
    mPut = Prepare("INSERT INTO sessions(key, record, expires_at) VALUES(?1, ?2, ?3)"
                   " ON CONFLICT(key) DO UPDATE SET record = excluded.record, expires_at = excluded.expires_at");
    mDelete = Prepare("DELETE FROM sessions WHERE key = ?1");
    mDeleteExpired = Prepare("DELETE FROM sessions WHERE expires_at <= ?1");
    mCount = Prepare("SELECT count(*) FROM sessions");
  }

  sqlite3* Db() const { return mDb.get(); }
  std::string Reason(int aCode) const { return DescribeError(mDb.get(), aCode); }

  // Runs a statement that returns at most one row; its first column as
  // text (empty without a row).
  std::string Pragma(const std::string& aPragma)
  {
    TStatement statement = Prepare("PRAGMA " + aPragma);
    const int stepped = sqlite3_step(statement.get());
    if (stepped == SQLITE_ROW)
    {
      const unsigned char* text = sqlite3_column_text(statement.get(), 0);
      return text ? reinterpret_cast<const char*>(text) : "";
    }
    if (stepped != SQLITE_DONE)
      throw TSessionStoreError(Reason(stepped));
    return {};
  }

  TStatement Prepare(const std::string& aSql)
  {
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(mDb.get(), aSql.c_str(), -1, &statement, nullptr);
    TStatement owned(statement);
    if (prepared != SQLITE_OK)
      throw TSessionStoreError(Reason(prepared));
    return owned;
  }

  TStatement mGet;
  TStatement mPut;
  TStatement mDelete;
  TStatement mDeleteExpired;
  TStatement mCount;

private:
  void Exec(const char* aSql)
  {
    const int done = sqlite3_exec(mDb.get(), aSql, nullptr, nullptr, nullptr);
    if (done != SQLITE_OK)
      throw TSessionStoreError(Reason(done));
  }

  // Under a write lock, so that two processes opening a new file at once
  // create the table once.
  void SetUp()
  {
    Exec("BEGIN IMMEDIATE");
    try
    {
      const int application = std::stoi(Pragma("application_id"));
      const int version = std::stoi(Pragma("user_version"));
      if (application == 0 && version == 0 && Pragma("schema_version") == "0")
      {
        Exec(Schema);
        Exec(("PRAGMA application_id=" + std::to_string(ApplicationId)).c_str());
        Exec(("PRAGMA user_version=" + std::to_string(SchemaVersion)).c_str());
      }
      else if (application != ApplicationId)
        throw TSessionStoreError("the file is a database of another program, not a session store");
      else if (version != SchemaVersion)
        throw TSessionStoreError("the file is a session store of another version (layout " + std::to_string(version) +
                                 ", this program reads " + std::to_string(SchemaVersion) + ")");
      Exec("COMMIT");
    }
    catch (...)
    {
      sqlite3_exec(mDb.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
};

TFileSessionStore::TFileSessionStore(const fs::path& aFile, std::function<std::int64_t()> aNow)
    : mFile(aFile), mNow(std::move(aNow))
{
  const std::string prefix = "Session store " + mFile.string() + " cannot be opened: ";
  // SQLite would only say "unable to open database file".
  std::error_code error;
  const fs::path folder = mFile.has_parent_path() ? mFile.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error))
    throw TSessionStoreError(prefix + "its folder " + folder.string() + " does not exist");
  if (fs::is_directory(mFile, error))
    throw TSessionStoreError(prefix + "it is a folder, not a file");
  // Records hold what users typed: a new store is for this user alone, and
  // SQLite gives its log and index files the same mode.
  if (const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  try
  {
    mWriter = std::make_unique<TConnection>(mFile, true, WriteBusyTimeout);
  }
  catch (const TSessionStoreError& e)
  {
    throw TSessionStoreError(prefix + e.what());
  }
}

TFileSessionStore::~TFileSessionStore() = default;

std::unique_ptr<TFileSessionStore::TConnection> TFileSessionStore::TakeReader(std::chrono::milliseconds aBound)
{
  {
    std::lock_guard lock(mReadersMutex);
    if (!mIdleReaders.empty())
    {
      std::unique_ptr<TConnection> reader = std::move(mIdleReaders.back());
      mIdleReaders.pop_back();
      return reader;
    }
  }
  try
  {
    // Opening reads the file too: it waits no longer than the read.
    return std::make_unique<TConnection>(mFile, false, aBound);
  }
  catch (const TSessionStoreError& e)
  {
    throw TSessionStoreError("Session store " + mFile.string() + ": cannot open a connection: " + e.what());
  }
}

void TFileSessionStore::ReturnReader(std::unique_ptr<TConnection> aReader)
{
  std::lock_guard lock(mReadersMutex);
  mIdleReaders.push_back(std::move(aReader));
}

std::optional<std::string> TFileSessionStore::Get(std::string_view aKey, std::chrono::milliseconds aBound)
{
  std::unique_ptr<TConnection> reader = TakeReader(aBound);
  std::optional<std::string> record;
  int stepped = SQLITE_OK;
  {
    sqlite3_stmt* get = reader->mGet.get();
    TReset reset(get);
    sqlite3_busy_timeout(reader->Db(), BusyMillis(aBound));
    sqlite3_bind_text(get, 1, aKey.data(), static_cast<int>(aKey.size()), SQLITE_STATIC);
    sqlite3_bind_int64(get, 2, mNow());
    stepped = sqlite3_step(get);
    if (stepped == SQLITE_ROW)
    {
      const void* bytes = sqlite3_column_blob(get, 0);
      const int size = sqlite3_column_bytes(get, 0);
      record.emplace(static_cast<const char*>(bytes), bytes ? static_cast<std::size_t>(size) : 0);
    }
  }
  const std::string reason = stepped == SQLITE_ROW || stepped == SQLITE_DONE ? std::string() : reader->Reason(stepped);
  ReturnReader(std::move(reader));
  if (!reason.empty())
    throw TSessionStoreError("Session store " + mFile.string() + ": read failed: " + reason);
  return record;
}

namespace
{
void StepWrite(TFileSessionStore::TConnection& aWriter, sqlite3_stmt* aStatement, const fs::path& aFile,
               const char* aWhat)
{
  const int stepped = sqlite3_step(aStatement);
  if (stepped != SQLITE_DONE)
    throw TSessionStoreError("Session store " + aFile.string() + ": " + aWhat + " failed: " + aWriter.Reason(stepped));
}
} // namespace

void TFileSessionStore::Put(std::string_view aKey, std::string_view aRecord, std::int64_t aExpiresAt)
{
  std::lock_guard lock(mWriteMutex);
  sqlite3_stmt* put = mWriter->mPut.get();
  TReset reset(put);
  sqlite3_bind_text(put, 1, aKey.data(), static_cast<int>(aKey.size()), SQLITE_STATIC);
  // A zero-length blob binds as NULL when its pointer is null.
  sqlite3_bind_blob(put, 2, aRecord.empty() ? "" : aRecord.data(), static_cast<int>(aRecord.size()), SQLITE_STATIC);
  sqlite3_bind_int64(put, 3, aExpiresAt);
  StepWrite(*mWriter, put, mFile, "write");
}

void TFileSessionStore::Delete(std::string_view aKey)
{
  std::lock_guard lock(mWriteMutex);
  sqlite3_stmt* remove = mWriter->mDelete.get();
  TReset reset(remove);
  sqlite3_bind_text(remove, 1, aKey.data(), static_cast<int>(aKey.size()), SQLITE_STATIC);
  StepWrite(*mWriter, remove, mFile, "delete");
}

void TFileSessionStore::DeleteExpired(std::int64_t aNow)
{
  std::lock_guard lock(mWriteMutex);
  sqlite3_stmt* remove = mWriter->mDeleteExpired.get();
  TReset reset(remove);
  sqlite3_bind_int64(remove, 1, aNow);
  StepWrite(*mWriter, remove, mFile, "delete of expired records");
}

std::size_t TFileSessionStore::Count()
{
  std::lock_guard lock(mWriteMutex);
  sqlite3_stmt* count = mWriter->mCount.get();
  TReset reset(count);
  const int stepped = sqlite3_step(count);
  if (stepped != SQLITE_ROW)
    throw TSessionStoreError("Session store " + mFile.string() + ": count failed: " + mWriter->Reason(stepped));
  return static_cast<std::size_t>(sqlite3_column_int64(count, 0));
}
