#include "support/FreePort.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

unsigned short FreeTcpPort()
{
  // A port below the range the system picks ephemeral ports from: a server
  // of a parallel test that asks for port 0, or any client, never gets it
  // between this check and its use. Several tests picking at once are kept
  // apart by the random choice.
  int ephemeralLow = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
    range >> ephemeralLow;
  const int low = 10000;
  const int high = std::max(low + 1000, ephemeralLow);
  std::random_device random;
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt)
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int port = pick(random);
    address.sin_port = htons(static_cast<unsigned short>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (free)
      return static_cast<unsigned short>(port);
  }
  throw std::runtime_error("cannot find a free port");
}
