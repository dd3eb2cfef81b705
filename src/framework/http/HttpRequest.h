#pragma once

#include "http/IpAddress.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TParams = std::vector<std::pair<std::string, std::string>>;

// One parsed request, as the dispatcher and the handlers see it.
//
// A connection keeps one and the parser fills it anew for each request:
// the request line and the fields go into one text, and Reset keeps the
// memory of small buffers, so that a request costs no allocation once a
// connection has seen one of its size, and gives back large ones.
//
// Every string_view it hands out (target, fields, cookies, body, parameters)
// points into it: a view dies when the connection's next request begins (at
// Reset), so nothing may keep one past the request's reply.
class THttpRequest
{
public:
  using TMessage = boost::beast::http::request<boost::beast::http::string_body>;

  THttpRequest() = default;
  // A copy of a Beast message, for tests and tools.
  explicit THttpRequest(const TMessage& aMessage, bool aSecure = false);
  THttpRequest(const THttpRequest&) = delete;
  THttpRequest& operator=(const THttpRequest&) = delete;

  // Empties the request for the next one. Keeps the memory of its buffers
  // and lists while they are small (limits::KeptBufferBytes,
  // limits::KeptListEntries), gives it back when they grew past that.
  void Reset();
  // The heap memory the request holds (its buffers' and lists' capacity).
  std::size_t RetainedBytes() const;
  // What the parser found, in order. aMethodText: the method as sent, kept
  // when Beast knows no verb for it (an unknown method is logged as sent).
  void SetRequestLine(boost::beast::http::verb aMethod, std::string_view aTarget, unsigned aVersion,
                      std::string_view aMethodText = {});
  void AddField(boost::beast::http::field aField, std::string_view aName, std::string_view aValue);
  std::string& MutableBody() { return mBody; }

  boost::beast::http::verb Method() const { return mMethod; }
  // The method's name as sent ("GET"; an unknown one as the client wrote it).
  std::string_view MethodText() const;
  bool IsHead() const { return mMethod == boost::beast::http::verb::head; }
  unsigned Version() const { return mVersion; }
  // Whether the request came over HTTPS: on the HTTPS listener, or through
  // a trusted proxy that says it took it over HTTPS.
  bool Secure() const { return mSecure; }
  void SetSecure(bool aSecure) { mSecure = aSecure; }
  // The connection's peer (an IPv4 client of a dual-stack socket as IPv4);
  // 0.0.0.0 when unknown.
  const TIpAddress& PeerAddress() const { return mPeerAddress; }
  // The client's address, which session limits count by: the peer's, or
  // the one a trusted proxy reports.
  const TIpAddress& ClientAddress() const { return mClientAddress; }
  void SetPeerAddress(const TIpAddress& aAddress) { mPeerAddress = mClientAddress = aAddress; }
  void SetClientAddress(const TIpAddress& aAddress) { mClientAddress = aAddress; }
  std::string_view Target() const { return {mText.data(), mTargetLength}; }
  std::string_view Query() const;
  // The first field of that name; empty if none.
  std::string_view Header(boost::beast::http::field aField) const;
  // A field Beast has no name for ("X-Forwarded-For"), by name, case ignored.
  std::string_view Header(std::string_view aName) const;
  // The last field of that name, case ignored; empty if none.
  std::string_view LastHeader(std::string_view aName) const;
  // How many fields of that name the request carries.
  std::size_t FieldCount(boost::beast::http::field aField) const;
  // Whether a field of that name is there, even with an empty value.
  bool HasHeader(std::string_view aName) const;
  // The value of the named cookie; empty if the request carries none. A
  // request may carry a name more than once (a cookie planted for another
  // path or domain): aIndex counts those, in the order they were sent.
  std::string_view Cookie(std::string_view aName, std::size_t aIndex = 0) const;
  std::string_view Body() const { return mBody; }

  // The request path, percent-decoded and normalised by the dispatcher, and
  // the part of the mapped path that comes from it (the path without its
  // leading "/", "index.iwp" appended to a final "/"). The dispatcher
  // writes them in place.
  const std::string& Path() const { return mPath; }
  std::string& MutablePath() { return mPath; }
  const std::string& MappedPath() const { return mMappedPath; }
  std::string& MutableMappedPath() { return mMappedPath; }
  // The request path mapped into the web-root folder.
  const std::string& Pathname() const { return mPathname; }
  std::string& MutablePathname() { return mPathname; }

  // Query parameters, then the fields of a form-encoded body, in order.
  const TParams& Params() const;
  // How many entries Params() holds (or will), counted without decoding
  // or storing any: a check of a request's size that costs no memory.
  std::size_t ParamCount() const;
  // The value of a parameter; empty if absent.
  std::string_view Param(std::string_view aName) const;

private:
  struct TField
  {
    boost::beast::http::field id;
    std::uint32_t nameAt;
    std::uint32_t nameLength;
    std::uint32_t valueAt;
    std::uint32_t valueLength;
  };
  std::string_view Value(const TField& aField) const { return {mText.data() + aField.valueAt, aField.valueLength}; }
  // A POST whose body is form-encoded: its fields are parameters too.
  bool HasFormBody() const;

  // The target, an unknown method's name, then each field's name and value.
  std::string mText;
  std::uint32_t mTargetLength = 0;
  std::uint32_t mMethodLength = 0; // of an unknown method's name
  std::vector<TField> mFields;
  std::string mBody;
  boost::beast::http::verb mMethod = boost::beast::http::verb::get;
  unsigned mVersion = 11;
  bool mSecure = false;
  TIpAddress mPeerAddress;
  TIpAddress mClientAddress;
  std::string mPath;
  std::string mMappedPath;
  std::string mPathname;
  mutable bool mParamsParsed = false;
  mutable TParams mParams;
};

// Parses "a=1&b=x+y" (form encoding: "+" is a blank), appending one pair per
// non-empty part between "&". Malformed escapes are kept literally. Names and
// values are read as UTF-8 and made valid text (MakeValidUtf8Text): invalid
// sequences become U+FFFD, control characters but tab, CR and LF are dropped.
void ParseFormEncoded(std::string_view aText, TParams& aOut);
// How many pairs ParseFormEncoded would append for aText.
std::size_t CountFormEncoded(std::string_view aText);
