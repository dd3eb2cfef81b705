#include "integration/HttpClient.h"
#include "integration/ServerProcess.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Each limit at its exact edge, on the real server: the last size taken and
// the first one refused (or treated otherwise). A limit moved by one, or a
// comparison that changes between ">" and ">=", fails one of the rows.
namespace
{
// The limits as the README states them.
constexpr std::size_t CompressionMinSize = 1024;      // a text reply this long or longer is compressed
constexpr std::size_t MaxBodyBytes = 64 * 1024;       // a request body
constexpr std::size_t MaxHeaderBytes = 16 * 1024;     // the request line; and the header fields (see below)

std::optional<THttpResponse> Exchange(unsigned short aPort, const std::string& aRequest)
{
  TConnection connection(aPort);
  if (!connection.Send(aRequest))
    return std::nullopt;
  return connection.ReadResponse(false, 10s);
}

// A GET whose whole head (request line, fields, every CRLF through the
// empty line's) is exactly aSize bytes, padded in one header field.
std::string HeadPaddedInAField(std::size_t aSize)
{
  const std::string head = "GET /css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  const std::string request = head + std::string(aSize - head.size() - tail.size(), 'p') + tail;
  EXPECT_EQ(request.size(), aSize);
  return request;
}

// The same, padded in the request line's query.
std::string HeadPaddedInTheRequestLine(std::size_t aSize)
{
  const std::string head = "GET /css/app.css?";
  const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string request = head + std::string(aSize - head.size() - tail.size(), 'q') + tail;
  EXPECT_EQ(request.size(), aSize);
  return request;
}

// A form post with a body of exactly aSize bytes (one field of that length).
std::string FormBody(std::size_t aSize)
{
  return "edtID=" + std::string(aSize - 6, 'a');
}

std::string Chunked(const std::string& aBody)
{
  // Pieces of 4 KiB, as a client streaming the form might send them.
  std::string out;
  char size[16];
  for (std::size_t at = 0; at < aBody.size(); at += 4096)
  {
    const std::string piece = aBody.substr(at, 4096);
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}
} // namespace

TEST(CompressionEdge, TextRepliesAreCompressedFromTheMinimumSizeOn)
{
  struct TRow
  {
    const char* file;
    std::size_t size;
    bool compressed;
  };
  const TRow rows[] = {
    {"edge.txt", CompressionMinSize - 1, false},
    {"edge-at.txt", CompressionMinSize, true},
    {"edge.css", CompressionMinSize - 1, false},
    {"edge-at.css", CompressionMinSize, true},
    {"edge.js", CompressionMinSize - 1, false},
    {"edge-at.js", CompressionMinSize, true},
  };
  TServerProcess server;
  for (const TRow& row : rows)
  {
    std::string content(row.size, 'x');
    for (std::size_t i = 0; i < content.size(); i += 64)
      content[i] = '\n';
    std::ofstream(server.WwwRoot() / row.file, std::ios::binary) << content;
  }
  ASSERT_TRUE(server.Start());
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.file);
    // Twice: the second answer may come from the kept file and body.
    for (int round = 0; round < 2; ++round)
    {
      const THttpResponse response = THttpClient(server.Port()).Get(std::string("/") + row.file, {{"Accept-Encoding", "gzip"}});
      ASSERT_EQ(response.mStatus, 200);
      EXPECT_EQ(response.Header("Content-Encoding"), row.compressed ? "gzip" : "");
      EXPECT_EQ(response.DecodedBody().size(), row.size);
    }
  }
  EXPECT_TRUE(ExitedCleanly(server.Stop()));
}

using LimitEdges = TServerTest;

TEST_F(LimitEdges, RequestBodyUpToTheLimitIsTakenOneByteMoreIsRefused)
{
  struct TRow
  {
    const char* name;
    std::size_t size;
    bool chunked;
    int status;
  };
  const TRow rows[] = {
    {"Content-Length at the limit", MaxBodyBytes, false, 200},
    {"Content-Length one byte over", MaxBodyBytes + 1, false, 413},
    {"chunked at the limit", MaxBodyBytes, true, 200},
    {"chunked one byte over", MaxBodyBytes + 1, true, 413},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    const std::string body = FormBody(row.size);
    std::string request = "POST /page/TLogin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n";
    if (row.chunked)
      request += "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body);
    else
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::optional<THttpResponse> response = Exchange(Port(), request);
    ASSERT_TRUE(response.has_value()) << "no answer";
    EXPECT_EQ(response->mStatus, row.status);
  }
}

// The head limit counts the request line and the fields together, every CRLF
// included, wherever the bytes are.
TEST_F(LimitEdges, HeadLimitHoldsAtItsEdgeWhereverTheBytesAre)
{
  struct TRow
  {
    const char* part;
    std::size_t size;
    int status;
  };
  const TRow rows[] = {
    {"a field", MaxHeaderBytes - 1, 200},
    {"a field", MaxHeaderBytes, 200},
    {"a field", MaxHeaderBytes + 1, 431},
    {"the request line", MaxHeaderBytes - 1, 200},
    {"the request line", MaxHeaderBytes, 200},
    {"the request line", MaxHeaderBytes + 1, 431},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE("a head of " + std::to_string(row.size) + " bytes padded in " + row.part);
    const std::string request = std::string_view(row.part) == "a field" ? HeadPaddedInAField(row.size)
                                                                       : HeadPaddedInTheRequestLine(row.size);
    const std::optional<THttpResponse> response = Exchange(Port(), request);
    ASSERT_TRUE(response.has_value()) << "no answer";
    EXPECT_EQ(response->mStatus, row.status);
  }
}
