#include "http/HttpReply.h"

#include "core/Limits.h"
#include "core/Strings.h"
#include "http/HttpDate.h"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace
{
// Three vectorised scans: find_first_of would call memchr once per byte,
// which a long header (the Content-Security-Policy of every page) feels.
bool HasControlBreak(std::string_view aText)
{
  return std::memchr(aText.data(), '\r', aText.size()) || std::memchr(aText.data(), '\n', aText.size()) ||
         std::memchr(aText.data(), '\0', aText.size());
}
} // namespace

TOpenFile::~TOpenFile()
{
  ::close(mFd);
}

void THttpReply::DropShared()
{
  mShared.reset();
  mFile.reset();
}

void THttpReply::WriteString(std::string_view aValue)
{
  if (mShared)
    mBody.assign(*mShared);
  DropShared();
  mBody += aValue;
}

void THttpReply::SetBody(std::string_view aBody)
{
  DropShared();
  mBody.assign(aBody);
}

void THttpReply::ShareBody(std::shared_ptr<const std::string> aBody)
{
  mFile.reset();
  mBody.clear();
  mShared = std::move(aBody);
}

void THttpReply::SendFile(std::shared_ptr<const TOpenFile> aFile)
{
  mShared.reset();
  mBody.clear();
  mFile = std::move(aFile);
}

void THttpReply::AddHeader(std::string_view aName, std::string_view aValue)
{
  if (aName.empty() || HasControlBreak(aName) || HasControlBreak(aValue) || aName.find(':') != std::string_view::npos)
    throw std::invalid_argument("invalid characters in a reply header");
  if (mHeaderCount == mHeaders.size())
    mHeaders.emplace_back();
  THeader& header = mHeaders[mHeaderCount++];
  header.name.assign(aName);
  header.value.assign(aValue);
}

std::string_view THttpReply::HeaderValue(std::string_view aName) const
{
  for (std::size_t i = 0; i < mHeaderCount; ++i)
    if (IEquals(mHeaders[i].name, aName))
      return mHeaders[i].value;
  return {};
}

void THttpReply::Redirect(std::string_view aLocation)
{
  mStatus = 302;
  AddHeader("Location", aLocation);
}

bool IsBodylessStatus(int aStatus)
{
  return aStatus < 200 || aStatus == 204 || aStatus == 304;
}

void FormatHead(std::string& aOut, unsigned aVersion, const THttpReply& aReply, bool aKeepAlive)
{
  namespace http = boost::beast::http;
  char number[24];
  aOut.assign(aVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  aOut.append(number, std::to_chars(number, number + sizeof number, aReply.Status()).ptr);
  aOut += ' ';
  aOut += http::obsolete_reason(static_cast<http::status>(aReply.Status()));
  aOut += "\r\nDate: ";
  aOut += HttpDateNow();
  aOut += "\r\nContent-Type: ";
  aOut += aReply.ContentType();
  aOut += "\r\n";
  for (const THttpReply::THeader& header : aReply.Headers())
  {
    aOut += header.name;
    aOut += ": ";
    aOut += header.value;
    aOut += "\r\n";
  }
  if (!IsBodylessStatus(aReply.Status()))
  {
    aOut += "Content-Length: ";
    aOut.append(number, std::to_chars(number, number + sizeof number, aReply.BodySize()).ptr);
    aOut += "\r\n";
  }
  // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 the reverse.
  if (!aKeepAlive && aVersion != 10)
    aOut += "Connection: close\r\n";
  else if (aKeepAlive && aVersion == 10)
    aOut += "Connection: keep-alive\r\n";
  aOut += "\r\n";
}

void THttpReply::Reset()
{
  mStatus = 200;
  mContentType.assign(DefaultContentType);
  if (mBody.capacity() > limits::KeptBufferBytes)
    std::string().swap(mBody);
  else
    mBody.clear();
  DropShared();
  mHeaderCount = 0;
}

std::size_t THttpReply::RetainedBytes() const
{
  const auto heap = [](const std::string& aText) {
    return aText.capacity() > std::string().capacity() ? aText.capacity() + 1 : 0;
  };
  std::size_t bytes = heap(mContentType) + heap(mBody) + mHeaders.capacity() * sizeof(THeader);
  for (const THeader& header : mHeaders)
    bytes += heap(header.name) + heap(header.value);
  return bytes;
}
