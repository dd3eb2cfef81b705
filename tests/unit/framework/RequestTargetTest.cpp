#include "http/RequestTarget.h"

#include <gtest/gtest.h>

TEST(RequestTarget, AbsoluteFormIsRoutedOnItsPath)
{
  const std::pair<const char*, const char*> cases[] = {
    {"/page/TAbout", "/page/TAbout"},
    {"http://example.org/page/TAbout?x=1", "/page/TAbout?x=1"},
    {"HTTPS://example.org:8443/", "/"},
    {"http://example.org", "/"},
    {"http://example.org?x=1", "?x=1"},
    {"*", "*"},
    {"ftp://example.org/x", "ftp://example.org/x"}, // not ours to read: left as it is
  };
  for (const auto& [target, origin] : cases)
  {
    SCOPED_TRACE(target);
    EXPECT_EQ(OriginForm(target), origin);
  }
}

TEST(RequestTarget, HostNameTakesOnlyWhatCanStandInAUrl)
{
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
    {"example.org", "example.org"},
    {"example.org:8080", "example.org"},
    {"127.0.0.1:80", "127.0.0.1"},
    {"[::1]:8443", "[::1]"},
    {"", std::nullopt},
    {":80", std::nullopt},
    {"evil.org/path", std::nullopt},
    {"a b", std::nullopt},
    {"[::1", std::nullopt},
    {"[]", std::nullopt},
    {"ex\r\nample", std::nullopt},
  };
  for (const auto& [host, name] : cases)
  {
    SCOPED_TRACE(host);
    EXPECT_EQ(HostName(host), name);
  }
}

TEST(RequestTarget, ErrorReportsNameMethodAndPathOnly)
{
  THttpRequest::TMessage message{boost::beast::http::verb::post, "/page/TLogin?edtPwd=secret", 11};
  EXPECT_EQ(RequestLine(THttpRequest(message)), "POST /page/TLogin");
  message.target("/a\x1b[2Jb");
  EXPECT_EQ(RequestLine(THttpRequest(message)), "POST /a%1B[2Jb");
  message.target(std::string(300, 'x').insert(0, "/"));
  EXPECT_EQ(RequestLine(THttpRequest(message)).size(), 205u);
}
