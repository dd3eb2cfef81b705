#include "filestore/FileSessionStore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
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
  std::unique_ptr<TFileSessionStore> Open()
  {
    return std::make_unique<TFileSessionStore>(mFile, [this] { return mNow.load(); });
  }

  // Runs SQL on the file through a connection of its own, as another
  // program would.
  void RunSql(const fs::path& aFile, const char* aSql)
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(aFile.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int done = sqlite3_exec(db, aSql, nullptr, nullptr, &error);
    EXPECT_EQ(done, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  fs::path mFolder;
  fs::path mFile;
  std::atomic<std::int64_t> mNow{1'000'000};
};

constexpr std::int64_t Later = 2'000'000;
} // namespace

TEST(SessionStoreKey, IsTheSha256OfTheIdentifierInLowercaseHex)
{
  const std::pair<const char*, const char*> cases[] = {
    // Published SHA-256 test vectors.
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // A session identifier as the cookie carries it (22 base64url characters).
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

TEST_F(FileStore, PutGetReplaceDelete)
{
  auto store = Open();
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_EQ(store->Get("a", 100ms), std::nullopt);

  // Records are bytes: NUL and high bytes come back as they went in, and an
  // empty record is a record.
  const std::string binary("\0\x01\xff record \0", 12);
  store->Put("a", binary, Later);
  store->Put("b", "", Later);
  EXPECT_EQ(store->Get("a", 100ms), binary);
  EXPECT_EQ(store->Get("b", 100ms), std::string());
  EXPECT_EQ(store->Count(), 2u);

  store->Put("a", "second", Later);
  EXPECT_EQ(store->Get("a", 100ms), "second");
  EXPECT_EQ(store->Count(), 2u);

  store->Delete("a");
  store->Delete("a"); // nothing there: not an error
  EXPECT_EQ(store->Get("a", 100ms), std::nullopt);
  EXPECT_EQ(store->Get("b", 100ms), std::string());
  EXPECT_EQ(store->Count(), 1u);

  // Records hold what users typed: a new file is its owner's alone.
  EXPECT_EQ(fs::status(mFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A record outlives the store object that wrote it.
  store.reset();
  EXPECT_EQ(Open()->Get("b", 100ms), std::string());
}

TEST_F(FileStore, ExpiredRecordsAreNeverReturnedAndDeleteExpiredRemovesThem)
{
  auto store = Open();
  const std::int64_t now = mNow;
  store->Put("past", "x", now - 1);
  store->Put("now", "x", now); // expires at this very millisecond
  store->Put("next", "x", now + 1);
  store->Put("far", "x", Later);
  // Replacing moves the expiry too, either way.
  store->Put("renewed", "x", now - 5);
  store->Put("renewed", "x", now + 1);
  store->Put("shortened", "x", Later);
  store->Put("shortened", "x", now);

  const std::pair<const char*, bool> visible[] = {
    {"past", false}, {"now", false}, {"next", true}, {"far", true}, {"renewed", true}, {"shortened", false},
  };
  for (const auto& [key, expected] : visible)
  {
    SCOPED_TRACE(key);
    EXPECT_EQ(store->Get(key, 100ms).has_value(), expected);
  }
  // Until DeleteExpired, expired records are still held.
  EXPECT_EQ(store->Count(), 6u);

  store->DeleteExpired(now);
  EXPECT_EQ(store->Count(), 3u); // next, far, renewed

  // One millisecond later "next" and "renewed" have expired as well.
  mNow = now + 1;
  EXPECT_EQ(store->Get("next", 100ms), std::nullopt);
  EXPECT_EQ(store->Get("far", 100ms), "x");
  store->DeleteExpired(now + 1);
  EXPECT_EQ(store->Count(), 1u);
}

TEST_F(FileStore, TwoStoresOnOneFileSeeEachOthersWrites)
{
  auto first = Open();
  auto second = Open();
  first->Put("k", "from first", Later);
  EXPECT_EQ(second->Get("k", 100ms), "from first");
  second->Put("k", "from second", Later);
  EXPECT_EQ(first->Get("k", 100ms), "from second");
  second->Delete("k");
  EXPECT_EQ(first->Get("k", 100ms), std::nullopt);
  first->Put("e", "x", mNow - 1);
  second->DeleteExpired(mNow);
  EXPECT_EQ(first->Count(), 0u);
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
        store->Put(key, key, Later);
        if (store->Get(key, 1s) != key)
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
         TFileSessionStore store(mFolder / "damaged.db");
         for (int i = 0; i < 50; ++i)
           store.Put(std::to_string(i), std::string(2048, 'r'), Later);
       }
       std::fstream file(mFolder / "damaged.db", std::ios::binary | std::ios::in | std::ios::out);
       file.seekp(100);
       file.write(random.data(), 8192);
     },
     "malformed"},
    {"another program's database", mFolder / "other.db",
     [&] { RunSql(mFolder / "other.db", "CREATE TABLE accounts(name TEXT)"); }, "another program"},
    {"a session store of another layout", mFolder / "newer.db",
     [&] {
       TFileSessionStore{mFolder / "newer.db"};
       RunSql(mFolder / "newer.db", "PRAGMA user_version=2");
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
      TFileSessionStore store(c.file);
      ADD_FAILURE() << "opened";
    }
    catch (const TSessionStoreError& e)
    {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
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
      TFileSessionStore store(mFile);
      for (int i = 0;; ++i)
        store.Put("k" + std::to_string(i), std::string(2048, static_cast<char>('a' + i % 26)), Later);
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
    ASSERT_EQ(store->Get("k" + std::to_string(i), 1s), std::string(2048, static_cast<char>('a' + i % 26))) << i;
  store->Put("after", "x", Later);
  EXPECT_EQ(store->Get("after", 1s), "x");
}
