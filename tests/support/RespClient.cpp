#include "support/RespClient.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A connection to Redis that reads replies from a buffer of its own.
class TRespConnection
{
public:
  TRespConnection(unsigned short aPort, std::chrono::milliseconds aTimeout)
  {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
      throw std::runtime_error("redis test client: socket failed");
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(aTimeout).count();
    timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
      close(mFd);
      throw std::runtime_error("redis test client: cannot connect to port " + std::to_string(aPort));
    }
  }
  ~TRespConnection() { close(mFd); }
  TRespConnection(const TRespConnection&) = delete;
  TRespConnection& operator=(const TRespConnection&) = delete;

  TRedisReply Call(const std::vector<std::string>& aArguments)
  {
    std::string out = "*" + std::to_string(aArguments.size()) + "\r\n";
    for (const std::string& argument : aArguments)
      out += "$" + std::to_string(argument.size()) + "\r\n" + argument + "\r\n";
    for (std::size_t sent = 0; sent < out.size();)
    {
      const ssize_t n = send(mFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("redis test client: send failed");
      sent += static_cast<std::size_t>(n);
    }
    return ReadReply();
  }

private:
  void Fill()
  {
    char chunk[16384];
    const ssize_t n = recv(mFd, chunk, sizeof(chunk), 0);
    if (n <= 0)
      throw std::runtime_error("redis test client: connection closed or timed out");
    mBuffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string Line()
  {
    for (;;)
    {
      const std::size_t end = mBuffer.find("\r\n", mRead);
      if (end != std::string::npos)
      {
        std::string line = mBuffer.substr(mRead, end - mRead);
        mRead = end + 2;
        return line;
      }
      Fill();
    }
  }
  std::string Bytes(std::size_t aCount)
  {
    while (mBuffer.size() - mRead < aCount + 2)
      Fill();
    std::string bytes = mBuffer.substr(mRead, aCount);
    mRead += aCount + 2;
    return bytes;
  }
  TRedisReply ReadReply()
  {
    const std::string line = Line();
    if (line.empty())
      throw std::runtime_error("redis test client: empty reply line");
    TRedisReply reply;
    const std::string rest = line.substr(1);
    switch (line[0])
    {
    case '+':
      reply.kind = TRedisReply::TKind::Status;
      reply.text = rest;
      break;
    case '-':
      reply.kind = TRedisReply::TKind::Error;
      reply.text = rest;
      break;
    case ':':
      reply.kind = TRedisReply::TKind::Integer;
      reply.integer = std::stoll(rest);
      break;
    case '$':
      if (std::stoll(rest) < 0)
        reply.kind = TRedisReply::TKind::Nil;
      else
      {
        reply.kind = TRedisReply::TKind::Bulk;
        reply.text = Bytes(static_cast<std::size_t>(std::stoll(rest)));
      }
      break;
    case '*':
      if (std::stoll(rest) < 0)
        reply.kind = TRedisReply::TKind::Nil;
      else
      {
        reply.kind = TRedisReply::TKind::Array;
        for (long long i = 0, n = std::stoll(rest); i < n; ++i)
          reply.elements.push_back(ReadReply());
      }
      break;
    default:
      throw std::runtime_error("redis test client: unknown reply type");
    }
    return reply;
  }

  int mFd = -1;
  std::string mBuffer;
  std::size_t mRead = 0;
};
} // namespace

TRedisReply RespCommand(unsigned short aPort, const std::vector<std::string>& aArguments, const std::string& aPassword,
                        std::chrono::milliseconds aTimeout)
{
  TRespConnection connection(aPort, aTimeout);
  if (!aPassword.empty())
  {
    const TRedisReply auth = connection.Call({"AUTH", aPassword});
    if (auth.kind == TRedisReply::TKind::Error)
      throw std::runtime_error("redis test client: AUTH refused: " + auth.text);
  }
  return connection.Call(aArguments);
}
