/*
 * Checks that the server's answers carry the expected security headers: nosniff on every answer,
 * and on HTML answers a Content-Security-Policy whose script-src lists the SHA-256 hash of each
 * inline script in the body, plus a Referrer-Policy. ExpectRows runs tables of TRow, setting up
 * the cookie each row asks for and passing the response to ExpectSecurityHeaders, which recomputes
 * the hashes with HashesOf and HashSource and rebuilds the expected header with Policy. Refusals
 * of bad requests go over a raw TConnection to ExpectRefusal. Further fixtures repeat the checks
 * with a policy replaced through the ini and over an HTTPS listener.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// Sent on refusals of the connection, where nothing may load.
constexpr const char* RefusalPolicy = "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string Policy(const std::string& aScriptSources)
{
  // The hashes go right after script-src 'self': Policy("") gives "...script-src 'self'; style-src
  // ...", and Policy("'sha256-A' 'sha256-B'") gives "...script-src 'self' 'sha256-A' 'sha256-B';
  // style-src ...".
  return "default-src 'self'; script-src 'self'" + (aScriptSources.empty() ? "" : " " + aScriptSources) +
         "; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

// "'sha256-" + base64 of the SHA-256 of aScript + "'", as a browser
// computes it for an inline script.
std::string HashSource(const std::string& aScript)
{
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(aScript.data(), aScript.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  // A SHA-256 digest is 32 bytes, which base64 encodes as 44 characters; EVP_EncodeBlock also
  // writes a terminating NUL, so 45 bytes are needed and 48 suffice, and the returned count
  // excludes the NUL.
  std::array<unsigned char, 48> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) +
         "'";
}

// The hash sources of the inline scripts in the bytes received; aCount
// gets their number.
std::string HashesOf(const std::string& aBody, std::size_t& aCount)
{
  // Group 1 holds the tag's attributes and group 2 its content; the lazy match stops at the first
  // closing tag, so adjacent scripts stay separate, and [\s\S] lets the content span lines.
  static const std::regex script("<script([^>]*)>([\\s\\S]*?)</script>", std::regex::icase);
  std::string sources;
  aCount = 0;
  for (auto it = std::sregex_iterator(aBody.begin(), aBody.end(), script); it != std::sregex_iterator(); ++it)
  {
    // A script with src= is loaded from a file under 'self' and needs no hash.
    if ((*it)[1].str().find("src=") != std::string::npos)
      continue;
    // Hashes are space-separated in body order, the order the expected policy lists them.
    sources += sources.empty() ? "" : " ";
    sources += HashSource((*it)[2].str());
    ++aCount;
  }
  return sources;
}

enum class TCookie
{
  None,
  Live,
  Stale,
};

// What an answer must carry. Html: the policy with the hashes of exactly
// the scripts of its body, and the Referrer-Policy; otherwise neither.
struct TRow
{
  const char* what;
  const char* target;
  TCookie cookie;
  int status;
  bool html;
  // The number of inline scripts the body must hold, so a body that lost its scripts cannot pass
  // merely because the policy then lists no hashes either.
  std::size_t scripts;
  // Extra request headers, such as Accept-Encoding or X-Forwarded-For.
  THeaders headers = {};
};

void ExpectSecurityHeaders(const THttpResponse& aResponse, const TRow& aRow)
{
  EXPECT_EQ(aResponse.mStatus, aRow.status);
  EXPECT_EQ(aResponse.HeaderValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  // Non-HTML answers carry only nosniff, neither policy header.
  if (!aRow.html)
  {
    EXPECT_FALSE(aResponse.HasHeader("Content-Security-Policy"));
    EXPECT_FALSE(aResponse.HasHeader("Referrer-Policy"));
    return;
  }
  std::size_t count = 0;
  // Hashed over DecodedBody, so that for the gzip row the scripts are found in the uncompressed
  // text.
  const std::string body = aResponse.DecodedBody();
  const std::string hashes = HashesOf(body, count);
  EXPECT_EQ(count, aRow.scripts) << body;
  // The policy must be the single header value, with exactly the hashes of this body.
  EXPECT_EQ(aResponse.HeaderValues("Content-Security-Policy"), std::vector<std::string>{Policy(hashes)});
  EXPECT_EQ(aResponse.HeaderValues("Referrer-Policy"), std::vector<std::string>{"strict-origin-when-cross-origin"});
  // Matches an on...= attribute inside a tag, such as <button onclick="...">, which a script-src
  // of 'self' and hashes would block.
  EXPECT_FALSE(std::regex_search(body, std::regex("<[^>]*\\son[a-z]+\\s*=", std::regex::icase)))
      << "an inline event handler, which no hash allows: " << body;
}

void ExpectRows(unsigned short aPort, const std::vector<TRow>& aRows, const TConnectOptions& aOptions = {})
{
  for (const TRow& row : aRows)
  {
    SCOPED_TRACE(row.what);
    // A new client per row keeps the rows' cookies apart.
    THttpClient client(aPort, aOptions);
    if (row.cookie == TCookie::Live)
      client.StartSession();
    else if (row.cookie == TCookie::Stale)
      client.SetCookie("AAAAAAAAAAAAAAAAAAAAAA");
    ExpectSecurityHeaders(client.Get(row.target, row.headers), row);
  }
}

// A refusal of the connection itself: nosniff and a policy that loads nothing.
void ExpectRefusal(TConnection& aConnection, const std::string& aRequest, int aStatus)
{
  // Sent as raw bytes, since these requests are malformed for HTTP; an ASSERT failure ends this
  // helper early.
  ASSERT_TRUE(aConnection.Send(aRequest));
  const std::optional<THttpResponse> response = aConnection.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->mStatus, aStatus);
  EXPECT_EQ(response->HeaderValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(response->HeaderValues("Content-Security-Policy"), std::vector<std::string>{RefusalPolicy});
}
} // namespace

using SecurityHeaders = TServerTest;

TEST_F(SecurityHeaders, EveryKindOfAnswerCarriesThem)
{
  // Besides pages, the redirect and error rows are HTML too but hold no inline script, so their
  // script-src is 'self' alone.
  const std::vector<TRow> rows = {
    {"start page", "/", TCookie::None, 200, true, 1},
    {"main page", "/$/page", TCookie::Live, 200, true, 1},
    {"main page, compressed", "/$/page", TCookie::Live, 200, true, 1, {{"Accept-Encoding", "gzip"}}},
    {"login page", "/page/TLogin", TCookie::Live, 200, true, 1},
    {"login redirect document", "/page/Nothing", TCookie::Live, 200, true, 1},
    {"logout document", "/page/TBye", TCookie::Live, 200, true, 1},
    {"not-found document", "/x", TCookie::Live, 200, true, 0},
    {"redirect", "/", TCookie::Live, 302, true, 0},
    {"session ended", "/$/page", TCookie::Stale, 500, true, 0},
    {"forbidden status address", "/$/status", TCookie::None, 403, true, 0, {{"X-Forwarded-For", "192.0.2.1"}}},
    {"bad request", "/%zz", TCookie::None, 400, true, 0},
    {"missing static file", "/css/missing.css", TCookie::None, 404, true, 0},
    {"missing framework file", "/$/missing.js", TCookie::None, 404, true, 0},
    {"style sheet", "/css/app.css", TCookie::None, 200, false, 0},
    {"picture", "/images/logo.png", TCookie::None, 200, false, 0},
    {"framework script", "/$/iw.js", TCookie::None, 200, false, 0},
    {"health", "/$/health", TCookie::None, 200, false, 0},
  };
  ExpectRows(Port(), rows);

  THttpClient client(Port());
  const std::string lastModified = client.Get("/css/app.css").Header("Last-Modified");
  // A conditional request for an unchanged file answers 304, which still must carry nosniff.
  const THttpResponse notModified = client.Get("/css/app.css", {{"If-Modified-Since", lastModified}});
  ASSERT_EQ(notModified.mStatus, 304);
  EXPECT_EQ(notModified.Header("X-Content-Type-Options"), "nosniff");

  {
    SCOPED_TRACE("unknown method");
    TConnection connection(Port());
    ExpectRefusal(connection, "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 501);
  }
  {
    SCOPED_TRACE("header too large");
    TConnection connection(Port());
    // A 20000-byte header value, refused with 431.
    ExpectRefusal(connection, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431);
  }
}

// An application that loads from elsewhere replaces the policy; the hashes
// of the framework's scripts still go into its script-src.
class ReplacedPolicy : public TServerTest
{
protected:
  // The ini's [SECURITY] entry supplies the policy that replaces the default one.
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=0\n[SECURITY]\nContentSecurityPolicy = default-src 'self' https://cdn.example.org; "
                       "script-src 'self' https://cdn.example.org; img-src *\n";
    return options;
  }
};

TEST_F(ReplacedPolicy, IsSentWithTheScriptsHashes)
{
  for (const char* target : {"/$/page", "/page/TBye", "/css/missing.css"})
  {
    SCOPED_TRACE(target);
    THttpClient client(Port());
    client.StartSession();
    const THttpResponse response = client.Get(target);
    std::size_t count = 0;
    const std::string hashes = HashesOf(response.mBody, count);
    // The hashes are appended to the configured script-src, before the following img-src
    // directive; an answer without inline scripts gets the configured policy unchanged.
    EXPECT_EQ(response.Header("Content-Security-Policy"),
              "default-src 'self' https://cdn.example.org; script-src 'self' https://cdn.example.org" +
                  (hashes.empty() ? "" : " " + hashes) + "; img-src *");
  }
}

// Both listeners: the HTTPS one, and its answer to a plain request.
class SecurityHeadersOverHttps : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The HTTPS port is picked in advance so the startup line announcing it can be waited for by
    // number.
    mSslPort = TServerProcess::FreePort();
    TServerOptions options;
    options.mPortIni = "[PORTS]\nPort=0\nSSLPort=" + std::to_string(mSslPort) + "\n";
    mServer = std::make_unique<TServerProcess>(options);
    // A self-signed key and certificate are written as key.pem and cert.pem into the server's
    // folder after it exists and before Start.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=test'"
        " -keyout '" + (mServer->Folder() / "key.pem").string() + "' -out '" + (mServer->Folder() / "cert.pem").string() +
        "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(mServer->Start());
    ASSERT_TRUE(mServer->WaitForLine("HTTPS Server is active on port: " + std::to_string(mSslPort)));
  }

  void TearDown() override
  {
    // SetUp can fail before Start, so the server is stopped only when it runs.
    if (mServer && mServer->IsRunning())
    {
      EXPECT_TRUE(ExitedCleanly(mServer->Stop()));
    }
  }

  unsigned short mSslPort = 0;
  std::unique_ptr<TServerProcess> mServer;
};

TEST_F(SecurityHeadersOverHttps, EveryKindOfAnswerCarriesThem)
{
  TConnectOptions tls;
  tls.mTls = true;
  const std::vector<TRow> rows = {
    {"start page", "/", TCookie::None, 200, true, 1},
    {"main page", "/$/page", TCookie::Live, 200, true, 1},
    {"logout document", "/page/TBye", TCookie::Live, 200, true, 1},
    {"session ended", "/$/page", TCookie::Stale, 500, true, 0},
    {"style sheet", "/css/app.css", TCookie::None, 200, false, 0},
  };
  // The same kinds of answer as over plain HTTP, now over TLS.
  ExpectRows(mSslPort, rows, tls);

  SCOPED_TRACE("plain HTTP on the HTTPS port");
  TConnection plain(mSslPort);
  // A plain request on the HTTPS port is refused with 400 and the refusal policy.
  ExpectRefusal(plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400);
}
