#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What "port.ini" beside the executable sets.
struct TPortSettings
{
  // [PORTS] Port, SSLPort: a missing key or a value that is not an integer
  // gives 0.
  int port = 0;
  int sslPort = 0;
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
  // [SECURITY] ContentSecurityPolicy: a policy that replaces the framework's
  // own (see TContentSecurityPolicy). Empty when not given: the default.
  std::string contentSecurityPolicy;
};

// Reads an INI file of that form. Section and key names ignore letter case;
// of a repeated key the first value counts. Nothing when the file does not
// exist.
std::optional<TPortSettings> ReadPortIni(const std::filesystem::path& aFile);

// The [SESSIONS] Store setting: empty or "none" (any letter case) gives an
// empty path, no store; "file:PATH" gives PATH, a relative one taken from
// aProgramFolder (as port.ini itself is). Blanks around the value and the
// path are dropped. Anything else, an empty PATH included, throws
// std::runtime_error with a message that quotes the value.
std::filesystem::path ParseSessionStore(std::string_view aValue, const std::filesystem::path& aProgramFolder);

// An INI integer: optional blanks, an optional sign, then decimal digits, or
// "0x"/"0X" and hexadecimal digits; the whole value must be the number and
// fit in 32 bits. Anything else gives aDefault.
int ParseIniInteger(std::string_view aText, int aDefault);
