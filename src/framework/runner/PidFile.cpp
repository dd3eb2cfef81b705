/*
 * Writes this process's id and a line end over the pid file when constructed, and when destroyed
 * removes the file only if it still holds exactly that text, so a later process's id is left in
 * place.
 */
#include "runner/PidFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{
std::string OwnId()
{
  return std::to_string(::getpid()) + "\n";
}
} // namespace

TPidFile::TPidFile(std::filesystem::path aFile) : mFile(std::move(aFile))
{
  const std::string text = OwnId();
  const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // errno is saved before close, so that close cannot replace the reason given in the exception.
  const int error = errno;
  if (fd >= 0)
    ::close(fd);
  if (!written)
    throw std::runtime_error("The pid file " + mFile.string() + " cannot be written: " + std::strerror(error));
}

TPidFile::~TPidFile()
{
  std::ifstream file(mFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  if (text == OwnId())
  {
    std::error_code ignored;
    std::filesystem::remove(mFile, ignored);
  }
}
