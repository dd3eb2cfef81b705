#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <fstream>

#include <gtest/gtest.h>

using UrlSafety = TServerTest;

TEST_F(UrlSafety, SuspiciousPathsAreRefusedBeforeAnyLookup)
{
  struct TRow
  {
    const char* mTarget;
    const char* mMessage; // in the error page
  };
  const char* const invalid = "Invalid characters in URL.";
  const char* const illegal = "URL contains illegal characters.";
  const TRow rows[] = {
    {"/page\\TAbout", invalid},
    {"/css\\..\\port.ini", invalid},
    // The rule is about the decoded path: an encoded backslash is one too.
    {"/page%5CTAbout", invalid},
    {"/css%5c..%5cport.ini", invalid},
    {"/page/a%5Cb", invalid},
    {"/%2e%2e/etc/passwd", illegal},
    {"/../port.ini", illegal},
    {"/css/../port.ini", illegal},
    {"/css/%2e%2e/%2e%2e/port.ini", illegal},
    {"/..%2f..%2fetc/passwd", illegal},
    {"/./css/app.css", illegal},
    {"/css/%2E/app.css", illegal},
    {"/page/..", illegal},
    {"/images/%00.png", illegal},
    {"/%00", illegal},
    {"/%zz", "Malformed URL."},
    {"/css/app%2.css", "Malformed URL."},
    {"/%", "Malformed URL."},
  };
  // The answer does not depend on a session: try without and with one.
  for (const bool withSession : {false, true})
    for (const TRow& row : rows)
    {
      SCOPED_TRACE(std::string(row.mTarget) + (withSession ? " in a session" : " without session"));
      THttpClient client(Port());
      if (withSession)
        client.StartSession();
      const THttpResponse response = client.Get(row.mTarget);
      EXPECT_EQ(response.mStatus, 400);
      EXPECT_NE(response.mBody.find(row.mMessage), std::string::npos) << response.mBody;
      EXPECT_EQ(response.mBody.find("[PORTS]"), std::string::npos);
      EXPECT_FALSE(response.HasHeader("Set-Cookie"));
      if (withSession)
      {
        EXPECT_EQ(client.Get("/$/page").mStatus, 200) << "the session did not survive";
      }
    }
}

TEST_F(UrlSafety, SymbolicLinksOutOfTheWebRootAreNotFollowed)
{
  namespace fs = std::filesystem;
  const std::string secret = "outside the web root";
  std::ofstream(mServer->Folder() / "secret.txt", std::ios::binary) << secret;
  fs::create_symlink(mServer->Folder() / "secret.txt", mServer->WwwRoot() / "images" / "leak.txt");
  fs::create_symlink("../../port.ini", mServer->WwwRoot() / "images" / "port.txt");
  fs::create_directory_symlink(mServer->Folder(), mServer->WwwRoot() / "outside");

  const char* const targets[] = {"/images/leak.txt", "/images/port.txt", "/outside/secret.txt"};
  for (const char* target : targets)
  {
    SCOPED_TRACE(target);
    const THttpResponse response = THttpClient(Port()).Get(target);
    EXPECT_EQ(response.mStatus, 404);
    EXPECT_EQ(response.mBody.find(secret), std::string::npos);
    EXPECT_EQ(response.mBody.find("[PORTS]"), std::string::npos);
  }
  // The real file is still served through its own address.
  EXPECT_EQ(THttpClient(Port()).Get("/css/app.css").mStatus, 200);
}
