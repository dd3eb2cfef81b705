#include "filestore/SessionDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace
{
// PRAGMA application_id of a session store ("QLSS"): a database of another
// program is refused rather than given a table it never asked for.
constexpr int ApplicationId = 0x514C5353;
// PRAGMA user_version: the layout of the tables below. A newer layout is
// refused; this program does not know what it may overwrite. Layout 1 held
// one table of records (key, record, expiry).
constexpr int SchemaVersion = 2;
// A file with this user_version passes the version check in SetUp and is upgraded there: its
// sessions table is dropped and the full layout is made.
constexpr int FirstSchemaVersion = 1;

// Run as one Exec holding several statements. checkins.claim is an INTEGER PRIMARY KEY, so each
// claim's 64 bits are kept as the signed row id. The two indexes serve the range deletes in
// DeleteOld, on expires_at and on at.
constexpr const char* Schema =
    "CREATE TABLE sessions(key TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL, ended INTEGER NOT NULL,"
    " owner TEXT NOT NULL, claim INTEGER NOT NULL, epoch INTEGER NOT NULL, generation INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX sessions_by_expiry ON sessions(expires_at);"
    "CREATE TABLE checkins(claim INTEGER PRIMARY KEY, owner TEXT NOT NULL, beat INTEGER NOT NULL,"
    " gone INTEGER NOT NULL);"
    "CREATE TABLE meta(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
    // AUTOINCREMENT: a sequence number is never used twice, even once the
    // newest notices are pruned, so a poller never takes a new notice for
    // one it has seen.
    "CREATE TABLE notices(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " key TEXT NOT NULL, from_claim INTEGER NOT NULL, to_claim INTEGER NOT NULL, epoch INTEGER NOT NULL,"
    " to_owner TEXT NOT NULL);"
    "CREATE INDEX notices_by_time ON notices(at);";

// SQLite's message, with the operating system's reason when it has one
// ("unable to open database file: No such file or directory").
std::string DescribeError(sqlite3* aDb, int aCode)
{
  // With no connection handle there is no per-connection message, so the generic text for the code
  // is used.
  std::string reason = aDb ? sqlite3_errmsg(aDb) : sqlite3_errstr(aCode);
  const int systemError = aDb ? sqlite3_system_errno(aDb) : 0;
  // The low byte is compared because extended result codes are on, so every SQLITE_BUSY variant
  // matches. A busy error gets no system reason appended, whatever errno the connection holds.
  if (systemError != 0 && (aCode & 0xFF) != SQLITE_BUSY)
    reason += std::string(": ") + std::strerror(systemError);
  return reason;
}

// Resets a statement on every way out, so that it holds no read lock
// between calls and no binding outlives the text it points into.
class TReset
{
public:
  explicit TReset(sqlite3_stmt* aStatement) : mStatement(aStatement) {}
  ~TReset()
  {
    // Resetting ends the statement's read, and clearing the bindings drops the SQLITE_STATIC
    // pointers into caller-owned text.
    sqlite3_reset(mStatement);
    sqlite3_clear_bindings(mStatement);
  }
  TReset(const TReset&) = delete;
  TReset& operator=(const TReset&) = delete;

private:
  sqlite3_stmt* mStatement;
};

int BusyMillis(milliseconds aBound)
{
  // Negative bounds become 0 and huge ones INT_MAX. For example, milliseconds::max() gives
  // 2147483647 ms, about 24.8 days.
  return static_cast<int>(std::clamp<milliseconds::rep>(aBound.count(), 0, INT_MAX));
}

void BindText(sqlite3_stmt* aStatement, int aIndex, std::string_view aText)
{
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so aText must outlive the step;
  // the TReset in each caller clears the binding before the text can go.
  sqlite3_bind_text(aStatement, aIndex, aText.data(), static_cast<int>(aText.size()), SQLITE_STATIC);
}
void BindInteger(sqlite3_stmt* aStatement, int aIndex, std::int64_t aValue)
{
  sqlite3_bind_int64(aStatement, aIndex, aValue);
}
// Claims and generations are unsigned 64-bit; SQLite keeps their bits in
// its signed integers.
void BindNumber(sqlite3_stmt* aStatement, int aIndex, std::uint64_t aValue)
{
  // For example, 2^64-1 is stored as -1, and ColumnNumber casts it back to 2^64-1.
  sqlite3_bind_int64(aStatement, aIndex, static_cast<sqlite3_int64>(aValue));
}
std::uint64_t ColumnNumber(sqlite3_stmt* aStatement, int aColumn)
{
  return static_cast<std::uint64_t>(sqlite3_column_int64(aStatement, aColumn));
}
std::string ColumnText(sqlite3_stmt* aStatement, int aColumn)
{
  // Read as a blob so records with zero bytes come back whole; a NULL or empty column gives an
  // empty string.
  const void* bytes = sqlite3_column_blob(aStatement, aColumn);
  const int size = sqlite3_column_bytes(aStatement, aColumn);
  return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

// The kinds as the notices table numbers them.
int KindNumber(TStoreNotice::TKind aKind)
{
  // Stored as the enumerator plus one, so a 0 in the table never names a kind.
  return static_cast<int>(aKind) + 1;
}
std::optional<TStoreNotice::TKind> KindOf(std::int64_t aNumber)
{
  // Numbers outside 1 to Ended+1 give nullopt, and NoticesAfter skips such rows.
  if (aNumber < 1 || aNumber > static_cast<int>(TStoreNotice::TKind::Ended) + 1)
    return std::nullopt;
  return static_cast<TStoreNotice::TKind>(aNumber - 1);
}
} // namespace

void TSessionDatabase::TCloseDatabase::operator()(sqlite3* aDb) const
{
  sqlite3_close_v2(aDb);
}

void TSessionDatabase::TFinalize::operator()(sqlite3_stmt* aStatement) const
{
  sqlite3_finalize(aStatement);
}

TSessionDatabase::TSessionDatabase(const fs::path& aFile, std::string aName, std::uint64_t aGeneration,
                                   milliseconds aBusy)
    : mName(std::move(aName)), mGeneration(aGeneration)
{
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE, so a missing file fails here and is never made by this connection.
  // NOMUTEX gives the connection no lock of its own, so each connection must be used by one thread
  // at a time.
  const int opened = sqlite3_open_v2(aFile.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  mDb.reset(db); // closed on every way out, even when the open failed
  if (opened != SQLITE_OK)
    throw TSessionStoreError(DescribeError(db, opened));
  // Extended codes carry the detail, for example which kind of busy; hence the mask in
  // DescribeError.
  sqlite3_extended_result_codes(db, 1);
  SetBusy(aBusy);
  // A file this process may not write opens read-only without a word.
  if (sqlite3_db_readonly(db, "main") == 1)
    throw TSessionStoreError("the file cannot be written");
  // The first statement reads the file's header: garbage fails here.
  if (Pragma("journal_mode=WAL") != "wal")
    throw TSessionStoreError("the file cannot be put in write-ahead-log mode");
  // In WAL mode this syncs at checkpoints rather than at each commit.
  Pragma("synchronous=NORMAL");
  // Reads copy pages rather than map them: a file another program
  // truncates under a map would end this process with SIGBUS.
  Pragma("mmap_size=0");
}

TSessionDatabase::~TSessionDatabase() = default;

void TSessionDatabase::SetUp(const std::string& aSecret, std::int64_t aNow)
{
  Exec("BEGIN IMMEDIATE");
  try
  {
    const int application = std::stoi(Pragma("application_id"));
    const int version = std::stoi(Pragma("user_version"));
    // schema_version rises with every table change, so all three at zero means nothing has ever
    // been made in the file.
    const bool empty = application == 0 && version == 0 && Pragma("schema_version") == "0";
    if (!empty && application != ApplicationId)
      throw TSessionStoreError("the file is a database of another program, not a session store");
    // Layout 1 reaches this check only with the right application id. A user_version of 3, for
    // example, is refused.
    if (!empty && version != SchemaVersion && version != FirstSchemaVersion)
      throw TSessionStoreError("the file is a session store of another version (layout " + std::to_string(version) +
                               ", this program reads " + std::to_string(SchemaVersion) + ")");
    // A layout 2 file is left as it is, keeping its own secret and "made" time.
    if (empty || version == FirstSchemaVersion)
    {
      // Layout 1's sessions cannot be taken up any more (see
      // TFileSessionStore): its table goes.
      if (version == FirstSchemaVersion)
        Exec("DROP TABLE sessions");
      Exec(Schema);
      // aSecret is placed between single quotes unescaped, so it must hold none. "made" is set to
      // aNow.
      Exec(("INSERT INTO meta(name, value) VALUES('secret', '" + aSecret + "'), ('made', '" + std::to_string(aNow) +
            "')")
               .c_str());
      Exec(("PRAGMA application_id=" + std::to_string(ApplicationId)).c_str());
      Exec(("PRAGMA user_version=" + std::to_string(SchemaVersion)).c_str());
    }
    // BEGIN IMMEDIATE holds the write lock from the start, so of two processes setting up the same
    // empty file, only one makes the tables. The other then sees layout 2 and leaves it.
    Exec("COMMIT");
  }
  catch (...)
  {
    // The rollback's own result is ignored so that the first exception is the one rethrown.
    sqlite3_exec(mDb.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Prepared only after the tables exist, since preparing against a missing table fails.
  Prepare();
}

void TSessionDatabase::Prepare()
{
  mBegin = Prepare("BEGIN");
  mBeginImmediate = Prepare("BEGIN IMMEDIATE");
  mCommit = Prepare("COMMIT");
  mRollback = Prepare("ROLLBACK");
  // The expiry test makes an expired entry read as absent before DeleteExpired removes it.
  mSelectEntry = Prepare("SELECT record, ended, owner, claim, epoch, generation, expires_at FROM sessions"
                         " WHERE key = ?1 AND expires_at > ?2");
  // Replaces the whole row, so every column must be bound each time.
  mStoreEntry = Prepare("INSERT OR REPLACE INTO sessions(key, record, ended, owner, claim, epoch, generation,"
                        " expires_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  mSelectCheckIn = Prepare("SELECT beat, gone FROM checkins WHERE claim = ?1");
  mStoreCheckIn = Prepare("INSERT OR REPLACE INTO checkins(claim, owner, beat, gone) VALUES(?1, ?2, ?3, ?4)");
  mSelectMeta = Prepare("SELECT value FROM meta WHERE name = ?1");
  mInsertNotice = Prepare("INSERT INTO notices(at, kind, key, from_claim, to_claim, epoch, to_owner)"
                          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  // On the table's key: a range from the last notice read.
  mSelectNotices = Prepare("SELECT seq, kind, key, from_claim, to_claim, epoch, to_owner FROM notices"
                           " WHERE seq > ?1 ORDER BY seq LIMIT 256");
  // coalesce gives 0 for an empty table, and AUTOINCREMENT numbers start at 1, so "after 0" misses
  // none.
  mNewestNotice = Prepare("SELECT coalesce(max(seq), 0) FROM notices");
  mDeleteExpired = Prepare("DELETE FROM sessions WHERE expires_at <= ?1");
  mDeleteNotices = Prepare("DELETE FROM notices WHERE at < ?1");
  mDeleteCheckIns = Prepare("DELETE FROM checkins WHERE beat <= ?1");
  // Ended markers and expired entries are not counted.
  mCount = Prepare("SELECT count(*) FROM sessions WHERE ended = 0 AND expires_at > ?1");
}

void TSessionDatabase::SetBusy(milliseconds aBusy)
{
  sqlite3_busy_timeout(mDb.get(), BusyMillis(aBusy));
}

bool TSessionDatabase::Step(sqlite3_stmt* aStatement, const char* aWhat)
{
  // Returns true for each row and false at the end. Any other code throws, and the caller's TReset
  // still resets the statement.
  const int stepped = sqlite3_step(aStatement);
  if (stepped == SQLITE_ROW)
    return true;
  if (stepped != SQLITE_DONE)
    throw TSessionStoreError(mName + ": " + aWhat + " failed: " + DescribeError(mDb.get(), stepped));
  return false;
}

void TSessionDatabase::Run(TStatement& aStatement, const char* aWhat)
{
  TReset reset(aStatement.get());
  Step(aStatement.get(), aWhat);
}

TSessionDatabase::TTransaction::TTransaction(TSessionDatabase& aDatabase, bool aChange, const char* aWhat)
    : mDatabase(aDatabase), mWhat(aWhat)
{
  // BEGIN IMMEDIATE takes the write lock before any read, so a change never fails midway upgrading
  // from a read lock. Plain BEGIN, for reads only, takes no lock until its first read.
  mDatabase.Run(aChange ? mDatabase.mBeginImmediate : mDatabase.mBegin, aWhat);
}

TSessionDatabase::TTransaction::~TTransaction()
{
  if (!mDone)
  {
    // Its result is ignored since a destructor must not throw. This runs when Commit was never
    // reached or threw.
    TReset reset(mDatabase.mRollback.get());
    sqlite3_step(mDatabase.mRollback.get());
  }
}

void TSessionDatabase::TTransaction::Commit()
{
  // mDone is set only after COMMIT succeeds; if COMMIT throws, the destructor rolls back.
  mDatabase.Run(mDatabase.mCommit, mWhat);
  mDone = true;
}

std::optional<TStoredSession> TSessionDatabase::SelectEntry(std::string_view aKey, std::int64_t aNow, const char* aWhat)
{
  // Gives nullopt both for a missing key and for an expired entry.
  sqlite3_stmt* select = mSelectEntry.get();
  TReset reset(select);
  BindText(select, 1, aKey);
  BindInteger(select, 2, aNow);
  if (!Step(select, aWhat))
    return std::nullopt;
  TStoredSession entry;
  entry.record = ColumnText(select, 0);
  entry.ended = sqlite3_column_int(select, 1) != 0;
  entry.owner = ColumnText(select, 2);
  entry.claim = ColumnNumber(select, 3);
  entry.epoch = ColumnNumber(select, 4);
  entry.generation = ColumnNumber(select, 5);
  entry.expiresAt = sqlite3_column_int64(select, 6);
  return entry;
}

void TSessionDatabase::StoreEntry(std::string_view aKey, const TStoredSession& aEntry, const char* aWhat)
{
  sqlite3_stmt* store = mStoreEntry.get();
  TReset reset(store);
  BindText(store, 1, aKey);
  // A zero-length blob binds as NULL when its pointer is null.
  sqlite3_bind_blob(store, 2, aEntry.record.empty() ? "" : aEntry.record.data(), static_cast<int>(aEntry.record.size()),
                    SQLITE_STATIC);
  BindInteger(store, 3, aEntry.ended ? 1 : 0);
  BindText(store, 4, aEntry.owner);
  BindNumber(store, 5, aEntry.claim);
  BindNumber(store, 6, aEntry.epoch);
  BindNumber(store, 7, aEntry.generation);
  BindInteger(store, 8, aEntry.expiresAt);
  Step(store, aWhat);
}

TOwnerState TSessionDatabase::OwnerState(std::uint64_t aClaim, std::int64_t aNow, const char* aWhat)
{
  sqlite3_stmt* select = mSelectCheckIn.get();
  TReset reset(select);
  BindNumber(select, 1, aClaim);
  // No row for the claim means the owner never checked in, or its check-in was deleted by
  // DeleteOld.
  if (!Step(select, aWhat))
    return TOwnerState::Absent;
  return OwnerStateAt(sqlite3_column_int64(select, 0), sqlite3_column_int(select, 1) != 0, aNow);
}

void TSessionDatabase::StoreCheckIn(const TStoreInstance& aInstance, std::int64_t aNow, bool aGone, const char* aWhat)
{
  sqlite3_stmt* store = mStoreCheckIn.get();
  TReset reset(store);
  BindNumber(store, 1, aInstance.claim);
  BindText(store, 2, aInstance.owner);
  BindInteger(store, 3, aNow);
  BindInteger(store, 4, aGone ? 1 : 0);
  Step(store, aWhat);
}

std::string TSessionDatabase::Meta(const char* aName)
{
  sqlite3_stmt* select = mSelectMeta.get();
  TReset reset(select);
  BindText(select, 1, aName);
  if (!Step(select, "reading its meta table"))
    throw TSessionStoreError(mName + ": the file has no " + aName);
  return ColumnText(select, 0);
}

void TSessionDatabase::InsertNotice(const TStoreNotice& aNotice, std::int64_t aNow, const char* aWhat)
{
  sqlite3_stmt* insert = mInsertNotice.get();
  TReset reset(insert);
  BindInteger(insert, 1, aNow);
  BindInteger(insert, 2, KindNumber(aNotice.kind));
  BindText(insert, 3, aNotice.key);
  BindNumber(insert, 4, aNotice.fromClaim);
  BindNumber(insert, 5, aNotice.toClaim);
  BindNumber(insert, 6, aNotice.epoch);
  BindText(insert, 7, aNotice.toOwner);
  Step(insert, aWhat);
}

std::vector<TStoreNotice> TSessionDatabase::NoticesAfter(std::int64_t& aAfter)
{
  std::vector<TStoreNotice> notices;
  sqlite3_stmt* select = mSelectNotices.get();
  TReset reset(select);
  BindInteger(select, 1, aAfter);
  while (Step(select, "reading notices"))
  {
    // The position advances past every row, skipped kinds included, so an unknown notice is not
    // read again on the next call.
    aAfter = sqlite3_column_int64(select, 0);
    const std::optional<TStoreNotice::TKind> kind = KindOf(sqlite3_column_int64(select, 1));
    if (!kind)
      continue;
    TStoreNotice& notice = notices.emplace_back();
    notice.kind = *kind;
    notice.key = ColumnText(select, 2);
    notice.fromClaim = ColumnNumber(select, 3);
    notice.toClaim = ColumnNumber(select, 4);
    notice.epoch = ColumnNumber(select, 5);
    notice.toOwner = ColumnText(select, 6);
  }
  return notices;
}

std::int64_t TSessionDatabase::NewestNotice()
{
  sqlite3_stmt* select = mNewestNotice.get();
  TReset reset(select);
  // An aggregate always yields one row, so column 0 is read without testing Step's result.
  Step(select, "reading notices");
  return sqlite3_column_int64(select, 0);
}

void TSessionDatabase::DeleteOld(std::int64_t aNow, std::int64_t aNoticesBefore, std::int64_t aCheckInsUntil,
                                 const char* aWhat)
{
  const std::pair<TStatement*, std::int64_t> deletes[] = {
    {&mDeleteExpired, aNow}, {&mDeleteNotices, aNoticesBefore}, {&mDeleteCheckIns, aCheckInsUntil}};
  // Each delete has its own bound: entries by expiry, notices by time, check-ins by last beat.
  for (const auto& [statement, bound] : deletes)
  {
    TReset reset(statement->get());
    BindInteger(statement->get(), 1, bound);
    Step(statement->get(), aWhat);
  }
}

std::size_t TSessionDatabase::CountLive(std::int64_t aNow, const char* aWhat)
{
  sqlite3_stmt* count = mCount.get();
  TReset reset(count);
  BindInteger(count, 1, aNow);
  Step(count, aWhat);
  // count(*) always yields one row.
  return static_cast<std::size_t>(sqlite3_column_int64(count, 0));
}

std::string TSessionDatabase::Pragma(const std::string& aPragma)
{
  // Prepared anew on each call and finalized on return. Only column 0 of the first row is
  // returned, and no row gives an empty string.
  TStatement statement = Prepare("PRAGMA " + aPragma);
  const int stepped = sqlite3_step(statement.get());
  if (stepped == SQLITE_ROW)
  {
    const unsigned char* text = sqlite3_column_text(statement.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  if (stepped != SQLITE_DONE)
    throw TSessionStoreError(DescribeError(mDb.get(), stepped));
  return {};
}

TSessionDatabase::TStatement TSessionDatabase::Prepare(const std::string& aSql)
{
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(mDb.get(), aSql.c_str(), -1, &statement, nullptr);
  // Owned before the check, so a partly prepared statement is finalized even when preparing fails.
  TStatement owned(statement);
  if (prepared != SQLITE_OK)
    throw TSessionStoreError(DescribeError(mDb.get(), prepared));
  return owned;
}

void TSessionDatabase::Exec(const char* aSql)
{
  // sqlite3_exec runs every statement in the string, which Schema relies on; no rows are
  // collected.
  const int done = sqlite3_exec(mDb.get(), aSql, nullptr, nullptr, nullptr);
  if (done != SQLITE_OK)
    throw TSessionStoreError(DescribeError(mDb.get(), done));
}
