#include "dispatch/Compression.h"

#include <boost/beast/core/string.hpp>

#include <cstdlib>
#include <stdexcept>

#include <zlib.h>

namespace
{
std::string_view Trim(std::string_view aText)
{
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t'))
    aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t'))
    aText.remove_suffix(1);
  return aText;
}

// The q-value of one list element ("gzip;q=0.5"); 1 when none is given, 0
// for a malformed one.
double QualityOf(std::string_view aParameters)
{
  while (!aParameters.empty())
  {
    const auto semicolon = aParameters.find(';');
    const std::string_view parameter = Trim(aParameters.substr(0, semicolon));
    aParameters = semicolon == std::string_view::npos ? std::string_view() : aParameters.substr(semicolon + 1);
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
    {
      const std::string value(Trim(parameter.substr(2)));
      char* end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || q < 0 || q > 1)
        return 0;
      return q;
    }
  }
  return 1;
}
} // namespace

TContentEncoding ChooseEncoding(std::string_view aAcceptEncoding)
{
  double gzip = -1, deflate = -1, any = -1; // -1: not mentioned
  while (!aAcceptEncoding.empty())
  {
    const auto comma = aAcceptEncoding.find(',');
    const std::string_view element = aAcceptEncoding.substr(0, comma);
    aAcceptEncoding = comma == std::string_view::npos ? std::string_view() : aAcceptEncoding.substr(comma + 1);
    const auto semicolon = element.find(';');
    const std::string_view coding = Trim(element.substr(0, semicolon));
    const double q = semicolon == std::string_view::npos ? 1 : QualityOf(element.substr(semicolon + 1));
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip"))
      gzip = std::max(gzip, q);
    else if (boost::beast::iequals(coding, "deflate"))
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
  const std::string_view type = Trim(aContentType.substr(0, aContentType.find(';')));
  return (type.size() > 5 && boost::beast::iequals(type.substr(0, 5), "text/")) ||
         boost::beast::iequals(type, "application/x-javascript");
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
