#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TParams = std::vector<std::pair<std::string, std::string>>;

// One parsed request, as the dispatcher and the handlers see it.
class THttpRequest
{
public:
  using TMessage = boost::beast::http::request<boost::beast::http::string_body>;

  explicit THttpRequest(TMessage&& aMessage, bool aSecure = false);

  boost::beast::http::verb Method() const { return mMessage.method(); }
  bool IsHead() const { return mMessage.method() == boost::beast::http::verb::head; }
  // Whether the request came over HTTPS: on the HTTPS listener, or through
  // a trusted proxy that says it took it over HTTPS.
  bool Secure() const { return mSecure; }
  void SetSecure(bool aSecure) { mSecure = aSecure; }
  // The connection's peer: IPv4, host order; 0 when unknown.
  std::uint32_t PeerAddress() const { return mPeerAddress; }
  // The client's address, which session limits count by: the peer's, or
  // the one a trusted proxy reports.
  std::uint32_t ClientAddress() const { return mClientAddress; }
  void SetPeerAddress(std::uint32_t aAddress) { mPeerAddress = mClientAddress = aAddress; }
  void SetClientAddress(std::uint32_t aAddress) { mClientAddress = aAddress; }
  std::string_view Target() const;
  std::string_view Query() const;
  std::string_view Header(boost::beast::http::field aField) const;
  // A header Beast has no name for ("X-Forwarded-For"), by name, case ignored.
  std::string_view Header(std::string_view aName) const;
  // The value of the named cookie; empty if the request carries none. A
  // request may carry a name more than once (a cookie planted for another
  // path or domain): aIndex counts those, in the order they were sent.
  std::string_view Cookie(std::string_view aName, std::size_t aIndex = 0) const;

  // The request path, percent-decoded and normalised by the dispatcher.
  const std::string& Path() const { return mPath; }
  void SetPath(std::string aPath) { mPath = std::move(aPath); }
  // The part of the mapped path that comes from the request path (the path
  // without its leading "/", "index.iwp" appended to a final "/").
  const std::string& MappedPath() const { return mMappedPath; }
  void SetMappedPath(std::string aPath) { mMappedPath = std::move(aPath); }

  // Query parameters, then the fields of a form-encoded body, in order.
  const TParams& Params() const;
  // The value of a parameter; empty if absent.
  std::string_view Param(std::string_view aName) const;

private:
  TMessage mMessage;
  bool mSecure;
  std::uint32_t mPeerAddress = 0;
  std::uint32_t mClientAddress = 0;
  std::string mPath;
  std::string mMappedPath;
  mutable bool mParamsParsed = false;
  mutable TParams mParams;
};

// Parses "a=1&b=x+y" (form encoding: "+" is a blank). Malformed escapes are
// kept literally.
void ParseFormEncoded(std::string_view aText, TParams& aOut);
