#pragma once

#include "support/RespClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A redis-server of the test's own, on a free loopback port, with no
// persistence (so that a start after Kill is a Redis that lost everything)
// in a temporary folder that goes with this object. Commands go through
// Command, over the tests' own small client of the Redis protocol
// (RespClient.h): the tests need neither hiredis nor redis-cli.
class TRedisProcess
{
public:
  // aPassword, when not empty, is the password Redis asks for (requirepass).
  explicit TRedisProcess(std::string aPassword = {});
  ~TRedisProcess();
  TRedisProcess(const TRedisProcess&) = delete;
  TRedisProcess& operator=(const TRedisProcess&) = delete;

  // Whether redis-server is installed; a test skips with a clear message
  // when it is not.
  static bool Installed();

  // Starts redis-server on Port() (the same at every start) and waits until
  // it answers PING. False when it did not start.
  bool Start();
  // SIGKILL and wait: everything it held is gone.
  void Kill();
  bool IsRunning() const { return mPid > 0; }

  // Picked when the object is made: known before the first start.
  unsigned short Port() const { return mPort; }
  // "redis://127.0.0.1:PORT", for port.ini's Store.
  std::string Url() const;

  // One command on a fresh connection (after AUTH when there is a password).
  // Throws std::runtime_error when Redis cannot be reached.
  TRedisReply Command(const std::vector<std::string>& aArguments) const;
  // Every key matching aPattern (SCAN, so large key spaces are fine).
  std::vector<std::string> Keys(const std::string& aPattern) const;

private:
  std::string mPassword;
  std::filesystem::path mFolder;
  unsigned short mPort = 0;
  pid_t mPid = -1;
};
