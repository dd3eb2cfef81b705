#include "controller/PortIni.h"

#include "core/Strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

TEST(PortIni, ParsesIntegersTheWayIniFilesDo)
{
  const std::pair<const char*, int> cases[] = {
    {"9090", 9090},
    {"  9090 ", 9090},
    {"0", 0},
    {"+80", 80},
    {"-1", -1},
    {"0x1F90", 8080},   // hexadecimal after "0x"
    {"0X1f90", 8080},
    {"010", 10},        // a leading zero is still decimal
    // Not an integer: the default.
    {"", 7},
    {"abc", 7},
    {"80a", 7},
    {"8 0", 7},
    {"0x", 7},
    {"0xZZ", 7},
    {"--5", 7},
    {"1.5", 7},
    {"99999999999", 7}, // beyond 32 bits
  };
  for (const auto& [text, expected] : cases)
  {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseIniInteger(text, 7), expected);
  }
}

class PortIniFile : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // One folder per process: CTest runs this test in two processes at once
    // (with and without the caches).
    mFolder = fs::temp_directory_path() / ("portini-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(mFolder);
  }
  void TearDown() override { fs::remove_all(mFolder); }

  fs::path Write(const std::string& aText)
  {
    const fs::path file = mFolder / "port.ini";
    std::ofstream(file) << aText;
    return file;
  }

  fs::path mFolder;
};

TEST_F(PortIniFile, ReadsPortsSectionIgnoringLetterCase)
{
  struct Case
  {
    const char* text;
    int port;
    int sslPort;
  };
  const Case cases[] = {
    {"[PORTS]\nPort=9090\n", 9090, 0},
    {"[ports]\nport=9090\nsslport=0x1bb\n", 9090, 443},
    {"[Ports]\r\nPORT = 8080\r\nSSLPort=abc\r\n", 8080, 0},
    {"[PORTS]\nSSLPort=8443\n", 0, 8443},          // missing key: 0
    {"[OTHER]\nPort=9090\n", 0, 0},                  // wrong section
    {"", 0, 0},
    {"[PORTS]\nPort=9090\nPort=9091\n", 9090, 0},    // a repeated key: the first counts
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.text);
    const auto settings = ReadPortIni(Write(c.text));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->sslPort, c.sslPort);
  }
}

TEST_F(PortIniFile, ReadsTheOtherSections)
{
  const auto settings = ReadPortIni(Write("[ssl]\nCertFile = /etc/site/cert.pem \nKeyFile=key.pem\n"
                                          "NonSSLRequest=nsRedirect\nSSLVersions=tlsv1_2, tlsv1_3\n"
                                          "[Limits]\nMaxConnections=500\nMAXSESSIONSPERADDRESS=0x10\n"
                                          "[CLUSTER]\nRoute=a1\nTrustedProxies=127.0.0.1, 10.0.0.0/8\n"
                                          "[sessions]\nSTORE = file:data/sessions.db \nTimeout= 30 \nStorePasswordFile= redis.pw \n"
                                          "[PORTS]\nADDRESS = ::1 \n[log]\npidfile = run/quorlane.pid \n"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->certificateFile, "/etc/site/cert.pem");
  EXPECT_EQ(settings->keyFile, "key.pem");
  EXPECT_EQ(settings->nonSslRequest, "nsRedirect");
  EXPECT_EQ(settings->sslVersions, "tlsv1_2, tlsv1_3");
  EXPECT_EQ(settings->maxConnections, 500);
  EXPECT_EQ(settings->maxConnectionsPerAddress, 0);
  EXPECT_EQ(settings->maxSessions, 0);
  EXPECT_EQ(settings->maxSessionsPerAddress, 16);
  EXPECT_EQ(settings->route, "a1");
  EXPECT_EQ(settings->trustedProxies, "127.0.0.1, 10.0.0.0/8");
  EXPECT_EQ(settings->sessionStore, "file:data/sessions.db");
  EXPECT_EQ(settings->sessionStorePasswordFile, "redis.pw");
  EXPECT_EQ(settings->sessionTimeout, "30");
  EXPECT_EQ(settings->address, "::1");
  EXPECT_EQ(settings->pidFile, "run/quorlane.pid");
}

TEST(PortIni, ListenAddressIsAnIPv4OrIPv6Literal)
{
  const std::pair<const char*, const char*> accepted[] = {
    {"", "0.0.0.0"}, // every IPv4 interface, as without the key
    {"  ", "0.0.0.0"},
    {"0.0.0.0", "0.0.0.0"},
    {"127.0.0.1", "127.0.0.1"},
    {" ::1 ", "::1"},
    {"::", "::"},
    {"2001:DB8::5", "2001:db8::5"},
    {"::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [value, expected] : accepted)
  {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseListenAddress(value).ToString(), expected);
  }
  const char* const refused[] = {"localhost", "127.0.0.1:8888", "[::1]", "::1%lo", "fe80::1%lo", "fe80::1%eth0", "127.0.0.256", "*", "any"};
  for (const char* value : refused)
  {
    SCOPED_TRACE(value);
    try
    {
      ParseListenAddress(value);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid Address in port.ini: \"") + value +
                                           "\" (an IPv4 or IPv6 address such as 127.0.0.1, ::1, or :: for every "
                                           "interface)");
    }
  }
}

TEST(PortIni, SessionTimeoutTakesTheDesignsRangeOfMinutes)
{
  const std::pair<const char*, int> accepted[] = {{"0", 0}, {"1", 1}, {" 30 ", 30}, {"65535", 65535}, {"0x10", 16}};
  for (const auto& [value, minutes] : accepted)
  {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseSessionTimeout(value), minutes);
  }
  const char* const refused[] = {"-1", "65536", "1.5", "ten", "", "99999999999"};
  for (const char* value : refused)
  {
    SCOPED_TRACE(value);
    try
    {
      ParseSessionTimeout(value);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid session timeout value. Timeout in port.ini: \"") + value +
                                           "\" (minutes, 0 to 65535)");
    }
  }
}

TEST_F(PortIniFile, MissingFileGivesNothing)
{
  EXPECT_FALSE(ReadPortIni(mFolder / "port.ini").has_value());
}

TEST(PortIni, SessionStoreNamesNoneOrAFileBesideTheProgram)
{
  const fs::path program = "/opt/quorlane";
  const std::pair<const char*, const char*> accepted[] = {
    {"", ""},
    {"none", ""},
    {" NONE ", ""},
    {"file:sessions.db", "/opt/quorlane/sessions.db"},          // relative: beside the program
    {"file:data/s.db", "/opt/quorlane/data/s.db"},
    {"file:/var/lib/quorlane/s.db", "/var/lib/quorlane/s.db"},  // absolute: as it is
    {"FILE: s.db ", "/opt/quorlane/s.db"},
    {"file:../shared/s.db", "/opt/quorlane/../shared/s.db"},
  };
  for (const auto& [value, expected] : accepted)
  {
    SCOPED_TRACE(value);
    const TSessionStoreSetting setting = ParseSessionStore(value, program);
    EXPECT_EQ(setting.file, fs::path(expected));
    EXPECT_FALSE(setting.redis);
  }
  const auto tcp = [](std::string aHost, int aPort, int aDatabase) {
    TRedisStoreAddress address;
    address.host = std::move(aHost);
    address.port = aPort;
    address.database = aDatabase;
    return address;
  };
  const auto socket = [](std::string aPath, int aDatabase) {
    TRedisStoreAddress address;
    address.socket = std::move(aPath);
    address.database = aDatabase;
    return address;
  };
  const auto sentinels = [](std::vector<std::pair<std::string, int>> aList, std::string aName, int aDatabase) {
    TRedisStoreAddress address;
    address.sentinels = std::move(aList);
    address.masterName = std::move(aName);
    address.database = aDatabase;
    return address;
  };
  const std::pair<const char*, TRedisStoreAddress> redis[] = {
    {"redis://127.0.0.1:6379", tcp("127.0.0.1", 6379, 0)},
    {" REDIS://cache.internal:1/15 ", tcp("cache.internal", 1, 15)},
    {"redis://localhost:65535/0", tcp("localhost", 65535, 0)},
    {"redis://my-redis_1:6380/9999", tcp("my-redis_1", 6380, 9999)},
    {"unix:///run/redis/redis.sock", socket("/run/redis/redis.sock", 0)},
    {"UNIX:///run/redis.sock?db=3", socket("/run/redis.sock", 3)},
    {"redis-sentinel://10.0.0.1:26379/site", sentinels({{"10.0.0.1", 26379}}, "site", 0)},
    {"redis-sentinel://a:1,b.internal:26380 , c:3/my-site_1.x/7",
     sentinels({{"a", 1}, {"b.internal", 26380}, {"c", 3}}, "my-site_1.x", 7)},
  };
  for (const auto& [value, expected] : redis)
  {
    SCOPED_TRACE(value);
    const TSessionStoreSetting setting = ParseSessionStore(value, program);
    EXPECT_TRUE(setting.file.empty());
    ASSERT_TRUE(setting.redis);
    EXPECT_EQ(*setting.redis, expected);
  }
  const char* const refused[] = {
    "file:",            // no path
    "file:   ",
    "file",
    "nothing",
    "none2",
    "sessions.db",      // a path without its kind
    "redis://",
    "redis://localhost",          // no port
    "redis://localhost:",
    "redis://:6379",              // no host
    "redis://localhost:0",        // ports 1 to 65535
    "redis://localhost:65536",
    "redis://localhost:63a9",
    "redis://localhost:6379/",    // a database number when there is a slash
    "redis://localhost:6379/10000",
    "redis://localhost:6379/-1",
    "redis://local host:6379",
    "redis://[::1]:6379",
    "rediss://localhost:6379",    // no TLS
    "files:s.db",
    "unix://",
    "unix://redis.sock",          // a socket's path is absolute
    "unix:///run/redis.sock?db=",
    "unix:///run/redis.sock?database=1",
    "unix:///run/redis.sock?db=10000",
    "redis-sentinel://10.0.0.1:26379",       // no master name
    "redis-sentinel://10.0.0.1:26379/",
    "redis-sentinel:///site",                // no sentinel
    "redis-sentinel://10.0.0.1:26379,/site", // an empty one
    "redis-sentinel://10.0.0.1/site",        // no port
    "redis-sentinel://10.0.0.1:26379/si te",
    "redis-sentinel://10.0.0.1:26379/site/",
    "redis-sentinel://10.0.0.1:26379/site/x",
  };
  for (const char* value : refused)
  {
    SCOPED_TRACE(value);
    try
    {
      ParseSessionStore(value, program);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(std::string(e.what()), "Invalid Store in port.ini: \"" + std::string(TrimBlanks(value)) +
                                           "\" (none, file:PATH for the embedded store at PATH, "
                                           "redis://HOST:PORT[/DB], unix:///PATH[?db=DB] or "
                                           "redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTERNAME[/DB])");
    }
  }
  // A password in the address is refused without repeating it.
  for (const char* value : {"redis://:s3cret@localhost:6379", "redis://user:s3cret@localhost:6379/1",
                            "redis-sentinel://:s3cret@10.0.0.1:26379/site"})
  {
    SCOPED_TRACE(value);
    try
    {
      ParseSessionStore(value, program);
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("StorePasswordFile"), std::string::npos) << e.what();
    }
  }
}
