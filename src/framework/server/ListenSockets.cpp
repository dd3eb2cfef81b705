#include "server/ListenSockets.h"

#include <systemd/sd-daemon.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace
{
std::string Describe(const THandedSocket& aSocket)
{
  return "handed-in socket \"" + aSocket.name + "\" (descriptor " + std::to_string(aSocket.fd) + ")";
}
} // namespace

TListenSockets SortHandedSockets(const std::vector<THandedSocket>& aSockets)
{
  TListenSockets sorted;
  bool named = false;
  for (const THandedSocket& socket : aSockets)
    named = named || socket.name == "http" || socket.name == "https";
  for (std::size_t i = 0; i < aSockets.size(); ++i)
  {
    const THandedSocket& socket = aSockets[i];
    THandedSocket* slot = nullptr;
    if (named)
      slot = socket.name == "http" ? &sorted.http : socket.name == "https" ? &sorted.https : nullptr;
    else
      slot = i == 0 ? &sorted.http : i == 1 ? &sorted.https : nullptr;
    if (slot == nullptr)
      throw std::runtime_error("The " + Describe(socket) + " is neither the HTTP nor the HTTPS one: name them "
                               "\"http\" and \"https\" (FileDescriptorName=)");
    if (slot->fd >= 0)
      throw std::runtime_error("The " + Describe(socket) + " has the name of another one");
    *slot = socket;
  }
  return sorted;
}

TListenSockets TakeListenSockets()
{
  char** names = nullptr;
  const int count = sd_listen_fds_with_names(1, &names);
  std::vector<THandedSocket> sockets;
  for (int i = 0; i < count; ++i)
    sockets.push_back(THandedSocket{SD_LISTEN_FDS_START + i, names && names[i] ? names[i] : ""});
  if (names)
  {
    for (char** name = names; *name; ++name)
      std::free(*name);
    std::free(names);
  }
  if (count < 0)
    throw std::runtime_error(std::string("The sockets handed in by the service manager cannot be taken: ") +
                             std::strerror(-count));
  return SortHandedSockets(sockets);
}

int LocalPort(int aFd)
{
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(aFd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}
