#include "server/TlsContext.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ssl = boost::asio::ssl;

namespace
{
// The TLS 1.2 suites of a current "intermediate" server profile: forward
// secrecy (ECDHE, DHE) and authenticated encryption (GCM, ChaCha20-Poly1305)
// only. TLS 1.3's own suites all qualify and keep OpenSSL's defaults.
constexpr const char* Tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                     "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure, and the queue cleared.
std::string OpenSslReason(const boost::system::error_code& aError)
{
  std::string reason;
  if (const unsigned long code = ERR_peek_last_error(); code != 0)
  {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error " + std::to_string(code);
  }
  ERR_clear_error();
  if (reason.empty())
    reason = aError ? aError.message() : "unknown reason";
  return reason;
}

// A file that cannot even be opened gets the system's reason, which says
// more than OpenSSL's "system lib".
void CheckReadable(const std::filesystem::path& aFile, const char* aWhat)
{
  std::ifstream in(aFile, std::ios::binary);
  if (!in)
    throw std::runtime_error("Cannot read the HTTPS " + std::string(aWhat) + " file \"" + aFile.string() +
                             "\": " + std::strerror(errno));
}

std::pair<int, int> VersionRange(const std::vector<std::string>& aNames)
{
  if (aNames.empty())
    return {TLS1_2_VERSION, TLS1_3_VERSION};
  int lowest = TLS1_3_VERSION + 1;
  int highest = 0;
  for (const std::string& name : aNames)
  {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    int version = 0;
    if (lower == "tlsv1_2")
      version = TLS1_2_VERSION;
    else if (lower == "tlsv1_3")
      version = TLS1_3_VERSION;
    else if (lower == "sslv2" || lower == "sslv3" || lower == "tlsv1" || lower == "tlsv1_1")
      throw std::runtime_error("SSLOptions.SSLVersions names " + name +
                               ", which is not safe and is refused; name tlsv1_2 and/or tlsv1_3");
    else
      throw std::runtime_error("SSLOptions.SSLVersions names an unknown version \"" + name +
                               "\"; name tlsv1_2 and/or tlsv1_3");
    lowest = std::min(lowest, version);
    highest = std::max(highest, version);
  }
  return {lowest, highest};
}

// aTicketKeys: the session ticket keys (name, HMAC and AES keys, as
// SSL_CTX_get_tlsext_ticket_keys gives them) to install; empty: the
// context's own fresh ones are kept.
std::shared_ptr<ssl::context> MakeContext(const TTlsSettings& aSettings, const std::vector<unsigned char>& aTicketKeys)
{
  const auto [lowest, highest] = VersionRange(aSettings.versions);
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, lowest);
  SSL_CTX_set_max_proto_version(native, highest);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(native, Tls12Ciphers);
  SSL_CTX_set1_groups_list(native, "X25519:prime256v1:secp384r1");
  SSL_CTX_set_dh_auto(native, 1);
  // Resumption: tickets (on by default) and a cache of sessions by id, shared
  // by every connection of this context.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  static const unsigned char sessionContext[] = "quorlane";
  SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1);
  // Tickets issued before a certificate reload stay valid after it.
  if (!aTicketKeys.empty() &&
      SSL_CTX_set_tlsext_ticket_keys(native, const_cast<unsigned char*>(aTicketKeys.data()),
                                     static_cast<long>(aTicketKeys.size())) != 1)
    throw std::runtime_error("Cannot install the TLS session ticket keys: " + OpenSslReason({}));
  // OpenSSL frees a connection's record buffers (about 16 KiB each way)
  // while it is idle and takes them again when bytes come. Asio's stream sets
  // this on every connection as well; it is stated here so that it holds
  // whatever stream a connection uses.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

  ERR_clear_error();
  boost::system::error_code error;
  CheckReadable(aSettings.certificateFile, "certificate");
  context->use_certificate_chain_file(aSettings.certificateFile.string(), error);
  if (error)
    throw std::runtime_error("Cannot use the HTTPS certificate file \"" + aSettings.certificateFile.string() +
                             "\": " + OpenSslReason(error));
  CheckReadable(aSettings.keyFile, "key");
  context->use_private_key_file(aSettings.keyFile.string(), ssl::context::pem, error);
  // Asio hands OpenSSL's error code over in the error_code and clears the queue.
  const bool mismatch = error ? error.category() == boost::asio::error::get_ssl_category() &&
                                    ERR_GET_REASON(static_cast<unsigned long>(error.value())) == X509_R_KEY_VALUES_MISMATCH
                              : SSL_CTX_check_private_key(native) != 1;
  if (mismatch)
    throw std::runtime_error("The HTTPS key file \"" + aSettings.keyFile.string() +
                             "\" does not match the certificate \"" + aSettings.certificateFile.string() +
                             "\": " + OpenSslReason(error));
  if (error)
    throw std::runtime_error("Cannot use the HTTPS key file \"" + aSettings.keyFile.string() +
                             "\": " + OpenSslReason(error));
  return context;
}
} // namespace

TTlsContext::TTlsContext(TTlsSettings aSettings) : mSettings(std::move(aSettings)), mCurrent(MakeContext(mSettings, {}))
{
  // The first context's random ticket keys serve every later one.
  mTicketKeys.resize(SSL_CTX_get_tlsext_ticket_keys(mCurrent->native_handle(), nullptr, 0));
  if (mTicketKeys.empty() ||
      SSL_CTX_get_tlsext_ticket_keys(mCurrent->native_handle(), mTicketKeys.data(),
                                     static_cast<long>(mTicketKeys.size())) != 1)
    throw std::runtime_error("Cannot read the TLS session ticket keys: " + OpenSslReason({}));
}

TTlsContext::~TTlsContext()
{
  OPENSSL_cleanse(mTicketKeys.data(), mTicketKeys.size());
}

std::shared_ptr<ssl::context> TTlsContext::Current() const
{
  std::lock_guard lock(mLock);
  return mCurrent;
}

void TTlsContext::Reload()
{
  std::shared_ptr<ssl::context> fresh = MakeContext(mSettings, mTicketKeys);
  std::lock_guard lock(mLock);
  mCurrent = std::move(fresh);
}
