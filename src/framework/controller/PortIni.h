#pragma once

#include "server/AccessLog.h"
#include "http/IpAddress.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

// What "port.ini" beside the executable sets.
struct TPortSettings
{
  // [PORTS] Port, SSLPort: a missing key or a value that is not an integer
  // gives 0.
  int port = 0;
  int sslPort = 0;
  // [PORTS] Address: the address both listeners bind, as written (see
  // ParseListenAddress). Empty when not given.
  std::string address;
  // [SSL] CertFile, KeyFile: the HTTPS certificate and key files;
  // NonSSLRequest: nsAccept, nsRedirect or nsBlock; SSLVersions: a list
  // ("tlsv1_2, tlsv1_3"). Each empty when not given.
  std::string certificateFile;
  std::string keyFile;
  std::string nonSslRequest;
  std::string sslVersions;
  // [LIMITS] MaxConnections, MaxConnectionsPerAddress, MaxSessions,
  // MaxSessionsPerAddress: how many connections the server keeps open and
  // how many sessions it holds; 0 (or missing) keeps the server's default.
  int maxConnections = 0;
  int maxConnectionsPerAddress = 0;
  int maxSessions = 0;
  int maxSessionsPerAddress = 0;
  // [CLUSTER] Route: this instance's name behind a load balancer;
  // TrustedProxies: the addresses of proxies whose X-Forwarded-* headers are
  // believed. Each empty when not given.
  std::string route;
  std::string trustedProxies;
  // [SESSIONS] Store: where sessions are kept beyond the process, as written
  // (see ParseSessionStore). Empty when not given.
  std::string sessionStore;
  // [LOG] Access: the access log's file, "-" for standard output; Format:
  // "combined" or "json". Each empty when not given (see ParseAccessLog).
  std::string accessLog;
  std::string accessLogFormat;
  // [LOG] PidFile: a file the running server keeps its process id in (as
  // nginx's "pid"), for logrotate's postrotate; as written, empty when not
  // given.
  std::string pidFile;
  // [SESSIONS] Timeout: minutes a session lives unused, replacing the
  // design's SessionTimeout; as written (see ParseSessionTimeout). Empty
  // when not given.
  std::string sessionTimeout;
  // [SESSIONS] StorePasswordFile: the file that holds the password of the
  // Redis store, as written. Empty when not given.
  std::string sessionStorePasswordFile;
  // [SESSIONS] StoreUser: the Redis ACL user the store logs in as;
  // StoreKeyPrefix: what every key of the site starts with; SentinelPasswordFile:
  // the file that holds the sentinels' own password. As written, each empty
  // when not given.
  std::string sessionStoreUser;
  std::string sessionStoreKeyPrefix;
  std::string sentinelPasswordFile;
  // [SECURITY] ContentSecurityPolicy: a policy that replaces the framework's
  // own (see TContentSecurityPolicy). Empty when not given: the default.
  std::string contentSecurityPolicy;
};

// A Redis store's address: "redis://HOST:PORT[/DB]" gives host and port;
// "unix://PATH[?db=DB]" a socket; "redis-sentinel://HOST:PORT[,HOST:PORT...]/NAME[/DB]"
// the sentinels to ask for the master named NAME.
struct TRedisStoreAddress
{
  std::string host;
  int port = 0;
  std::string socket;
  std::vector<std::pair<std::string, int>> sentinels;
  std::string masterName;
  int database = 0;
  bool operator==(const TRedisStoreAddress&) const = default;
};

// Where the [SESSIONS] Store setting keeps sessions: nowhere (both empty),
// in a file, or in Redis.
struct TSessionStoreSetting
{
  std::filesystem::path file;
  std::optional<TRedisStoreAddress> redis;
};

// Reads an INI file of that form. Section and key names ignore letter case;
// of a repeated key the first value counts. Nothing when the file does not
// exist.
std::optional<TPortSettings> ReadPortIni(const std::filesystem::path& aFile);

// The [SESSIONS] Store setting: empty or "none" (any letter case) gives no
// store; "file:PATH" gives PATH, a relative one taken from aProgramFolder (as
// port.ini itself is); "redis://HOST:PORT" or "redis://HOST:PORT/DB" gives
// Redis at HOST (a name or an IPv4 address) and PORT (1 to 65535), database
// DB (0 to 9999; 0 when not given); "unix://PATH" or "unix://PATH?db=DB"
// Redis on the Unix socket at PATH (absolute); "redis-sentinel://" and one or
// more HOST:PORT separated by commas, "/NAME" and optionally "/DB" the
// master that those sentinels name NAME (letters, digits, ".", "-", "_"). Blanks around the value and the path are
// dropped; the scheme ignores letter case. Anything else, an empty PATH
// included, throws std::runtime_error with a message that quotes the value,
// except a Redis address with a user or password in it ("@"), which is not
// quoted: a password belongs in StorePasswordFile, and never in a message.
TSessionStoreSetting ParseSessionStore(std::string_view aValue, const std::filesystem::path& aProgramFolder);

// The [LOG] settings: aAccess empty gives no access log, "-" standard
// output, anything else a file, a relative one taken from aProgramFolder (as
// port.ini itself is); aFormat empty or "combined" (any letter case) gives
// the combined format, "json" JSON lines. Blanks around the values are
// dropped. Any other format throws std::runtime_error with a message that
// quotes it.
TAccessLogSettings ParseAccessLog(std::string_view aAccess, std::string_view aFormat,
                                  const std::filesystem::path& aProgramFolder);
// The [PORTS] Address setting: an IPv4 or IPv6 literal ("127.0.0.1", "::1",
// "::" for every interface of both families), blanks around it dropped;
// empty gives 0.0.0.0, every IPv4 interface. Anything else (a host name, a
// port, brackets) throws std::runtime_error with a message that quotes the
// value.
TIpAddress ParseListenAddress(std::string_view aValue);

// The [SESSIONS] Timeout setting: whole minutes from 0 to 65535, as the
// design's SessionTimeout takes them. Throws std::runtime_error with the
// design property's message (InvalidSessionTimeoutMessage) and the value for
// anything else.
int ParseSessionTimeout(std::string_view aValue);

// An INI integer: optional blanks, an optional sign, then decimal digits, or
// "0x"/"0X" and hexadecimal digits; the whole value must be the number and
// fit in 32 bits. Anything else gives aDefault.
int ParseIniInteger(std::string_view aText, int aDefault);
