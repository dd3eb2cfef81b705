#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost::asio::ssl
{
class context;
}

// What the HTTPS listener's certificate handling is built from.
struct TTlsSettings
{
  std::filesystem::path certificateFile; // PEM: the certificate, then its chain
  std::filesystem::path keyFile;         // PEM: the private key
  // Protocol versions by name ("tlsv1_2", "tlsv1_3"); empty means both.
  std::vector<std::string> versions;
};

// The TLS server context of the HTTPS listener, and its renewal.
//
// Protocols: TLS 1.2 and 1.3 only; SSL 3 and TLS 1.0/1.1 are refused even
// when named. TLS 1.2 offers forward-secret AEAD suites only (ECDHE/DHE with
// AES-GCM or ChaCha20-Poly1305), in the server's order; no compression, no
// renegotiation; session tickets and a server-side session cache (TLS 1.2
// session ids) make resumed handshakes cheap. The ticket keys are made once,
// at construction, and kept by every reloaded context, so tickets survive a
// certificate reload; the session-id cache belongs to one context and starts
// empty after a reload. Idle connections keep no TLS buffers.
//
// Threads: Current() may be called from any thread. A connection takes the
// context current when it starts and keeps it: Reload() affects only
// connections made after it.
class TTlsContext
{
public:
  // Reads the certificate and the key. Throws std::runtime_error naming the
  // file and OpenSSL's reason when one is missing, unreadable or not PEM,
  // when they do not match, or when a named version is unknown or unsafe.
  // The key's contents never appear in a message.
  explicit TTlsContext(TTlsSettings aSettings);
  ~TTlsContext();

  std::shared_ptr<boost::asio::ssl::context> Current() const;

  // Reads both files again and uses them for new connections. When that
  // fails the current pair stays in use and the failure is thrown as above.
  void Reload();

  const TTlsSettings& Settings() const { return mSettings; }

private:
  const TTlsSettings mSettings;
  std::vector<unsigned char> mTicketKeys; // the ticket keys of every context; written once
  mutable std::mutex mLock;
  std::shared_ptr<boost::asio::ssl::context> mCurrent; // guarded by mLock
};
