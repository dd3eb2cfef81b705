#pragma once

#include <string>
#include <vector>

// A listening socket the service manager handed this process (systemd's
// socket activation), with the name its unit gave it.
struct THandedSocket
{
  int fd = -1; // -1: none
  std::string name;
};

// The handed-in sockets by what they serve; a listener with none is bound
// by the server itself.
struct TListenSockets
{
  THandedSocket http;
  THandedSocket https;
};

// Sorts handed-in sockets by name: "http" and "https" say what they serve.
// When neither name occurs (no names were given, or only the unit's own),
// the first socket is HTTP and a second HTTPS. Throws std::runtime_error,
// naming the socket, for a name given twice, a socket that fits neither
// (a third one, or another name beside "http" or "https"). The descriptors
// are not looked at: THttpServer::Adopt checks what they are.
TListenSockets SortHandedSockets(const std::vector<THandedSocket>& aSockets);

// Takes the sockets the service manager handed this process, as libsystemd
// reads them (LISTEN_FDS from descriptor 3 on, for this process only as
// LISTEN_PID says, names in LISTEN_FDNAMES), sorted as SortHandedSockets
// does; none handed in: both -1. The variables are removed from the
// environment, so that no program this one starts takes them for its own:
// call it once, before other threads read the environment. Throws
// std::runtime_error when the variables cannot be read, or as
// SortHandedSockets.
TListenSockets TakeListenSockets();

// The local port of socket aFd; 0 when it is not a bound IP socket.
int LocalPort(int aFd);
