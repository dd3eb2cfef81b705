/*
 * Drives the server instances of a history run and the raw HTTP exchanges of browsers with them.
 * TCluster keeps, under a shared mutex, which instances run and the incarnation of each. TakeDown
 * and BringUp change that state and record a fault in the history, while Connect reads it shared,
 * so each connection is tied to the process counted with it. Exchange connects a whole batch
 * first, sends each request after its delay, then polls all sockets until every answer is whole or
 * the bound passes. It then classifies each answer and adds the operations to the history in
 * answer order.
 */
#include "integration/HistoryCluster.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace history
{
namespace
{
// Bound on waiting for all the answers of one batch, counted from the end of the send loop, where
// the deadline is taken.
constexpr auto AnswerBound = std::chrono::seconds(10);
// Size of the cookie ring: once 64 values are held, each new one overwrites a slot in turn.
constexpr std::size_t RememberedCookies = 64;

// Fills aResponse from the bytes of one answer once they are all in: the
// head, and as many body bytes as Content-Length says (all bytes up to the
// end of the stream when it says nothing, aEnded).
bool ParseWhole(const std::string& aBytes, bool aEnded, THttpResponse& aResponse)
{
  // False until the blank line ending the head has arrived; Exchange calls again with more bytes.
  const std::size_t headEnd = aBytes.find("\r\n\r\n");
  if (headEnd == std::string::npos)
    return false;
  THttpResponse response;
  std::size_t lineEnd = aBytes.find("\r\n");
  const std::string statusLine = aBytes.substr(0, lineEnd);
  const std::size_t space = statusLine.find(' ');
  // A status line without a space cannot be parsed; on a closed stream Exchange then keeps status
  // 0, which is recorded as no answer.
  if (space == std::string::npos)
    return false;
  response.mVersion = statusLine.substr(0, space);
  // atoi reads the leading digits after the space, so "HTTP/1.1 200 OK" gives 200; a code with no
  // digits gives 0.
  response.mStatus = std::atoi(statusLine.c_str() + space + 1);
  // Walks the header lines between the status line and the blank line; each search starts two
  // bytes past the previous line end, and the last line found ends at headEnd itself, which stops
  // the loop.
  while (lineEnd < headEnd)
  {
    const std::size_t start = lineEnd + 2;
    lineEnd = aBytes.find("\r\n", start);
    const std::string line = aBytes.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    // Leading spaces and tabs of the value are dropped, trailing ones kept; a value of blanks only
    // becomes empty, since erase up to npos clears it.
    value.erase(0, value.find_first_not_of(" \t"));
    response.mHeaders.emplace_back(line.substr(0, colon), value);
  }
  const std::size_t bodyStart = headEnd + 4;
  if (response.HasHeader("Content-Length"))
  {
    const std::size_t length = std::stoul(response.Header("Content-Length"));
    // Body not all in yet: wait for more bytes. Bytes beyond the declared length are ignored.
    if (aBytes.size() < bodyStart + length)
      return false;
    response.mBody = aBytes.substr(bodyStart, length);
  }
  else
  {
    // Without Content-Length the body ends only when the peer closes the stream.
    if (!aEnded)
      return false;
    response.mBody = aBytes.substr(bodyStart);
  }
  // aResponse is written only on success, so a failed attempt leaves it as it was.
  aResponse = std::move(response);
  return true;
}

// What names a page in a line of the history: the address its form posts
// to (an application page), else its title, else the start of its body.
std::string PageName(const std::string& aBody)
{
  const std::size_t action = aBody.find("action=\"");
  if (action != std::string::npos)
    return aBody.substr(action + 8, std::min<std::size_t>(aBody.find('"', action + 8) - action - 8, 80));
  const std::size_t title = aBody.find("<title>");
  const std::size_t titleEnd = aBody.find("</title>");
  // titleEnd > title + 7 rejects an empty title and a closing tag before the opening one.
  if (title != std::string::npos && titleEnd != std::string::npos && titleEnd > title + 7)
    return aBody.substr(title + 7, std::min<std::size_t>(titleEnd - title - 7, 80));
  // Otherwise the first 80 bytes, with line breaks turned into spaces so the name stays on one
  // report line.
  std::string start = aBody.substr(0, 80);
  std::replace_if(start.begin(), start.end(), [](char aChar) { return aChar == '\r' || aChar == '\n'; }, ' ');
  return start;
}

// Connection: close asks the server to end the stream after its answer, which ParseWhole needs
// when no Content-Length comes.
std::string RequestText(const TRequest& aRequest)
{
  std::string text =
    aRequest.mMethod + " " + aRequest.mTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!aRequest.mCookie.empty())
    text += "Cookie: " + std::string(THttpClient::CookieName) + "=" + aRequest.mCookie + "\r\n";
  // Only POST gets a body type and length; other methods still append mBody after the blank line.
  if (aRequest.mMethod == "POST")
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
          + std::to_string(aRequest.mBody.size()) + "\r\n";
  return text + "\r\n" + aRequest.mBody;
}

// Loops because send may write only part of the bytes; MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE.
bool SendAll(int aFd, const std::string& aBytes)
{
  for (std::size_t sent = 0; sent < aBytes.size();)
  {
    const ssize_t n = send(aFd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero, or a failure other than EINTR, ends the send as failed.
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
} // namespace

// mRunning and mIncarnation get one entry per options item, all stopped at incarnation 0; nothing
// starts until StartAll.
TCluster::TCluster(std::vector<std::string> aNames, const std::vector<TServerOptions>& aOptions, THistory& aHistory)
  : mNames(std::move(aNames))
  , mHistory(aHistory)
  , mRunning(aOptions.size(), false)
  , mIncarnation(aOptions.size(), 0)
{
  for (const TServerOptions& options : aOptions)
    mInstances.push_back(std::make_unique<TServerProcess>(options));
}

// Starts instances in index order and stops at the first failure, leaving the earlier ones running
// and marked so; each success raises the incarnation, so an instance's first process is
// incarnation 1.
bool TCluster::StartAll()
{
  for (int i = 0; i < Count(); ++i)
  {
    if (!mInstances[i]->Start())
      return false;
    // The state is changed only after Start returned, so Connect never counts an instance as
    // running before its process is up.
    std::unique_lock lock(mState);
    mRunning[i] = true;
    ++mIncarnation[i];
  }
  return true;
}

void TCluster::StopAll(std::vector<std::string>& aFailures)
{
  for (int i = 0; i < Count(); ++i)
  {
    {
      // The flag is cleared under the exclusive lock before the signal, so no new connection goes
      // to a process being stopped; instances already down are skipped.
      std::unique_lock lock(mState);
      if (!mRunning[i])
        continue;
      mRunning[i] = false;
    }
    const int status = mInstances[i]->Stop();
    if (!ExitedCleanly(status))
      aFailures.push_back("instance " + mNames[i] + " at the end, after SIGTERM: " + DescribeWaitStatus(status));
  }
}

int TCluster::TakeDown(int aInstance, int aSignal)
{
  TFault fault;
  // SIGKILL is recorded as Kill and any other signal as Stop.
  fault.mKind = aSignal == SIGKILL ? TFaultKind::Kill : TFaultKind::Stop;
  fault.mInstance = aInstance;
  {
    // The incarnation recorded is the one being taken down, read in the same locked step that
    // marks it stopped, before any signal is sent.
    std::unique_lock lock(mState);
    mRunning[aInstance] = false;
    fault.mIncarnation = mIncarnation[aInstance];
  }
  fault.mBegan = mHistory.Now();
  const int status = mInstances[aInstance]->Stop(aSignal);
  fault.mEnded = mHistory.Now();
  mHistory.Add(fault);
  return status;
}

bool TCluster::BringUp(int aInstance)
{
  TFault fault;
  fault.mKind = TFaultKind::Start;
  fault.mInstance = aInstance;
  fault.mBegan = mHistory.Now();
  // A failed start is cleaned up with SIGKILL and records no fault; the instance stays marked
  // stopped.
  if (!mInstances[aInstance]->Start())
  {
    mInstances[aInstance]->Stop(SIGKILL);
    return false;
  }
  {
    std::unique_lock lock(mState);
    mRunning[aInstance] = true;
    // The raised counter names the new process, e.g. 1 after StartAll becomes 2 after the first
    // restart.
    fault.mIncarnation = ++mIncarnation[aInstance];
  }
  fault.mEnded = mHistory.Now();
  mHistory.Add(fault);
  return true;
}

bool TCluster::IsRunning(int aInstance) const
{
  std::shared_lock lock(mState);
  return mRunning[aInstance];
}

int TCluster::RunningCount() const
{
  std::shared_lock lock(mState);
  return static_cast<int>(std::count(mRunning.begin(), mRunning.end(), true));
}

int TCluster::PickRunning(std::mt19937_64& aRandom) const
{
  // The running indexes are copied under the shared lock and drawn from uniformly afterwards.
  std::vector<int> running;
  {
    std::shared_lock lock(mState);
    for (int i = 0; i < Count(); ++i)
      if (mRunning[i])
        running.push_back(i);
  }
  if (running.empty())
    return std::uniform_int_distribution<int>(0, Count() - 1)(aRandom);
  return running[std::uniform_int_distribution<std::size_t>(0, running.size() - 1)(aRandom)];
}

int TCluster::TryConnect(const std::string& aSource, int aInstance)
{
  // The socket is bound to aSource before connecting so the server sees that client address; a bad
  // source throws, while a refused connect counts in mRefused and gives -1.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, aSource.c_str(), &source.sin_addr) != 1
      || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
  {
    close(fd);
    throw std::runtime_error("cannot connect from " + aSource);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mInstances[aInstance]->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
  {
    close(fd);
    // mRefused is guarded by the cookie mutex; Connect calls this while holding mState shared, so
    // the two locks are taken in that order.
    std::lock_guard lock(mCookiesMutex);
    ++mRefused;
    return -1;
  }
  return fd;
}

TCluster::TConnected TCluster::Connect(const std::string& aSource, int aInstance, std::mt19937_64& aRandom, bool aExact,
                                       int aIncarnation)
{
  // Retries for up to 60 seconds, sleeping 5 ms after each round in which no running instance
  // accepted.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp)
  {
    {
      std::shared_lock lock(mState);
      if (aExact)
      {
        // With aExact, a stopped instance or a newer process gives mFd -1 at once, and a single
        // refused attempt is returned as is, without a retry.
        if (!mRunning[aInstance] || mIncarnation[aInstance] != aIncarnation)
          return {};
        return {TryConnect(aSource, aInstance), aInstance, aIncarnation};
      }
      // The instance asked for first, then the others from a random one on.
      const int first = std::uniform_int_distribution<int>(0, Count() - 1)(aRandom);
      for (int n = -1; n < Count(); ++n)
      {
        const int i = n < 0 ? aInstance : (first + n) % Count();
        if (!mRunning[i])
          continue;
        const int fd = TryConnect(aSource, i);
        // The incarnation is read under the same shared lock as the connect, so it names the
        // process counted when it accepted.
        if (fd >= 0)
          return {fd, i, mIncarnation[i]};
      }
    }
    // None runs, for the moment of a start.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("no instance could be connected to for a minute");
}

long TCluster::Refused() const
{
  std::lock_guard lock(mCookiesMutex);
  return mRefused;
}

void TCluster::NoteCookie(const std::string& aValue)
{
  std::lock_guard lock(mCookiesMutex);
  // Appends until 64 are held, then overwrites slots 0, 1, 2, ... in turn; mNextCookie only grows
  // and the modulo keeps the index in range.
  if (mCookies.size() < RememberedCookies)
    mCookies.push_back(aValue);
  else
    mCookies[mNextCookie++ % RememberedCookies] = aValue;
}

std::string TCluster::SomeCookie(std::mt19937_64& aRandom) const
{
  std::lock_guard lock(mCookiesMutex);
  // An empty string when no cookie has been seen yet.
  if (mCookies.empty())
    return {};
  return mCookies[std::uniform_int_distribution<std::size_t>(0, mCookies.size() - 1)(aRandom)];
}

TOutcome Classify(TKind aKind, const std::string& aTarget, const THttpResponse& aResponse, std::string& aShown)
{
  static const std::string Field = "name=\"edtID\" value=\"";
  // Busy and Ended are checked before any status or kind test, so they hold for every kind of
  // request.
  if (aResponse.mStatus == 503 && aResponse.HasHeader("Retry-After"))
    return TOutcome::Busy;
  if (aResponse.mStatus == 500 && Contains(aResponse.mBody, Expected::SessionEndedTitle))
    return TOutcome::Ended;
  // Only a Start may answer 302; any other non-200 is Unexpected here.
  if (aResponse.mStatus != 200 && !(aKind == TKind::Start && aResponse.mStatus == 302))
    return TOutcome::Unexpected;
  if (aKind == TKind::Logout)
    return aResponse.mBody == Expected::LogoutDocument ? TOutcome::LoggedOut : TOutcome::Unexpected;
  // A page carrying the edtID field is live whatever the kind; aShown gets the text up to the next
  // quote.
  if (const std::size_t at = aResponse.mBody.find(Field); at != std::string::npos)
  {
    const std::size_t start = at + Field.size();
    aShown = aResponse.mBody.substr(start, aResponse.mBody.find('"', start) - start);
    return TOutcome::Live;
  }
  if (aKind == TKind::Start && aTarget == "/")
    return SessionCookieOf(aResponse).value_or("").empty() ? TOutcome::Unexpected : TOutcome::Started;
  if (aKind == TKind::Start && aResponse.mStatus == 302)
    return TOutcome::Started;
  if (aResponse.mStatus != 200)
    return TOutcome::Unexpected;
  // A 200 whose form posts to a /page/ address is another application page; anything else is
  // Fresh.
  return Contains(aResponse.mBody, "action=\"/page/") ? TOutcome::OtherPage : TOutcome::Fresh;
}

std::vector<TExchanged> Exchange(TCluster& aCluster, THistory& aHistory, const std::vector<TRequest>& aBatch,
                                 std::mt19937_64& aRandom)
{
  // Per request: its connection, the bytes received so far, and whether polling it is over.
  struct TPending
  {
    TCluster::TConnected connection;
    std::string bytes;
    bool done = false;
  };
  std::vector<TExchanged> results(aBatch.size());
  std::vector<TPending> pending(aBatch.size());
  // All connections are made before any request is sent, so a batch's requests are open together.
  for (std::size_t i = 0; i < aBatch.size(); ++i)
    pending[i].connection =
      aCluster.Connect(aBatch[i].mSource, aBatch[i].mInstance, aRandom, aBatch[i].mExact, aBatch[i].mIncarnation);

  for (std::size_t i = 0; i < aBatch.size(); ++i)
  {
    const TRequest& request = aBatch[i];
    TOperation& op = results[i].mOperation;
    op.mBrowser = request.mBrowser;
    op.mSession = request.mSession;
    op.mKind = request.mKind;
    op.mInstance = pending[i].connection.mInstance;
    op.mIncarnation = pending[i].connection.mIncarnation;
    op.mCookie = request.mCookie;
    op.mTyped = request.mTyped;
    op.mAddress = request.mSource;
    // No connection, which only aExact can give: the request stays unsent and gets no operation.
    if (pending[i].connection.mFd < 0)
    {
      pending[i].done = true;
      continue;
    }
    // Delays are served one after another in batch order, so each counts from the send before it.
    if (request.mDelay.count() > 0)
      std::this_thread::sleep_for(request.mDelay);
    // Marked sent before sending, so a request whose connection was dropped still becomes an
    // operation, with no answer.
    results[i].mSent = true;
    op.mSent = aHistory.Now();
    if (!SendAll(pending[i].connection.mFd, RequestText(request)))
    {
      // The process closed the connection before reading it: no answer.
      op.mAnswered = aHistory.Now();
      pending[i].done = true;
    }
  }

  // Answers, as they come.
  const auto deadline = std::chrono::steady_clock::now() + AnswerBound;
  std::vector<std::size_t> order;
  for (;;)
  {
    // The poll set is rebuilt each round from the requests not done; which maps a poll slot back
    // to its request.
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (!pending[i].done)
      {
        fds.push_back({pending[i].connection.mFd, POLLIN, 0});
        which.push_back(i);
      }
    if (fds.empty())
      break;
    const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Deadline passed: requests still pending keep status 0 and are recorded as no answer.
    if (left.count() <= 0)
      break;
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    // A poll timeout or error ends the wait for all of them.
    if (ready <= 0)
      break;
    for (std::size_t n = 0; n < fds.size(); ++n)
    {
      if (fds[n].revents == 0)
        continue;
      TPending& one = pending[which[n]];
      char chunk[16384];
      // One recv per ready socket per round; a read may hold only part of an answer, which
      // ParseWhole rejects until more comes.
      const ssize_t count = recv(one.connection.mFd, chunk, sizeof chunk, 0);
      if (count < 0 && errno == EINTR)
        continue;
      // Zero (peer closed) and an error both end the stream.
      const bool ended = count <= 0;
      if (!ended)
        one.bytes.append(chunk, static_cast<std::size_t>(count));
      // Tried on every chunk, so a whole answer ends the request even before the peer closes.
      if (ParseWhole(one.bytes, ended, results[which[n]].mResponse))
      {
        results[which[n]].mOperation.mAnswered = aHistory.Now();
        results[which[n]].mOperation.mStatus = results[which[n]].mResponse.mStatus;
        one.done = true;
      }
      else if (ended)
      {
        // A stream that ended without a whole answer is stamped now but keeps status 0.
        results[which[n]].mOperation.mAnswered = aHistory.Now();
        one.done = true;
      }
    }
  }

  for (std::size_t i = 0; i < aBatch.size(); ++i)
  {
    // Every socket is closed here, answered or not.
    if (pending[i].connection.mFd >= 0)
      close(pending[i].connection.mFd);
    if (!results[i].mSent)
      continue;
    TOperation& op = results[i].mOperation;
    if (op.mAnswered == 0)
      op.mAnswered = aHistory.Now(); // waited in vain
    if (op.mStatus == 0)
    {
      op.mOutcome = TOutcome::NoAnswer;
      continue;
    }
    const THttpResponse& response = results[i].mResponse;
    op.mOutcome = Classify(op.mKind, aBatch[i].mTarget, response, op.mShown);
    op.mRetryAfter = response.HasHeader("Retry-After");
    // Page names only for answers that are not a known page kind.
    if (op.mOutcome == TOutcome::OtherPage || op.mOutcome == TOutcome::Fresh || op.mOutcome == TOutcome::Unexpected)
      op.mPage = PageName(response.mBody);
    op.mSetCookie = SessionCookieOf(response).value_or("");
    if (!op.mSetCookie.empty())
      aCluster.NoteCookie(op.mSetCookie);
    order.push_back(i);
  }
  for (std::size_t i = 0; i < aBatch.size(); ++i)
    if (results[i].mSent && results[i].mOperation.mOutcome == TOutcome::NoAnswer)
      order.push_back(i);
  // std::sort is not stable, so operations stamped with the same time may be added in either
  // order.
  std::sort(order.begin(), order.end(), [&](std::size_t aLeft, std::size_t aRight) {
    return results[aLeft].mOperation.mAnswered < results[aRight].mOperation.mAnswered;
  });
  for (const std::size_t i : order)
    aHistory.Add(results[i].mOperation);
  return results;
}
} // namespace history
