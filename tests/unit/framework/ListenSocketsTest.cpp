#include "server/ListenSockets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Handed-in sockets by name, and which descriptor serves HTTP and HTTPS;
// -2: the list is refused.
struct TSortCase
{
  std::vector<const char*> names; // descriptors 3, 4, ... in this order
  int http;
  int https;
};

TEST(ListenSockets, SortsHandedInSocketsByNameOrElseByPlace)
{
  const TSortCase cases[] = {
      {{}, -1, -1},
      {{"http"}, 3, -1},
      {{"https"}, -1, 3},
      {{"https", "http"}, 4, 3},
      {{"http", "https"}, 3, 4},
      // No names (libsystemd says "unknown"), or the unit's own: by place.
      {{"unknown"}, 3, -1},
      {{"unknown", "unknown"}, 3, 4},
      {{"quorlane.socket", "quorlane.socket"}, 3, 4},
      // Refused: a third socket, a name given twice, a stranger among named ones.
      {{"unknown", "unknown", "unknown"}, -2, -2},
      {{"http", "http"}, -2, -2},
      {{"https", "https"}, -2, -2},
      {{"http", "metrics"}, -2, -2},
  };
  for (const TSortCase& test : cases)
  {
    std::vector<THandedSocket> sockets;
    std::string names;
    for (const char* name : test.names)
    {
      sockets.push_back(THandedSocket{3 + static_cast<int>(sockets.size()), name});
      names += std::string(name) + " ";
    }
    SCOPED_TRACE(names);
    if (test.http == -2)
    {
      EXPECT_THROW(SortHandedSockets(sockets), std::runtime_error);
      continue;
    }
    const TListenSockets sorted = SortHandedSockets(sockets);
    EXPECT_EQ(sorted.http.fd, test.http);
    EXPECT_EQ(sorted.https.fd, test.https);
  }
}

TEST(ListenSockets, ARefusalNamesTheSocket)
{
  try
  {
    SortHandedSockets({{3, "http"}, {4, "metrics"}});
    ADD_FAILURE() << "accepted";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_NE(std::string(e.what()).find("\"metrics\" (descriptor 4)"), std::string::npos) << e.what();
  }
}

TEST(ListenSockets, SocketsHandedToAnotherProcessAreNotTakenAndTheVariablesGo)
{
  // A child of the process they were meant for inherits the variables.
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", std::to_string(getpid() + 1).c_str(), 1);
  setenv("LISTEN_FDNAMES", "http", 1);
  const TListenSockets sockets = TakeListenSockets();
  EXPECT_EQ(sockets.http.fd, -1);
  EXPECT_EQ(sockets.https.fd, -1);
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
}
} // namespace
