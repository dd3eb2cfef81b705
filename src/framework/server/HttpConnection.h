#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>

class TDispatcher;
class TConnectionSet;

// One TCP connection: reads requests one after another (keep-alive), hands
// each to the dispatcher on the reading thread, writes the reply. Every async
// call binds shared_from_this(), so the object lives exactly as long as an
// operation is pending. All its handlers run on the one thread of its I/O
// context, so they never overlap.
class THttpConnection : public std::enable_shared_from_this<THttpConnection>
{
public:
  THttpConnection(boost::asio::ip::tcp::socket&& aSocket, const TDispatcher& aDispatcher, TConnectionSet& aConnections);
  ~THttpConnection();

  void Start();
  // Server shutdown: an idle connection closes now, a busy one after its reply.
  void Shutdown();

private:
  void DoRead();
  void OnReadHeader(boost::beast::error_code aError, std::size_t aBytes);
  void DoReadBody();
  void OnRead(boost::beast::error_code aError, std::size_t aBytes);
  void OnWrite(bool aClose, boost::beast::error_code aError, std::size_t aBytes);

  // Checks what Boost's parser lets through; answers and returns false when
  // the request must be refused.
  bool CheckHeader();
  void Handle();
  // Answers with a short error page and closes the connection after it.
  void Refuse(unsigned aStatus, std::string_view aMessage, std::string_view aAllow = {});
  void Write(bool aClose);
  void LingerAndClose();
  void DoDrain(std::size_t aDrained);
  void Close();

  boost::beast::tcp_stream mStream;
  boost::beast::flat_buffer mBuffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> mParser; // fresh per request
  boost::beast::http::response<boost::beast::http::string_body> mResponse; // must outlive the async write
  const TDispatcher& mDispatcher;
  TConnectionSet& mConnections;
  bool mReading = false;  // waiting for (part of) a request
  bool mStopping = false; // server shutdown: no further request
};

// The open connections, so that shutdown can reach them.
class TConnectionSet
{
public:
  void Add(const std::shared_ptr<THttpConnection>& aConnection);
  void Remove(THttpConnection* aConnection);
  // Asks every open connection to shut down.
  void ShutdownAll();
  std::size_t Count() const;

private:
  mutable std::mutex mLock;
  std::unordered_map<THttpConnection*, std::weak_ptr<THttpConnection>> mConnections;
};
