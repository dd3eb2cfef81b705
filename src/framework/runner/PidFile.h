#pragma once

#include <filesystem>

// The running server's process id in a file (port.ini [LOG] PidFile), as
// nginx's "pid" keeps it: for a script that signals the server run by hand
// (logrotate's postrotate sends SIGUSR1 to reopen the access log). Written
// once the server listens, removed when it ends, unless another process has
// written its own id there meanwhile.
class TPidFile
{
public:
  // Writes the id and a line end, replacing what the file held. Throws
  // std::runtime_error naming the file and the reason when it cannot.
  explicit TPidFile(std::filesystem::path aFile);
  ~TPidFile();
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;

private:
  const std::filesystem::path mFile;
};
