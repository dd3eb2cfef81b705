#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

// nginx and HAProxy with the shipped files of deploy/, for tests that put
// the real program behind the real load balancer.

// The text of aPath; throws std::runtime_error when it cannot be read.
std::string ReadText(const std::filesystem::path& aPath);
// Writes aText to aPath (replacing it); throws when it cannot.
void WriteText(const std::filesystem::path& aPath, const std::string& aText);
// Replaces every aFrom in aText; how many there were.
int ReplaceAll(std::string& aText, const std::string& aFrom, const std::string& aTo);

// An executable named aName in a folder of PATH, /usr/sbin or /sbin (where
// Debian puts nginx and redis-server); empty when there is none.
std::filesystem::path FindProgram(const std::string& aName);

// The shipped deploy/nginx/quorlane.conf, written for instances on
// 127.0.0.1:8881 (route a) and :8882 (route b) and a proxy on port 80,
// with its "listen 80;" made 127.0.0.1:aProxyPort and the two instance
// addresses made aPortA and aPortB. Throws std::runtime_error when the
// file no longer holds one of those texts.
std::string ShippedNginxSite(unsigned short aProxyPort, unsigned short aPortA, unsigned short aPortB);

// The shipped deploy/haproxy/haproxy.cfg, written for instances on
// 127.0.0.1:8881 (server a) and :8882 (server b) and a proxy on port 80, as
// an unprivileged process runs it: "bind :80" made 127.0.0.1:aProxyPort,
// the instance addresses aPortA and aPortB, and without the global lines
// that need the system's haproxy set-up (log socket, chroot, user, group,
// admin socket). Throws std::runtime_error when the file no longer holds
// one of those texts.
std::string ShippedHaproxyConfig(unsigned short aProxyPort, unsigned short aPortA, unsigned short aPortB);

// HAProxy in the foreground (-db) with a configuration of its own in a
// temporary folder; its output goes to haproxy.log there. PR_SET_PDEATHSIG
// takes it along should the test die. One thread drives it.
class THaproxy
{
public:
  THaproxy();
  ~THaproxy();
  THaproxy(const THaproxy&) = delete;
  THaproxy& operator=(const THaproxy&) = delete;

  // Starts haproxy with aConfig and waits until it accepts on aPort. False
  // (with the reason in Log()) when it exits or does not listen in time.
  bool Start(const std::filesystem::path& aProgram, const std::string& aConfig, unsigned short aPort);
  void Stop();
  std::string Log() const;

private:
  std::filesystem::path mFolder;
  pid_t mPid = -1;
};

// nginx run in the foreground from a temporary prefix, with a site file
// included in an http block of its own; its log goes to nginx.log there.
// One process (master_process off): should the test die, PR_SET_PDEATHSIG
// takes it along, where a master's workers would outlive it on the port.
// One thread drives it.
class TNginx
{
public:
  TNginx();
  ~TNginx();
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;

  // Starts nginx with aSite and waits until it accepts on aPort. False (with
  // the reason in Log()) when it exits or does not listen in time.
  bool Start(const std::filesystem::path& aProgram, const std::string& aSite, unsigned short aPort);
  // SIGTERM, then SIGKILL when it has not exited within 10 s.
  void Stop();
  // What nginx wrote to its log (errors, one a line), or why it cannot be read.
  std::string Log() const;

private:
  std::filesystem::path mFolder;
  pid_t mPid = -1;
};

// Runs aStep for every browser, aThreads browsers at a time as real ones
// would come. A step that throws (no reply at all) fails the test.
template <class TBrowser>
void ForEachBrowser(std::vector<std::unique_ptr<TBrowser>>& aBrowsers, std::size_t aThreads,
                    const std::type_identity_t<std::function<void(TBrowser&)>>& aStep)
{
  std::vector<std::thread> threads;
  for (std::size_t first = 0; first < aThreads; ++first)
    threads.emplace_back([&, first] {
      for (std::size_t i = first; i < aBrowsers.size(); i += aThreads)
      {
        SCOPED_TRACE("browser " + std::to_string(i));
        try
        {
          aStep(*aBrowsers[i]);
        }
        catch (const std::exception& e)
        {
          ADD_FAILURE() << e.what();
        }
      }
    });
  for (std::thread& thread : threads)
    thread.join();
}
