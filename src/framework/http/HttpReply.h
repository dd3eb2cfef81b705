#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The reply under construction. Starts with the framework's defaults: status
// 200, "text/html; charset=UTF-8", no caching.
class THttpReply
{
public:
  static constexpr std::string_view DefaultContentType = "text/html; charset=UTF-8";

  int Status() const { return mStatus; }
  void SetStatus(int aStatus) { mStatus = aStatus; }
  const std::string& ContentType() const { return mContentType; }
  void SetContentType(std::string aType) { mContentType = std::move(aType); }

  // Appends to the body (UTF-8, no byte-order mark).
  void WriteString(std::string_view aValue) { mBody += aValue; }
  const std::string& Body() const { return mBody; }
  std::string& MutableBody() { return mBody; }
  void SetBody(std::string aBody) { mBody = std::move(aBody); }

  // Adds a header. Throws std::invalid_argument when the name or value holds
  // CR, LF or NUL, so that nothing can split the reply.
  void AddHeader(std::string_view aName, std::string_view aValue);
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return mHeaders; }
  // The value of a header added before; empty if none.
  std::string_view HeaderValue(std::string_view aName) const;

  // A framework redirect (302) to a path on this server.
  void Redirect(std::string_view aLocation);

  // Forget everything written so far, back to the defaults.
  void Reset();

private:
  int mStatus = 200;
  std::string mContentType{DefaultContentType};
  std::string mBody;
  std::vector<std::pair<std::string, std::string>> mHeaders;
};
