#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A file sent as a reply's body, read from disk while it is sent: the
// descriptor stays open (and the file's content at hand) until the last
// reply using it is done.
class TOpenFile
{
public:
  TOpenFile(int aFd, std::size_t aSize) : mFd(aFd), mSize(aSize) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;

  int Fd() const { return mFd; }
  std::size_t Size() const { return mSize; }

private:
  int mFd;
  std::size_t mSize;
};

// The reply under construction. Starts with the framework's defaults: status
// 200, "text/html; charset=UTF-8", no caching.
//
// The body is one of three kinds: text written into the reply (WriteString,
// SetBody), bytes shared with a cache (ShareBody: a kept page or static
// file, sent without a copy), or a file streamed from disk (SendFile). A
// connection keeps one reply and reuses it, so that its strings keep their
// capacity from one request to the next.
class THttpReply
{
public:
  static constexpr std::string_view DefaultContentType = "text/html; charset=UTF-8";

  int Status() const { return mStatus; }
  void SetStatus(int aStatus) { mStatus = aStatus; }
  const std::string& ContentType() const { return mContentType; }
  void SetContentType(std::string_view aType) { mContentType.assign(aType); }

  // Appends to the body (UTF-8, no byte-order mark).
  void WriteString(std::string_view aValue);
  // Replaces the body.
  void SetBody(std::string_view aBody);
  void ShareBody(std::shared_ptr<const std::string> aBody);
  void SendFile(std::shared_ptr<const TOpenFile> aFile);

  // The body's bytes; empty for a file body.
  std::string_view Body() const { return mShared ? std::string_view(*mShared) : std::string_view(mBody); }
  const std::shared_ptr<const TOpenFile>& File() const { return mFile; }
  // The body's length, whichever its kind.
  std::size_t BodySize() const { return mFile ? mFile->Size() : Body().size(); }

  // Adds a header. Throws std::invalid_argument when the name or value holds
  // CR, LF or NUL, so that nothing can split the reply.
  void AddHeader(std::string_view aName, std::string_view aValue);
  struct THeader
  {
    std::string name;
    std::string value;
  };
  // The headers added, in order.
  std::span<const THeader> Headers() const { return {mHeaders.data(), mHeaderCount}; }
  // The value of a header added before; empty if none.
  std::string_view HeaderValue(std::string_view aName) const;

  // A framework redirect (302) to a path on this server.
  void Redirect(std::string_view aLocation);

  // Forgets everything written so far, back to the defaults. Keeps the
  // memory its strings hold, except a written body that grew past
  // limits::KeptBufferBytes: one large page must not stay with its
  // connection while it waits for the next request.
  void Reset();
  // The heap bytes the reply keeps for its next use.
  std::size_t RetainedBytes() const;

private:
  void DropShared();

  int mStatus = 200;
  std::string mContentType{DefaultContentType};
  std::string mBody;
  std::shared_ptr<const std::string> mShared;
  std::shared_ptr<const TOpenFile> mFile;
  std::vector<THeader> mHeaders; // the first mHeaderCount are in use; the rest keep their memory
  std::size_t mHeaderCount = 0;
};

// Whether a reply of this status has no body (1xx, 204, 304).
bool IsBodylessStatus(int aStatus);

// Writes the reply's status line and header block into aOut (replacing what
// it held, keeping its memory): the status line, Date, Content-Type, the
// reply's headers, Content-Length (unless the status has no body) and the
// connection's fate, then the empty line. aVersion is 10 or 11.
void FormatHead(std::string& aOut, unsigned aVersion, const THttpReply& aReply, bool aKeepAlive);
