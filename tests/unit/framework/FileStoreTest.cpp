#include "filestore/FileSessionStore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// The file store's own behaviours: the file, its layout, its sharing, its
// damage. The protocol's rules are the conformance table's
// (SessionStoreConformanceTest), as every store's are.
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
constexpr std::int64_t Later = 2'000'000;
const TStoreInstance First{"a", 1};
const TStoreInstance Second{"b", 2};

// Counts what it is told; the last WriteAllAgain's reason.
class TCounter : public TStoreWatcher
{
public:
  void Asked(std::string_view, std::uint64_t, std::uint64_t, std::string_view, std::uint64_t) override { Add(); }
  void Moved(std::string_view, std::uint64_t, std::uint64_t) override { Add(); }
  void Absent(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override { Add(); }
  void Ended(std::string_view, std::uint64_t) override { Add(); }
  void WriteAllAgain(std::string_view aWhy) override
  {
    {
      std::lock_guard lock(mMutex);
      mWhy.emplace_back(aWhy);
    }
    mChanged.notify_all();
  }
  // Waits up to 10 s for aCount notices (WriteAllAgain aside).
  std::size_t Notices(std::size_t aCount)
  {
    std::unique_lock lock(mMutex);
    mChanged.wait_for(lock, 10s, [&] { return mNotices >= aCount; });
    return mNotices;
  }
  // Waits up to 10 s for aCount WriteAllAgain.
  std::vector<std::string> WriteAllAgain(std::size_t aCount)
  {
    std::unique_lock lock(mMutex);
    mChanged.wait_for(lock, 10s, [&] { return mWhy.size() >= aCount; });
    return mWhy;
  }

private:
  void Add()
  {
    {
      std::lock_guard lock(mMutex);
      ++mNotices;
    }
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::size_t mNotices = 0;
  std::vector<std::string> mWhy;
};

// A fresh folder per test and process (CTest may run a test twice at once).
class FileStore : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mFolder = fs::temp_directory_path() / ("filestore-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mFolder);
    fs::create_directories(mFolder);
    mFile = mFolder / "sessions.db";
  }
  void TearDown() override { fs::remove_all(mFolder); }

  // A store whose clock is mNow.
  std::unique_ptr<TFileSessionStore> Open(const TStoreInstance& aInstance = First)
  {
    return std::make_unique<TFileSessionStore>(mFile, aInstance, [this] { return mNow.load(); });
  }

  static TSessionStore::TWritten Put(TSessionStore& aStore, std::string_view aKey, std::string_view aRecord,
                                     std::int64_t aExpiresAt = Later)
  {
    return aStore.Write(aKey, aRecord, aExpiresAt, {First.owner, First.claim, 0});
  }
  static std::optional<std::string> Get(TSessionStore& aStore, std::string_view aKey)
  {
    const TLookUp lookUp = aStore.Read(aKey, 1s);
    if (lookUp.kind != TLookUp::TKind::Found)
      return std::nullopt;
    return lookUp.session.record;
  }

  // Runs SQL on aFile through a connection of its own, as another program
  // would; the first column of the last row, if any.
  std::string RunSql(const fs::path& aFile, const char* aSql)
  {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(aFile.c_str(), &db), SQLITE_OK);
    std::string value;
    char* error = nullptr;
    const int done = sqlite3_exec(
        db, aSql,
        [](void* aValue, int aColumns, char** aTexts, char**) {
          if (aColumns > 0 && aTexts[0])
            *static_cast<std::string*>(aValue) = aTexts[0];
          return 0;
        },
        &value, &error);
    EXPECT_EQ(done, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return value;
  }

  fs::path mFolder;
  fs::path mFile;
  std::atomic<std::int64_t> mNow{1'000'000};
};
} // namespace

TEST(SessionStoreKey, IsTheSha256OfTheIdentifierInLowercaseHex)
{
  const std::pair<const char*, const char*> cases[] = {
    // Published SHA-256 test vectors.
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // A session identifier as a cookie would carry it.
    {"q1-_Zx8AAAAAAAAAAAAAAA", nullptr},
  };
  for (const auto& [identifier, expected] : cases)
  {
    SCOPED_TRACE(identifier);
    const std::string key = SessionStoreKey(identifier);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(key.find(identifier[0] ? identifier : "\x01"), std::string::npos) << "the identifier shows in its key";
    if (expected)
    {
      EXPECT_EQ(key, expected);
    }
  }
  EXPECT_NE(SessionStoreKey("q1-_Zx8AAAAAAAAAAAAAAA"), SessionStoreKey("q1-_Zx8AAAAAAAAAAAAAAB"));
}

TEST_F(FileStore, RecordsAreBytesAndOutliveTheStoreThatWroteThem)
{
  auto store = Open();
  EXPECT_EQ(store->Description(), "file:" + mFile.string());
  // NUL and high bytes come back as they went in, and an empty record is a
  // record.
  const std::string binary("\0\x01\xff record \0", 12);
  Put(*store, "a", binary);
  Put(*store, "b", "");
  EXPECT_EQ(Get(*store, "a"), binary);
  EXPECT_EQ(Get(*store, "b"), std::string());
  EXPECT_EQ(store->Count(), 2u);

  // Records hold what users typed: a new file is its owner's alone.
  EXPECT_EQ(fs::status(mFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The records and the site's secret outlive the store object.
  const std::vector<std::string> secrets = store->Secrets();
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].size(), 64u);
  EXPECT_EQ(secrets[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  store.reset();
  auto again = Open(Second);
  EXPECT_EQ(Get(*again, "a"), binary);
  EXPECT_EQ(again->Secrets(), secrets);
}

TEST_F(FileStore, DeleteExpiredRemovesExpiredEntriesOldNoticesAndOldCheckIns)
{
  auto store = Open();
  mNow += TSessionStore::RecoveryWindow.count(); // of the new file
  const std::int64_t now = mNow;
  Put(*store, "past", "x", now - 1);
  Put(*store, "now", "x", now); // expires at this very millisecond
  Put(*store, "next", "x", now + 1);
  Put(*store, "marker", "x");
  store->End("marker", {First.owner, First.claim, 1}, now + 1, false);
  store->Check();
  // Expired entries are never read, nor counted, even before they go.
  EXPECT_EQ(store->Read("past", 1s).kind, TLookUp::TKind::Missing);
  EXPECT_EQ(store->Read("now", 1s).kind, TLookUp::TKind::Missing);
  EXPECT_EQ(Get(*store, "next"), "x");
  EXPECT_EQ(store->Count(), 1u);
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM sessions"), "4");

  store->DeleteExpired(now);
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM sessions"), "2"); // next, marker
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM notices"), "1");  // the end's
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM checkins"), "1");

  // A notice goes once no poller can still need it; a check-in once it
  // would read Absent anyway.
  store->DeleteExpired(now + TFileSessionStore::NoticeLifetime.count());
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM notices"), "1");
  store->DeleteExpired(now + TFileSessionStore::NoticeLifetime.count() + 1);
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM notices"), "0");
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM checkins"), "0");
  EXPECT_EQ(RunSql(mFile, "SELECT count(*) FROM sessions"), "0");
}

TEST_F(FileStore, ANoticeIsToldAfterItsPrunedPredecessorsUnderANewNumber)
{
  // The poller asks for notices after the last number it saw: a number
  // used again once the newest notices were pruned would be skipped.
  auto writer = Open();
  auto watcher = Open(Second);
  TCounter counter;
  writer->Decline("k", Second);
  watcher->Watch(&counter);
  mNow += TFileSessionStore::NoticeLifetime.count() + 1;
  writer->DeleteExpired(mNow);
  ASSERT_EQ(RunSql(mFile, "SELECT count(*) FROM notices"), "0");
  writer->Decline("k", Second);
  EXPECT_EQ(counter.Notices(1), 1u);
  watcher->Watch(nullptr);
}

TEST_F(FileStore, ThreadsShareOneStore)
{
  auto store = Open();
  constexpr int Threads = 4;
  constexpr int PerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i)
      {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        if (Put(*store, key, key).result != TSessionStore::TWritten::TResult::Written || Get(*store, key) != key)
          ++wrong;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(store->Count(), std::size_t(Threads * PerThread));
}

TEST_F(FileStore, AStoreThatCannotBeOpenedNamesItsPathAndTheReason)
{
  struct TCase
  {
    const char* name;
    fs::path file;
    std::function<void()> prepare;
    const char* reason;
  };
  auto writeBytes = [](const fs::path& aFile, const std::string& aBytes) {
    std::ofstream(aFile, std::ios::binary) << aBytes;
  };
  std::string random(64 * 1024, '\0');
  std::mt19937 generator(7);
  for (char& c : random)
    c = static_cast<char>(generator());
  const TCase cases[] = {
    {"missing folder", mFolder / "missing" / "sessions.db", nullptr, "does not exist"},
    {"a folder in the way", mFolder / "folder", [&] { fs::create_directory(mFolder / "folder"); },
     "is a folder"},
    {"a file where a folder should be", mFolder / "plain" / "sessions.db",
     [&] { writeBytes(mFolder / "plain", "x"); }, "does not exist"},
    {"garbage", mFolder / "garbage.db", [&] { writeBytes(mFolder / "garbage.db", random); },
     "not a database"},
    {"a few bytes of text", mFolder / "short.db", [&] { writeBytes(mFolder / "short.db", "garbage\n"); },
     "not a database"},
    {"a store overwritten with garbage after its header", mFolder / "damaged.db",
     [&] {
       {
         TFileSessionStore store(mFolder / "damaged.db", First);
         for (int i = 0; i < 50; ++i)
           Put(store, std::to_string(i), std::string(2048, 'r'));
       }
       std::fstream file(mFolder / "damaged.db", std::ios::binary | std::ios::in | std::ios::out);
       file.seekp(100);
       file.write(random.data(), 8192);
     },
     "malformed"},
    {"another program's database", mFolder / "other.db",
     [&] { RunSql(mFolder / "other.db", "CREATE TABLE accounts(name TEXT)"); }, "another program"},
    {"a session store of a newer layout", mFolder / "newer.db",
     [&] {
       TFileSessionStore{mFolder / "newer.db", First};
       RunSql(mFolder / "newer.db", "PRAGMA user_version=3");
     },
     "another version"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    if (c.prepare)
      c.prepare();
    try
    {
      TFileSessionStore store(c.file, First);
      ADD_FAILURE() << "opened";
    }
    catch (const TSessionStoreError& e)
    {
      const std::string message = e.what();
      EXPECT_NE(message.find("Session store " + c.file.string() + " cannot be opened: "), std::string::npos)
          << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
}

TEST_F(FileStore, AFileOfTheFirstLayoutIsUpgradedAndItsSessionsDropped)
{
  // Layout 1, as the earlier program made it, with one record.
  RunSql(mFile, "CREATE TABLE sessions(key TEXT PRIMARY KEY NOT NULL, record BLOB NOT NULL,"
                " expires_at INTEGER NOT NULL) WITHOUT ROWID;"
                "CREATE INDEX sessions_by_expiry ON sessions(expires_at);"
                "INSERT INTO sessions VALUES('old', 'record', 9000000000000);"
                "PRAGMA application_id=1363956563; PRAGMA user_version=1;");
  auto store = Open();
  EXPECT_EQ(RunSql(mFile, "PRAGMA user_version"), "2");
  mNow += TSessionStore::RecoveryWindow.count(); // of the new layout
  EXPECT_EQ(store->Read("old", 1s).kind, TLookUp::TKind::Missing);
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_EQ(store->Secrets().size(), 1u);
  EXPECT_EQ(Put(*store, "new", "x").result, TSessionStore::TWritten::TResult::Written);
  store.reset();
  EXPECT_EQ(Get(*Open(), "new"), "x");
}

TEST_F(FileStore, AFileDeletedWhileRunningIsMadeAnewAndTheHoldersWriteAgain)
{
  auto first = Open();
  auto second = Open(Second);
  TCounter firstCounter;
  TCounter secondCounter;
  first->Watch(&firstCounter);
  second->Watch(&secondCounter);
  Put(*first, "s", "x");
  const std::vector<std::string> secrets = first->Secrets();
  mNow += TSessionStore::RecoveryWindow.count();

  // Deleted as an operator would: its -wal and -shm stay beside it.
  fs::remove(mFile);
  first->Check();
  ASSERT_TRUE(fs::exists(mFile));
  EXPECT_EQ(fs::status(mFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(first->Secrets(), secrets) << "made anew with the secret this process holds";
  // Nothing of the old file comes back through its log, and what the new
  // one does not hold reads Recovering for a while.
  EXPECT_EQ(first->Read("s", 1s).kind, TLookUp::TKind::Recovering);
  EXPECT_EQ(first->Count(), 0u);
  first->Check();
  EXPECT_EQ(firstCounter.WriteAllAgain(1), (std::vector<std::string>{"its file was deleted; made anew"}));

  // The other process finds another file at the path at its next check.
  second->Check();
  const std::vector<std::string> replaced = {"its file was deleted or replaced; opened anew"};
  EXPECT_EQ(secondCounter.WriteAllAgain(1), replaced);
  EXPECT_EQ(second->Secrets(), secrets);
  Put(*second, "s", "again");
  EXPECT_EQ(Get(*first, "s"), "again");
  // Both watch the new file; a WriteAllAgain still to be told would have
  // come before this notice: each was told once.
  first->Decline("k", Second);
  EXPECT_EQ(firstCounter.Notices(1), 1u);
  EXPECT_EQ(secondCounter.Notices(1), 1u);
  EXPECT_EQ(firstCounter.WriteAllAgain(1).size(), 1u);
  EXPECT_EQ(secondCounter.WriteAllAgain(1).size(), 1u);
  mNow += TSessionStore::RecoveryWindow.count();
  EXPECT_EQ(first->Read("t", 1s).kind, TLookUp::TKind::Missing);
  first->Watch(nullptr);
  second->Watch(nullptr);
}

TEST_F(FileStore, AFileReplacedWhileRunningIsOpenedAsItIs)
{
  auto store = Open();
  TCounter counter;
  store->Watch(&counter);
  Put(*store, "s", "old");
  // Another store file, with its own secret and record, moved in place; the
  // old file's -wal and -shm go (see the header).
  const fs::path other = mFolder / "other.db";
  {
    TFileSessionStore replacement(other, Second, [this] { return mNow.load(); });
    Put(replacement, "s", "replacement");
  }
  fs::rename(other, mFile);
  fs::remove(mFile.string() + "-wal");
  fs::remove(mFile.string() + "-shm");
  store->Check();
  EXPECT_EQ(counter.WriteAllAgain(1), (std::vector<std::string>{"its file was deleted or replaced; opened anew"}));
  EXPECT_EQ(Get(*store, "s"), "replacement");
  const std::vector<std::string> secrets = store->Secrets();
  ASSERT_EQ(secrets.size(), 2u) << "the file's secret first, then the one identifiers were made with before";
  EXPECT_NE(secrets[0], secrets[1]);
  store->Watch(nullptr);
}

TEST_F(FileStore, AProcessKilledWhileWritingLeavesAUsableStore)
{
  // A child writes without end and is killed at a moment it does not choose;
  // every record it had finished writing must be there afterwards.
  auto watcher = Open();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    try
    {
      TFileSessionStore store(mFile, Second);
      for (int i = 0;; ++i)
        Put(store, "k" + std::to_string(i), std::string(2048, static_cast<char>('a' + i % 26)));
    }
    catch (...)
    {
    }
    _exit(1);
  }
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((seen = watcher->Count()) < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  ASSERT_GE(seen, 200u) << "the writer did not get going";
  watcher.reset();

  auto store = Open();
  const std::size_t kept = store->Count();
  EXPECT_GE(kept, seen);
  for (std::size_t i = 0; i < kept; ++i)
    ASSERT_EQ(Get(*store, "k" + std::to_string(i)), std::string(2048, static_cast<char>('a' + i % 26))) << i;
  Put(*store, "after", "x");
  EXPECT_EQ(Get(*store, "after"), "x");
}
