#pragma once

#include <string>
#include <string_view>

enum class TContentEncoding { Identity, Gzip, Deflate };

// The encoding to send for an Accept-Encoding header: gzip when it is
// acceptable (q > 0, by name or through "*"), else deflate, else identity.
// An absent or empty header accepts only identity.
TContentEncoding ChooseEncoding(std::string_view aAcceptEncoding);

// Whether a reply of this type may be compressed: "text/*" or
// "application/x-javascript", parameters ignored.
bool IsCompressibleType(std::string_view aContentType);

// Compresses with zlib at aLevel: gzip framing, or the zlib framing that
// HTTP's "deflate" names. Throws std::runtime_error if zlib fails.
std::string Compress(std::string_view aData, TContentEncoding aEncoding, int aLevel);
