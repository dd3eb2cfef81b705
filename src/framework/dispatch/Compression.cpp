#include "dispatch/Compression.h"

#include "core/Strings.h"

#include <boost/beast/http/rfc7230.hpp>

#include <stdexcept>

#include <zlib.h>

namespace
{
// A q-value ("0.5", "1.000"): 0 to 1 with at most three decimals. Anything
// else refuses the coding, as a malformed preference should not choose one.
double Quality(std::string_view aText)
{
  if (aText.empty() || aText.size() > 5 || (aText[0] != '0' && aText[0] != '1'))
    return 0;
  double q = aText[0] - '0';
  if (aText.size() > 1)
  {
    if (aText[1] != '.')
      return 0;
    double scale = 0.1;
    for (char c : aText.substr(2))
    {
      if (c < '0' || c > '9')
        return 0;
      q += (c - '0') * scale;
      scale /= 10;
    }
  }
  return q > 1 ? 0 : q;
}
} // namespace

TContentEncoding ChooseEncoding(std::string_view aAcceptEncoding)
{
  namespace http = boost::beast::http;
  if (aAcceptEncoding.empty())
    return TContentEncoding::Identity;
  // Boost 1.74's ext_list hands the list's last element, when it has no
  // parameters, the parameters of the element before it ("gzip;q=0,
  // deflate" would refuse deflate). A final empty element avoids that.
  thread_local std::string list;
  list.assign(aAcceptEncoding);
  list += ',';
  double gzip = -1, deflate = -1, any = -1; // -1: not mentioned
  for (const auto& [coding, parameters] : http::ext_list(list))
  {
    double q = 1;
    for (const auto& [name, value] : parameters)
      if (IEquals(name, "q"))
        q = Quality(value);
    if (IEquals(coding, "gzip") || IEquals(coding, "x-gzip"))
      gzip = std::max(gzip, q);
    else if (IEquals(coding, "deflate"))
      deflate = std::max(deflate, q);
    else if (coding == "*")
      any = std::max(any, q);
  }
  if (gzip < 0)
    gzip = any;
  if (deflate < 0)
    deflate = any;
  if (gzip > 0)
    return TContentEncoding::Gzip;
  if (deflate > 0)
    return TContentEncoding::Deflate;
  return TContentEncoding::Identity;
}

bool IsCompressibleType(std::string_view aContentType)
{
  const std::string_view type = TrimBlanks(aContentType.substr(0, aContentType.find(';')));
  return (type.size() > 5 && IEquals(type.substr(0, 5), "text/")) ||
         IEquals(type, "application/x-javascript");
}

std::string Compress(std::string_view aData, TContentEncoding aEncoding, int aLevel)
{
  z_stream stream{};
  const int windowBits = aEncoding == TContentEncoding::Gzip ? 15 + 16 : 15;
  if (deflateInit2(&stream, aLevel, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib could not start");
  std::string out(deflateBound(&stream, static_cast<uLong>(aData.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  stream.avail_in = static_cast<uInt>(aData.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error("zlib could not compress");
  return out;
}
