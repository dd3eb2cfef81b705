/*
 * Integration tests that drive a running server over raw TConnection sockets. They send malformed,
 * oversized, partial, pipelined or bursty traffic, then check the status of each answer, whether
 * the connection is closed, and that an ordinary GET still succeeds afterwards. TServerTest starts
 * the server and supplies Port(). ConnectionBurst and AcceptBackoff override Options() to start
 * the server with other limits in its port ini, or with fewer file descriptors. The table-driven
 * tests wrap each row in SCOPED_TRACE so a failure names its row.
 */
#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace std::chrono_literals;

// Builds aCount fields of the form "X-Field-i: " followed by aLength letters. Twenty fields of
// 1000 bytes exceed 16 KiB in total, while each field on its own stays small.
std::string BigFields(int aCount, std::size_t aLength)
{
  std::string fields;
  for (int i = 0; i < aCount; ++i)
    fields += "X-Field-" + std::to_string(i) + ": " + std::string(aLength, 'a') + "\r\n";
  return fields;
}

// Requests a static file on a fresh connection. It runs after each hostile request to show the
// server is still serving others.
void ExpectServerStillAnswers(unsigned short aPort)
{
  const THttpResponse response = THttpClient(aPort).Get("/css/app.css");
  EXPECT_EQ(response.mStatus, 200);
}
} // namespace

using HttpHardening = TServerTest;

TEST_F(HttpHardening, HostileRequestsAreRefusedAndTheServerCarriesOn)
{
  struct TRow
  {
    const char* mName;
    std::string mRequest;
    int mStatus;
    bool mClosed; // the server must close the connection after its answer
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // The expected codes are the standard ones: 431 for a head too large, 413 for a body too large,
  // 501 for an unsupported transfer coding or method, 415 for an unsupported content coding, and
  // 400 for malformed requests. The first body row only announces 100000 bytes and sends none, so
  // the refusal must come from Content-Length alone.
  const TRow rows[] = {
    {"one header field of 64 KiB", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
      431, false},
    {"header fields over 16 KiB", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + BigFields(20, 1000) + "\r\n", 431, false},
    {"body over 64 KiB", "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Length: 100000\r\n\r\n",
      413, false},
    {"body over 64 KiB, sent in full",
      "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Length: 300000\r\n\r\n" + std::string(300000, 'a'),
      413, true},
    {"chunk trailer of 64 KiB",
      "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Transfer-Encoding: chunked\r\n\r\n5\r\nedtID\r\n0\r\nX-Trailer: "
        + std::string(64 * 1024, 'b') + "\r\n\r\n",
      431, true},
    {"transfer coding gzip", "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
      true},
    {"transfer coding gzip with length",
      "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", 501,
      true},
    {"chunked on HTTP/1.0",
      "POST /page/TLogin HTTP/1.0\r\n" + form + "Transfer-Encoding: chunked\r\n\r\n5\r\nedtID\r\n0\r\n\r\n", 400, true},
    {"chunked with length",
      "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form
        + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nedtID\r\n0\r\n\r\n",
      400, false},
    {"HTTP/1.1 without Host", "GET /css/app.css HTTP/1.1\r\n\r\n", 400, false},
    {"two Host fields", "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n\r\n", 400, false},
    {"unknown method", "FOO / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501, false},
    {"content coding gzip on a form",
      "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde",
      415, false},
    {"garbage request line", "HELLO\r\n\r\n", 400, true},
    {"binary request line", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400, true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mName);
    TConnection connection(Port());
    ASSERT_TRUE(connection.IsOpen());
    // The server may close before everything is written, which makes Send fail, so its result is
    // ignored and the reply is read anyway.
    connection.Send(row.mRequest); // the server may stop reading early
    const std::optional<THttpResponse> response = connection.ReadResponse(false, 5s);
    ASSERT_TRUE(response.has_value()) << "no answer";
    EXPECT_EQ(response->mStatus, row.mStatus);
    // Every refusal in the table must carry Cache-Control: no-cache.
    EXPECT_EQ(response->Header("Cache-Control"), "no-cache");
    if (row.mClosed)
    {
      EXPECT_TRUE(connection.WaitForClose()) << "the connection stayed open";
    }
    // Each row uses its own connection, and each check uses another.
    ExpectServerStillAnswers(Port());
  }
}

TEST_F(HttpHardening, ARefusedHeadRequestGetsItsHeadAlone)
{
  const std::string requests[] = {
    "HEAD /css/app.css HTTP/1.1\r\n\r\n",                                          // no Host: 400
    "HEAD /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", // 501
  };
  for (const std::string& request : requests)
  {
    SCOPED_TRACE(request);
    TConnection answered(Port());
    answered.Send(request);
    // Reading as HEAD makes ReadResponse return right after the head, without waiting for a body.
    const std::optional<THttpResponse> head = answered.ReadResponse(true, 5s);
    ASSERT_TRUE(head.has_value()) << "no answer";
    EXPECT_GE(head->mStatus, 400);
    // The head must still state the Content-Length of the page the refusal would carry.
    ASSERT_GT(std::atoi(head->Header("Content-Length").c_str()), 0) << "the refusal must say how long its page would be";

    // The same refusal read as if it had a body: none may follow the head.
    TConnection bodiless(Port());
    bodiless.Send(request);
    // Read as a non-HEAD reply, ReadResponse waits for Content-Length body bytes. When only the
    // head is sent, it times out or meets the close and returns empty, which is the expected
    // result.
    EXPECT_FALSE(bodiless.ReadResponse(false, 2s).has_value()) << "a body followed the head";
  }
}

TEST_F(HttpHardening, MethodsOtherThanGetHeadPostAreNotAllowed)
{
  const char* const methods[] = {"PUT", "DELETE", "PATCH", "OPTIONS"};
  for (const char* method : methods)
  {
    SCOPED_TRACE(method);
    // Request sends Connection: close. Each method must get 405 with Allow listing exactly GET,
    // HEAD and POST.
    const THttpResponse response = THttpClient(Port()).Request(method, "/css/app.css");
    EXPECT_EQ(response.mStatus, 405);
    EXPECT_EQ(response.Header("Allow"), "GET, HEAD, POST");
  }
}

TEST_F(HttpHardening, SilentClientsDoNotBlockOthers)
{
  // One connection that says nothing, one that stops in the middle of its
  // request line, one that stops in the middle of its body.
  TConnection silent(Port());
  TConnection halfLine(Port());
  TConnection halfBody(Port());
  ASSERT_TRUE(silent.IsOpen() && halfLine.IsOpen() && halfBody.IsOpen());
  halfLine.Send("GET /css/app.css HT");
  halfBody.Send("POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\nedtID=");
  // Three requests on new connections, made while the three stalled connections stay open; each
  // must get 200.
  for (int i = 0; i < 3; ++i)
    ExpectServerStillAnswers(Port());
  // After 100 ms the half request line must still be unanswered; the silent and half-body
  // connections are only held open.
  EXPECT_FALSE(halfLine.ReadResponse(false, 100ms).has_value()) << "an incomplete request was answered";
}

TEST_F(HttpHardening, ConnectionsFollowKeepAliveRules)
{
  struct TRow
  {
    const char* mName;
    std::string mRequests;
    int mReplies;
    bool mClosed;
  };
  // The first row sends two pipelined requests in one Send. ReadResponse leaves the second reply's
  // bytes in the buffer for the next call.
  const TRow rows[] = {
    {"two requests on one HTTP/1.1 connection",
      "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /$/iw.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2, false},
    {"HTTP/1.0 request", "GET /css/app.css HTTP/1.0\r\n\r\n", 1, true},
    {"HTTP/1.1 with Connection: close", "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1,
      true},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mName);
    TConnection connection(Port());
    ASSERT_TRUE(connection.Send(row.mRequests));
    for (int i = 0; i < row.mReplies; ++i)
    {
      const std::optional<THttpResponse> response = connection.ReadResponse();
      ASSERT_TRUE(response.has_value()) << "reply " << i + 1 << " missing";
      EXPECT_EQ(response->mStatus, 200);
    }
    // An HTTP/1.0 request without keep-alive, or one with Connection: close, must be followed by
    // the server closing the connection.
    if (row.mClosed)
    {
      EXPECT_TRUE(connection.WaitForClose());
    }
    else
    {
      // Still open: a further request on it is answered.
      ASSERT_TRUE(connection.Send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const std::optional<THttpResponse> response = connection.ReadResponse();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->mStatus, 200);
    }
  }
}

TEST_F(HttpHardening, ChunkedFormPostIsAccepted)
{
  THttpClient client(Port());
  client.StartSession();
  TConnection connection(Port());
  // The chunks "edtID=ch" (8 bytes) and "unked" (5 bytes) only form the field edtID=chunked if the
  // server joins them. The cookie puts the post in the client's session.
  ASSERT_TRUE(connection.Send("POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: IW_MyApp=" + client.Cookie()
    + "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "8\r\nedtID=ch\r\n5\r\nunked\r\n0\r\n\r\n"));
  const std::optional<THttpResponse> response = connection.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->mStatus, 200);
  // The login page echoes the posted value in its edtID field, which shows the joined body reached
  // the session.
  const THttpResponse login = client.Get("/page/TLogin");
  EXPECT_NE(login.mBody.find("name=\"edtID\" value=\"chunked\""), std::string::npos) << login.mBody;
}

// Allows more connections from one address than a burst opens.
class ConnectionBurst : public TServerTest
{
protected:
  // Default options; only the ini gains a LIMITS section.
  TServerOptions Options() const override
  {
    TServerOptions options;
    options.mPortIni += "[LIMITS]\nMaxConnectionsPerAddress=1000\n";
    return options;
  }
};

TEST_F(ConnectionBurst, IsAnsweredInFull)
{
  // More connections than the listener takes in one round, all connected
  // before the first request, so most of them wait in the backlog together.
  std::vector<TConnection> connections;
  for (int i = 0; i < 300; ++i)
    connections.emplace_back(Port());
  for (TConnection& connection : connections)
    ASSERT_TRUE(connection.Send("GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::size_t answered = 0;
  // Replies are read in order, each with ReadResponse's default 10 s timeout, and every one must
  // be a 200.
  for (TConnection& connection : connections)
  {
    const std::optional<THttpResponse> response = connection.ReadResponse();
    if (response.has_value() && response->mStatus == 200)
      ++answered;
  }
  EXPECT_EQ(answered, connections.size());
  ExpectServerStillAnswers(Port());
}

// The server runs with only 64 file descriptors, and its connection limits
// are set above that, so that accept itself runs out.
class AcceptBackoff : public TServerTest
{
protected:
  TServerOptions Options() const override
  {
    TServerOptions options;
    // With 64 descriptors, the 100 connections below exceed what the server can accept.
    options.mFileLimit = 64;
    options.mPortIni += "[LIMITS]\nMaxConnections=1000\n";
    return options;
  }
};

TEST_F(AcceptBackoff, ServerRecoversAfterRunningOutOfDescriptors)
{
  {
    std::vector<TConnection> connections;
    for (int i = 0; i < 100; ++i)
      connections.emplace_back(Port());
    // A request on each open one, so the server is busy with all it accepted.
    for (TConnection& connection : connections)
      connection.Send("GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The first one gets time to be answered; the rest only a glance each.
    std::size_t answered = 0;
    for (TConnection& connection : connections)
      if (connection.ReadResponse(false, answered == 0 ? 5000ms : 10ms).has_value())
        ++answered;
    EXPECT_GT(answered, 0u) << "the server answered none of the connections";
    // Fewer than 100 answers shows some connections went unserved, so the descriptor limit was
    // actually reached.
    EXPECT_LT(answered, connections.size()) << "the descriptor limit was never reached";
  }
  // All closed again: the server is back to normal.
  ExpectServerStillAnswers(Port());
  // All 100 connections closed at the end of the block. A full session start and a page request
  // then show the server has recovered.
  THttpClient client(Port());
  client.StartSession();
  EXPECT_EQ(client.Get("/$/page").mStatus, 200);
}
