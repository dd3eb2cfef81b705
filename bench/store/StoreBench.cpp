// Compares the two embedded databases the session store could use, on the
// operations it makes: put (one transaction each, as the writer does), get of
// a random key, delete; 2 KiB records. Each in its crash-safe setting:
//   lmdb-sync    LMDB, every commit synced (its default)
//   lmdb-nosync  LMDB, MDB_NOSYNC: survives a killed process, not a power cut
//   sqlite-full  SQLite WAL, synchronous=FULL: every commit synced
//   sqlite-normal SQLite WAL, synchronous=NORMAL: survives a killed process
// Build: g++ -O2 -std=c++20 StoreBench.cpp -llmdb -lsqlite3 -o store-bench
// Run:   ./store-bench FOLDER [KEYS] [SYNCED_KEYS]
#include <lmdb.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace
{
// Multiplies the index by an odd constant, wrapped to 32 bits, and prints it as 64 zero-padded hex
// digits. An odd multiplier is invertible modulo 2^32, so distinct indices give distinct keys, yet
// consecutive indices land far apart in key order; Key(0) is 64 zeros.
std::string Key(int aIndex)
{
  char text[65];
  std::snprintf(text, sizeof text, "%064x", aIndex * 2654435761u);
  return text;
}

// Exits with status 1 at the first failed step and names it, so a broken run prints no further
// timings.
void Check(bool aOk, const char* aWhat)
{
  if (!aOk)
  {
    std::fprintf(stderr, "failed: %s\n", aWhat);
    std::exit(1);
  }
}

// For example, 5000 ops over 2 s print 2500 ops/s and 400 us/op.
void Report(const char* aName, const char* aOp, int aCount, TClock::time_point aStart)
{
  const double seconds = std::chrono::duration<double>(TClock::now() - aStart).count();
  std::printf("%-14s %-7s %7d ops %9.0f ops/s %8.1f us/op\n", aName, aOp, aCount, aCount / seconds,
              seconds * 1e6 / aCount);
}

// Times aKeys puts, then aKeys random gets, then aKeys deletes on a fresh LMDB file, one
// transaction per operation.
void RunLmdb(const fs::path& aFile, bool aSync, int aKeys)
{
  const char* name = aSync ? "lmdb-sync" : "lmdb-nosync";
  MDB_env* env = nullptr;
  Check(mdb_env_create(&env) == 0, "mdb_env_create");
  // A 4 GiB map leaves ample room for the default 100000 records of 2 KiB.
  mdb_env_set_mapsize(env, std::size_t(4) << 30);
  // MDB_NOSUBDIR makes aFile the data file itself, with its lock file beside it under a "-lock"
  // suffix, which main removes.
  Check(mdb_env_open(env, aFile.c_str(), MDB_NOSUBDIR | MDB_NOTLS | (aSync ? 0 : MDB_NOSYNC), 0600) == 0, "open");
  MDB_dbi dbi;
  MDB_txn* txn = nullptr;
  // The unnamed database is opened once in its own committed transaction, and its handle stays
  // usable by every later transaction.
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_commit(txn);
  const std::string record(2048, 'r');
  // A fixed seed gives every backend the same lookup sequence.
  std::mt19937 random(1);

  auto start = TClock::now();
  for (int i = 0; i < aKeys; ++i)
  {
    std::string key = Key(i);
    MDB_val k{key.size(), key.data()}, v{record.size(), const_cast<char*>(record.data())};
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "begin");
    Check(mdb_put(txn, dbi, &k, &v, 0) == 0, "put");
    Check(mdb_txn_commit(txn) == 0, "commit");
  }
  Report(name, "put", aKeys, start);

  start = TClock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < aKeys; ++i)
  {
    // Every index below aKeys was put above, so every lookup should hit.
    std::string key = Key(static_cast<int>(random() % aKeys));
    MDB_val k{key.size(), key.data()}, v;
    Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "begin read");
    Check(mdb_get(txn, dbi, &k, &v) == 0, "get");
    // The value points into the memory map and is valid only until the transaction ends, so it is
    // copied out before the abort.
    bytes += std::string(static_cast<const char*>(v.mv_data), v.mv_size).size();
    mdb_txn_abort(txn);
  }
  Report(name, "get", aKeys, start);
  // Confirms that each get found a full 2048-byte record.
  Check(bytes == std::size_t(aKeys) * 2048, "bytes read");

  start = TClock::now();
  for (int i = 0; i < aKeys; ++i)
  {
    std::string key = Key(i);
    MDB_val k{key.size(), key.data()};
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "begin");
    Check(mdb_del(txn, dbi, &k, nullptr) == 0, "del");
    Check(mdb_txn_commit(txn) == 0, "commit");
  }
  Report(name, "delete", aKeys, start);
  mdb_env_close(env);
}

// Runs one SQL statement without a result callback; on error it prints the statement and message,
// then exits.
void Exec(sqlite3* aDb, const char* aSql)
{
  char* error = nullptr;
  if (sqlite3_exec(aDb, aSql, nullptr, nullptr, &error) != SQLITE_OK)
  {
    std::fprintf(stderr, "%s: %s\n", aSql, error);
    std::exit(1);
  }
}

// Runs the same three timed phases as RunLmdb. With no explicit BEGIN, each step is its own
// autocommit transaction, matching one LMDB transaction per operation.
void RunSqlite(const fs::path& aFile, bool aFull, int aKeys)
{
  const char* name = aFull ? "sqlite-full" : "sqlite-normal";
  sqlite3* db = nullptr;
  Check(sqlite3_open(aFile.c_str(), &db) == SQLITE_OK, "sqlite3_open");
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, aFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  // Setting SQLITE_MMAP to any value adds a 1 GiB memory map.
  if (std::getenv("SQLITE_MMAP"))
    Exec(db, "PRAGMA mmap_size=1073741824");
  // Puts store e = 1000000 and gets require e > 0, so every row matches while the comparison is
  // still evaluated.
  Exec(db, "CREATE TABLE IF NOT EXISTS s(k BLOB PRIMARY KEY, v BLOB NOT NULL, e INTEGER NOT NULL) WITHOUT ROWID");
  sqlite3_stmt *put, *get, *del;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO s(k,v,e) VALUES(?,?,?)", -1, &put, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM s WHERE k=? AND e>?", -1, &get, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM s WHERE k=?", -1, &del, nullptr);
  const std::string record(2048, 'r');
  std::mt19937 random(1);

  auto start = TClock::now();
  for (int i = 0; i < aKeys; ++i)
  {
    std::string key = Key(i);
    // The key string dies each iteration, so SQLite must copy it; the record outlives every step,
    // so SQLITE_STATIC skips the copy.
    sqlite3_bind_blob(put, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(put, 2, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    sqlite3_bind_int64(put, 3, 1'000'000);
    Check(sqlite3_step(put) == SQLITE_DONE, "put");
    sqlite3_reset(put);
  }
  Report(name, "put", aKeys, start);

  start = TClock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < aKeys; ++i)
  {
    std::string key = Key(static_cast<int>(random() % aKeys));
    sqlite3_bind_blob(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(get, 2, 0);
    Check(sqlite3_step(get) == SQLITE_ROW, "get");
    // The column pointer is valid only until reset, so the bytes are copied first.
    bytes += std::string(static_cast<const char*>(sqlite3_column_blob(get, 0)), sqlite3_column_bytes(get, 0)).size();
    sqlite3_reset(get);
  }
  Report(name, "get", aKeys, start);
  Check(bytes == std::size_t(aKeys) * 2048, "bytes read");

  start = TClock::now();
  for (int i = 0; i < aKeys; ++i)
  {
    std::string key = Key(i);
    sqlite3_bind_blob(del, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(del) == SQLITE_DONE, "del");
    sqlite3_reset(del);
  }
  Report(name, "delete", aKeys, start);
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_finalize(del);
  sqlite3_close(db);
}
} // namespace

int main(int aArgc, char** aArgv)
{
  if (aArgc < 2)
  {
    std::fprintf(stderr, "usage: %s FOLDER [KEYS] [SYNCED_KEYS]\n", aArgv[0]);
    return 2;
  }
  const fs::path folder = aArgv[1];
  const int keys = aArgc > 2 ? std::atoi(aArgv[2]) : 100'000;
  // Synced runs wait for the disk on each commit, so they default to 5000 keys instead of 100000.
  const int syncedKeys = aArgc > 3 ? std::atoi(aArgv[3]) : 5'000;
  fs::create_directories(folder);
  // Deletes a database file and its LMDB lock, SQLite WAL and shared-memory sidecars, then returns
  // its path, so each run starts empty.
  auto fresh = [&](const char* aName) {
    for (const char* suffix : {"", "-lock", "-wal", "-shm"})
      fs::remove(folder / (std::string(aName) + suffix));
    return folder / aName;
  };
  RunLmdb(fresh("nosync.mdb"), false, keys);
  RunSqlite(fresh("normal.db"), false, keys);
  RunLmdb(fresh("sync.mdb"), true, syncedKeys);
  RunSqlite(fresh("full.db"), true, syncedKeys);
  // Removes every file the runs created.
  for (const char* name : {"nosync.mdb", "normal.db", "sync.mdb", "full.db"})
    fresh(name);
  return 0;
}
