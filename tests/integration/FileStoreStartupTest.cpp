#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
std::string PortIniWithStore(const std::string& aStore)
{
  return "[PORTS]\nPort=0\n[SESSIONS]\nStore=" + aStore + "\n";
}

// The application log's text; it holds only ASCII here.
std::string LogText(const fs::path& aFolder)
{
  std::ifstream in(aFolder / "quorlane.log", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    text += bytes[i];
  return text;
}
} // namespace

TEST(SessionStoreStartup, AServerWithAFileStoreStartsAndOpensItAgain)
{
  struct TCase
  {
    const char* name;
    std::function<std::string(const fs::path&)> store; // the setting, given the program's folder
    const char* file;                                    // where the store must be, beside the program
  };
  const TCase cases[] = {
    {"relative path", [](const fs::path&) { return std::string("file:sessions.db"); }, "sessions.db"},
    {"absolute path", [](const fs::path& aFolder) { return "file:" + (aFolder / "data" / "s.db").string(); },
     "data/s.db"},
    {"none", [](const fs::path&) { return std::string("none"); }, nullptr},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    TServerProcess server;
    fs::create_directory(server.Folder() / "data");
    std::ofstream(server.Folder() / "port.ini", std::ios::trunc) << PortIniWithStore(c.store(server.Folder()));
    // Twice: the second run opens the file the first one made.
    for (int run = 1; run <= 2; ++run)
    {
      SCOPED_TRACE("run " + std::to_string(run));
      ASSERT_TRUE(server.Start());
      THttpClient client(server.Port());
      client.StartSession();
      EXPECT_EQ(client.Get("/page/TLogin").mStatus, 200);
      const int status = server.Stop();
      EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
      if (c.file)
      {
        EXPECT_TRUE(fs::is_regular_file(server.Folder() / c.file));
      }
      // Closed at the stop: the last connection folds its log into the file.
      for (const auto& entry : fs::recursive_directory_iterator(server.Folder()))
        EXPECT_FALSE(entry.path().string().ends_with("-wal")) << entry.path();
      if (!c.file)
      {
        for (const auto& entry : fs::recursive_directory_iterator(server.Folder()))
          EXPECT_NE(entry.path().extension(), ".db") << entry.path();
      }
    }
  }
}

TEST(SessionStoreStartup, TwoInstancesShareOneStoreFile)
{
  TServerProcess first;
  const fs::path shared = first.Folder() / "shared.db";
  std::ofstream(first.Folder() / "port.ini", std::ios::trunc) << PortIniWithStore("file:" + shared.string());
  TServerOptions options;
  options.mPortIni = PortIniWithStore("file:" + shared.string());
  TServerProcess second(options);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  EXPECT_NE(first.Port(), second.Port());
  EXPECT_TRUE(fs::is_regular_file(shared));
  for (TServerProcess* server : {&first, &second})
  {
    const int status = server->Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}

TEST(SessionStoreStartup, AStoreThatCannotBeOpenedIsAnErrorInTheWindowAndTheLog)
{
  std::string garbage(32 * 1024, '\0');
  std::mt19937 generator(11);
  for (char& c : garbage)
    c = static_cast<char>(generator());
  struct TCase
  {
    const char* name;
    const char* file; // beside the program
    std::function<void(const fs::path&)> prepare;
    const char* reason;
  };
  const TCase cases[] = {
    {"garbage", "sessions.db",
     [&](const fs::path& aFile) { std::ofstream(aFile, std::ios::binary) << garbage; }, "file is not a database"},
    {"missing folder", "missing/sessions.db", nullptr, "its folder "},
    {"a folder in the way", "sessions.db", [](const fs::path& aFile) { fs::create_directory(aFile); },
     "it is a folder, not a file"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    TServerProcess server;
    const fs::path file = server.Folder() / c.file;
    std::ofstream(server.Folder() / "port.ini", std::ios::trunc) << PortIniWithStore(std::string("file:") + c.file);
    if (c.prepare)
      c.prepare(file);
    EXPECT_FALSE(server.Start());
    const std::string error = "Error: Session store " + file.string() + " cannot be opened: ";
    const std::vector<std::string> lines = server.OutputLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "IntraWeb Application");
    EXPECT_EQ(lines[1].rfind(error, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
    // The same line in the log; the window stays open without a server
    // until it is closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LogText(server.Folder()).find(lines[1] + "\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(LogText(server.Folder()).find(lines[1] + "\r\n"), std::string::npos) << LogText(server.Folder());
    EXPECT_TRUE(server.CheckAlive());
    const int status = server.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeWaitStatus(status);
  }
}
