/*
 * Keeps sessions in a SQLite file shared by the processes of one machine. Owner changes run on one
 * writer connection under mWriteMutex; reads and take-over requests use pooled reader connections,
 * each tagged with the generation of the file it was opened on. Check compares the file's device
 * and inode with those Open recorded and, when the file is gone or replaced, opens it again under
 * a new generation, so older connections are dropped when next taken or returned. Watch starts a
 * thread that polls for notices and delivers them to the watcher.
 */
#include "filestore/FileSessionStore.h"

#include "filestore/SessionDatabase.h"
#include "session/StoreRules.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace
{
// A lock on the file's folder while the file is made, so that processes
// finding it missing at once make it once (flock, between processes of this
// machine). A folder that cannot be opened to lock is made without one.
class TFolderLock
{
public:
  // When flock fails with anything but EINTR, the loop ends and the file is made without the lock,
  // as for a folder that cannot be opened.
  explicit TFolderLock(const fs::path& aFolder)
      : mFd(::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
  {
    if (mFd >= 0)
      while (::flock(mFd, LOCK_EX) != 0 && errno == EINTR)
      {
      }
  }
  ~TFolderLock()
  {
    if (mFd >= 0)
      ::close(mFd); // releases the lock
  }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

private:
  int mFd;
};
} // namespace

// The folder and file checks exist to give a clear message; an error while checking the folder
// makes is_directory false, which is reported as the folder not existing. Open's own errors get
// the same prefix.
TFileSessionStore::TFileSessionStore(const fs::path& aFile, TStoreInstance aInstance,
                                     std::function<std::int64_t()> aNow)
    : mFile(aFile), mInstance(std::move(aInstance)), mNow(std::move(aNow))
{
  const std::string prefix = "Session store " + mFile.string() + " cannot be opened: ";
  // SQLite would only say "unable to open database file".
  std::error_code error;
  const fs::path folder = mFile.has_parent_path() ? mFile.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error))
    throw TSessionStoreError(prefix + "its folder " + folder.string() + " does not exist");
  if (fs::is_directory(mFile, error))
    throw TSessionStoreError(prefix + "it is a folder, not a file");
  try
  {
    Open();
  }
  catch (const TSessionStoreError& e)
  {
    throw TSessionStoreError(prefix + e.what());
  }
}

// Stops and joins the polling thread before the members it reads are destroyed.
TFileSessionStore::~TFileSessionStore()
{
  Watch(nullptr);
}

// The secret handed to SetUp is the newest one known, or a new one at the first opening;
// afterwards the secret actually stored in the file is read back, and that one is put first in
// mSecrets.
void TFileSessionStore::Open()
{
  std::string secret;
  {
    std::lock_guard lock(mSecretsMutex);
    secret = mSecrets.empty() ? NewStoreSecret() : mSecrets.front();
  }
  // Computed here but stored only at the end, so readers and the poller keep the old generation
  // until the new writer, identity and times are in place.
  const std::uint64_t generation = mGeneration.load() + 1;
  std::unique_ptr<TSessionDatabase> writer;
  struct stat opened = {};
  {
    const fs::path folder = mFile.has_parent_path() ? mFile.parent_path() : fs::path(".");
    // Held across the stat, the creation and SetUp, and released at the end of this block, before
    // the meta table is read.
    TFolderLock lock(folder);
    struct stat existing = {};
    if (::stat(mFile.c_str(), &existing) != 0)
    {
      if (errno != ENOENT)
        throw TSessionStoreError(std::strerror(errno));
      // What a deleted file left beside it would be read as this one's log.
      std::error_code ignored;
      fs::remove(mFile.string() + "-wal", ignored);
      fs::remove(mFile.string() + "-shm", ignored);
      // Records hold what users typed: a new store is for this user alone,
      // and SQLite gives its log and index files the same mode.
      const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // EEXIST means another creator made the file between the stat and here; it is then simply
      // opened below.
      if (fd < 0 && errno != EEXIST)
        throw TSessionStoreError(std::strerror(errno));
      if (fd >= 0)
        ::close(fd);
    }
    // The writer waits up to WriteBusyTimeout for the file's locks, whereas readers wait no longer
    // than their caller's bound.
    writer = std::make_unique<TSessionDatabase>(mFile, "Session store " + mFile.string(), generation, WriteBusyTimeout);
    // A file made at this process's first opening holds no one's sessions
    // yet; one made anew after a deletion is filled again by the processes
    // that hold them, and reads as Recovering meanwhile.
    writer->SetUp(secret, generation == 1 ? 0 : mNow());
    if (::stat(mFile.c_str(), &opened) != 0)
      throw TSessionStoreError(std::strerror(errno));
  }
  std::string fileSecret;
  std::int64_t madeAt = 0;
  std::int64_t newestNotice = 0;
  {
    TSessionDatabase::TTransaction reading(*writer, false, "reading its meta table");
    fileSecret = writer->Meta("secret");
    madeAt = std::stoll(writer->Meta("made"));
    newestNotice = writer->NewestNotice();
    reading.Commit();
  }
  {
    std::lock_guard lock(mSecretsMutex);
    // Erasing first keeps each secret once, newest first: with {A, B} and a file secret B, the
    // list becomes {B, A}.
    std::erase(mSecrets, fileSecret);
    mSecrets.insert(mSecrets.begin(), fileSecret);
  }
  mWriter = std::move(writer);
  mDevice = opened.st_dev;
  mInode = opened.st_ino;
  mMadeAt = madeAt;
  mNoticesFrom = newestNotice;
  mGeneration = generation; // last: a poller that sees it sees the above

  std::lock_guard lock(mReadersMutex);
  mIdleReaders.clear();
}

// Null only after Check has dropped the writer and could not open the file again; every owner
// change then fails with this error until a later Check succeeds.
TSessionDatabase& TFileSessionStore::Writer()
{
  if (!mWriter)
    throw TSessionStoreError("Session store " + mFile.string() + ": the file could not be opened again");
  return *mWriter;
}

// Reuses the most recently returned idle connection of the current generation, with its lock wait
// set to aBound; idle ones of an older generation are destroyed on the way. A new connection is
// opened only when none is left.
std::unique_ptr<TSessionDatabase> TFileSessionStore::TakeReader(milliseconds aBound)
{
  {
    std::lock_guard lock(mReadersMutex);
    while (!mIdleReaders.empty())
    {
      std::unique_ptr<TSessionDatabase> reader = std::move(mIdleReaders.back());
      mIdleReaders.pop_back();
      if (reader->Generation() == mGeneration.load())
      {
        reader->SetBusy(aBound);
        return reader;
      }
    }
  }
  try
  {
    // Opening reads the file too: it waits no longer than the call.
    auto reader =
        std::make_unique<TSessionDatabase>(mFile, "Session store " + mFile.string(), mGeneration.load(), aBound);
    reader->Prepare();
    return reader;
  }
  catch (const TSessionStoreError& e)
  {
    throw TSessionStoreError("Session store " + mFile.string() + ": cannot open a connection: " + e.what());
  }
}

// A connection is pooled only when its generation is current and is otherwise destroyed here. A
// caller that throws before returning it loses it the same way, as its unique_ptr goes out of
// scope.
void TFileSessionStore::ReturnReader(std::unique_ptr<TSessionDatabase> aReader)
{
  if (aReader->Generation() != mGeneration.load())
    return; // a connection to a file no longer there
  std::lock_guard lock(mReadersMutex);
  mIdleReaders.push_back(std::move(aReader));
}

// Runs on a pooled reader, not under mWriteMutex, so it waits for the file at most aBound. Any
// notice aChange sets is inserted in the same write transaction, and Commit is reached only when
// both succeed.
template <class TChange>
auto TFileSessionStore::ChangeAsTaker(milliseconds aBound, const char* aWhat, TChange&& aChange)
{
  std::unique_ptr<TSessionDatabase> reader = TakeReader(aBound);
  std::optional<TStoreNotice> notice;
  auto result = [&] {
    TSessionDatabase::TTransaction change(*reader, true, aWhat);
    auto answer = aChange(*reader, notice);
    if (notice)
      reader->InsertNotice(*notice, mNow(), aWhat);
    change.Commit();
    return answer;
  }();
  ReturnReader(std::move(reader));
  return result;
}

// Runs on the one writer under mWriteMutex: this process's owner changes run one at a time, and
// Check cannot swap the writer while one runs.
template <class TChange>
auto TFileSessionStore::ChangeAsOwner(const char* aWhat, TChange&& aChange)
{
  std::lock_guard lock(mWriteMutex);
  TSessionDatabase& writer = Writer();
  std::optional<TStoreNotice> notice;
  TSessionDatabase::TTransaction change(writer, true, aWhat);
  auto answer = aChange(writer, notice);
  if (notice)
    writer.InsertNotice(*notice, mNow(), aWhat);
  change.Commit();
  return answer;
}

std::string TFileSessionStore::KeyOf(std::string_view aIdentifier)
{
  return SessionStoreKey(aIdentifier);
}

std::vector<std::string> TFileSessionStore::Secrets()
{
  std::lock_guard lock(mSecretsMutex);
  return mSecrets;
}

// One now value serves the selection, the owner's state and the recovering test, so all three
// judge the same instant; with no entry, the owner state is Absent without asking the file.
TLookUp TFileSessionStore::Read(std::string_view aKey, milliseconds aBound)
{
  constexpr const char* What = "read";
  std::unique_ptr<TSessionDatabase> reader = TakeReader(aBound);
  const std::int64_t now = mNow();
  const TLookUp lookUp = [&] {
    TSessionDatabase::TTransaction reading(*reader, false, What);
    const std::optional<TStoredSession> entry = reader->SelectEntry(aKey, now, What);
    const TOwnerState ownerState = entry ? reader->OwnerState(entry->claim, now, What) : TOwnerState::Absent;
    reading.Commit();
    return LookUpEntry(entry, ownerState, IsRecovering(mMadeAt.load(), now));
  }();
  ReturnReader(std::move(reader));
  return lookUp;
}

// TakeOverEntry may change the entry in place; it is stored only when the result is Taken, inside
// the transaction that read it, so no other change falls between the read and the store.
TSessionStore::TTaken TFileSessionStore::TakeOver(std::string_view aKey, std::uint64_t aGeneration,
                                                  const TStoreInstance& aTaker, milliseconds aBound)
{
  constexpr const char* What = "takeover";
  return ChangeAsTaker(aBound, What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>& aNotice) {
    std::optional<TStoredSession> entry = aConnection.SelectEntry(aKey, mNow(), What);
    const TTaken taken = TakeOverEntry(aKey, entry, aGeneration, aTaker, aNotice);
    if (taken.result == TTaken::TResult::Taken)
      aConnection.StoreEntry(aKey, *entry, What);
    return taken;
  });
}

// Only a notice is written; the lambda returns 0 because ChangeAsTaker keeps the result in a
// variable, which a void result cannot be.
void TFileSessionStore::Ask(std::string_view aKey, std::uint64_t aOwnerClaim, const TStoreInstance& aTaker,
                            milliseconds aBound)
{
  constexpr const char* What = "ask";
  ChangeAsTaker(aBound, What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>& aNotice) {
    aNotice = AskNotice(aKey, aConnection.SelectEntry(aKey, mNow(), What), aOwnerClaim, aTaker);
    return 0;
  });
}

// As TakeOver, but as owner on the writer; the entry is stored only when WriteEntry reports
// Written.
TSessionStore::TWritten TFileSessionStore::Write(std::string_view aKey, std::string_view aRecord,
                                                 std::int64_t aExpiresAt, const TOwnership& aOwnership)
{
  constexpr const char* What = "write";
  return ChangeAsOwner(What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>& aNotice) {
    std::optional<TStoredSession> entry = aConnection.SelectEntry(aKey, mNow(), What);
    const TWritten written = WriteEntry(aKey, entry, aRecord, aExpiresAt, aOwnership, aNotice);
    if (written.result == TWritten::TResult::Written)
      aConnection.StoreEntry(aKey, *entry, What);
    return written;
  });
}

TSessionStore::TWritten TFileSessionStore::HandOver(std::string_view aKey, std::string_view aRecord,
                                                    std::int64_t aExpiresAt, const TOwnership& aOwnership,
                                                    const TStoreInstance& aTaker)
{
  constexpr const char* What = "handover";
  return ChangeAsOwner(What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>& aNotice) {
    std::optional<TStoredSession> entry = aConnection.SelectEntry(aKey, mNow(), What);
    const TWritten written = HandOverEntry(aKey, entry, aRecord, aExpiresAt, aOwnership, aTaker, aNotice);
    if (written.result == TWritten::TResult::Written)
      aConnection.StoreEntry(aKey, *entry, What);
    return written;
  });
}

TSessionStore::TWritten TFileSessionStore::End(std::string_view aKey, const TOwnership& aOwnership,
                                               std::int64_t aMarkerUntil, bool aWhoever)
{
  constexpr const char* What = "end";
  return ChangeAsOwner(What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>& aNotice) {
    std::optional<TStoredSession> entry = aConnection.SelectEntry(aKey, mNow(), What);
    const TWritten written = EndEntry(aKey, entry, aOwnership, aMarkerUntil, aWhoever, aNotice);
    if (written.result == TWritten::TResult::Written)
      aConnection.StoreEntry(aKey, *entry, What);
    return written;
  });
}

void TFileSessionStore::Decline(std::string_view aKey, const TStoreInstance& aTaker)
{
  constexpr const char* What = "decline";
  ChangeAsOwner(What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>& aNotice) {
    aNotice = DeclineNotice(aKey, aConnection.SelectEntry(aKey, mNow(), What), mInstance.claim, aTaker);
    return 0;
  });
}

// Runs under mWriteMutex, so no owner change runs while the writer is dropped and reopened.
// mReopenWhy is cleared only after Open succeeds: when Open fails, the next Check retries with the
// same reason even if the file now looks unchanged.
void TFileSessionStore::Check()
{
  constexpr const char* What = "check";
  std::string why;
  {
    std::lock_guard lock(mWriteMutex);
    struct stat current = {};
    const bool missing = ::stat(mFile.c_str(), &current) != 0;
    if (missing && errno != ENOENT)
      throw TSessionStoreError("Session store " + mFile.string() + ": " + std::strerror(errno));
    // A deleted file gives "made anew", and a file found under another device or inode than the
    // one recorded gives "opened anew"; with no writer, the second test is skipped.
    if (missing)
      mReopenWhy = "its file was deleted; made anew";
    else if (mWriter && (current.st_dev != mDevice || current.st_ino != mInode))
      mReopenWhy = "its file was deleted or replaced; opened anew";
    if (!mReopenWhy.empty())
    {
      // The old file's connections go first: nothing more is written there.
      mWriter.reset();
      try
      {
        Open();
      }
      catch (const TSessionStoreError& e)
      {
        throw TSessionStoreError("Session store " + mFile.string() + " cannot be opened again: " + e.what());
      }
      why = std::exchange(mReopenWhy, {});
    }
    // The check-in runs after any reopening, so it lands in the file now open; Leave makes the
    // same call with true.
    TSessionDatabase& writer = Writer();
    TSessionDatabase::TTransaction checkIn(writer, true, What);
    writer.StoreCheckIn(mInstance, mNow(), false, What);
    checkIn.Commit();
  }
  // The polling thread is woken only when the file was reopened and a watcher is set, and it is
  // notified after the lock is released.
  if (!why.empty())
  {
    {
      std::lock_guard lock(mWatchMutex);
      if (!mWatcher)
        return;
      mWriteAllAgain = why;
    }
    mWatchWake.notify_all();
  }
}

void TFileSessionStore::Leave()
{
  constexpr const char* What = "leave";
  ChangeAsOwner(What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>&) {
    aConnection.StoreCheckIn(mInstance, mNow(), true, What);
    return 0;
  });
}

// The cutoffs are aNow less each lifetime's count, so the lifetimes are counted in the unit of
// aNow.
void TFileSessionStore::DeleteExpired(std::int64_t aNow)
{
  constexpr const char* What = "delete of expired records";
  ChangeAsOwner(What, [&](TSessionDatabase& aConnection, std::optional<TStoreNotice>&) {
    aConnection.DeleteOld(aNow, aNow - NoticeLifetime.count(), aNow - GoneLifetime.count(), What);
    return 0;
  });
}

std::size_t TFileSessionStore::Count()
{
  std::unique_ptr<TSessionDatabase> reader = TakeReader(WriteBusyTimeout);
  const std::size_t count = reader->CountLive(mNow(), "count");
  ReturnReader(std::move(reader));
  return count;
}

// Any running poller is stopped and joined first, also when a new watcher replaces an old one. The
// start point and generation are read together under mWriteMutex; with no writer, the thread
// starts from notice 0.
void TFileSessionStore::Watch(TStoreWatcher* aWatcher)
{
  {
    std::lock_guard lock(mWatchMutex);
    mStopWatching = true;
  }
  mWatchWake.notify_all();
  if (mPoller.joinable())
    mPoller.join();
  // Where the thread starts: after the newest notice now, so that every
  // change made after Watch returns is told.
  std::int64_t after = 0;
  std::uint64_t generation = 0;
  if (aWatcher)
  {
    std::lock_guard lock(mWriteMutex);
    generation = mGeneration.load();
    if (mWriter)
    {
      TSessionDatabase::TTransaction reading(*mWriter, false, "reading notices");
      after = mWriter->NewestNotice();
      reading.Commit();
    }
  }
  std::lock_guard lock(mWatchMutex);
  mWatcher = aWatcher;
  mStopWatching = false;
  // A reason left for the previous thread is not handed to the new one.
  mWriteAllAgain.reset();
  if (aWatcher)
    mPoller = std::thread([this, after, generation] { Poll(after, generation); });
}

// Waits up to NoticePollInterval, or until Check or Watch wakes it; a stop wins over a pending
// reason. The watcher is read under the lock and called outside it.
void TFileSessionStore::Poll(std::int64_t aAfter, std::uint64_t aGeneration)
{
  std::unique_ptr<TSessionDatabase> connection;
  TStoreWatcher* watcher = nullptr;
  for (;;)
  {
    std::optional<std::string> why;
    {
      std::unique_lock lock(mWatchMutex);
      mWatchWake.wait_for(lock, NoticePollInterval, [this] { return mStopWatching || mWriteAllAgain; });
      if (mStopWatching)
        return;
      why = std::exchange(mWriteAllAgain, std::nullopt);
      watcher = mWatcher;
    }
    // Told before the notices read after it: they are of the new file.
    if (why)
      watcher->WriteAllAgain(*why);
    try
    {
      if (!connection || connection->Generation() != mGeneration.load())
      {
        const std::uint64_t generation = mGeneration.load();
        // A file opened anew: the notices from when this process opened it
        // (what it told before is covered by WriteAllAgain).
        if (generation != aGeneration)
        {
          aGeneration = generation;
          aAfter = mNoticesFrom.load();
        }
        // A short wait for a lock: Watch(nullptr) waits for this thread.
        connection = std::make_unique<TSessionDatabase>(mFile, "Session store " + mFile.string(), generation,
                                                   milliseconds(100));
        connection->Prepare();
      }
      for (const TStoreNotice& notice : connection->NoticesAfter(aAfter))
        notice.DeliverTo(*watcher);
    }
    catch (const TSessionStoreError&)
    {
      // The file is being made anew, or is busy recovering: the next round
      // tries again on a new connection.
      connection.reset();
    }
  }
}
