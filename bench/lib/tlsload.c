// TLS handshake load for bench/run's cases (i) and (j): every exchange is a
// new TCP connection, a TLS handshake, one HTTP/1.1 request with
// "Connection: close", its whole reply, then the server's close.
//
//   tlsload [-t threads] [-c connections] [-d seconds] [-T timeout] [-r]
//           [-H "Name: value"]... https://127.0.0.1:PORT/path
//
// -c slots run side by side, spread over -t threads (one epoll loop each);
// a slot opens its next connection as soon as the last one is done.
// Without -r every handshake is a full one: the client keeps no session.
// With -r each slot offers the session of its previous connection (with TLS
// 1.3, the last ticket the server sent on it), as a browser does when it
// comes back; only a slot's first connection is a full handshake. The
// server decides: SSL_session_reused() after each handshake tells which it
// was, and the counts are printed, so a run that did not resume shows it.
//
// The certificate is not verified (as wrk does not): the client's costs are
// the same whichever server answers, and the benchmark measures the server.
//
// An exchange counts when its reply was read in full (Content-Length, or up
// to the close when there is none) and the server then closed (close_notify
// or end of stream); the client answers with its own close_notify and
// closes. Latency is from connect() to the reply's last byte. The output
// imitates wrk's lines (bench/lib/report.py reads both), then adds
// "Handshakes: N (full F, resumed R)" and the protocol and cipher used.
// Errors: connect (the TCP connect or the TLS handshake failed, as wrk
// counts them), read, write, timeout (an exchange longer than -T seconds).
//
// Build: cc -O2 -o tlsload tlsload.c -lssl -lcrypto -lpthread
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum
{
  MaxHead = 16384,
  ReadChunk = 16384
};

enum TState
{
  StateConnect,
  StateHandshake,
  StateWrite,
  StateRead,
  StateClosing // the reply is complete; waiting for the server's close
};

struct TWorker;

struct TSlot
{
  struct TWorker* worker;
  int fd;
  SSL* ssl;
  SSL_SESSION* session; // offered on the next connection (-r)
  enum TState state;
  unsigned events; // what epoll watches for fd now
  double start;
  int reused;
  char head[MaxHead];
  size_t headLength;
  int headDone;
  int status;
  long long bodyLeft; // -1: no Content-Length, the reply ends at the close
};

struct TWorker
{
  pthread_t thread;
  int epoll;
  struct TSlot* slots;
  int slotCount;
  double deadline;
  // Results.
  unsigned long long done, resumed, non2xx, bytes;
  unsigned long long errConnect, errRead, errWrite, errTimeout;
  double* latencies; // µs of each counted exchange
  size_t latencyCount, latencyCapacity;
  char protocol[64];
};

static SSL_CTX* gContext;
static struct sockaddr_in gAddress;
static char* gRequest;
static size_t gRequestLength;
static int gResume;
static double gTimeout = 10;

static double Now(void)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Die(const char* aWhat)
{
  fprintf(stderr, "tlsload: %s\n", aWhat);
  exit(2);
}

static void Watch(struct TSlot* aSlot, unsigned aEvents)
{
  if (aSlot->events == aEvents)
    return;
  struct epoll_event event = {.events = aEvents, .data.ptr = aSlot};
  if (epoll_ctl(aSlot->worker->epoll, aSlot->events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, aSlot->fd, &event) != 0)
    Die("epoll_ctl failed");
  aSlot->events = aEvents;
}

// Ends the slot's connection; closing the descriptor also drops it from epoll.
static void Drop(struct TSlot* aSlot)
{
  if (aSlot->ssl)
  {
    SSL_free(aSlot->ssl);
    aSlot->ssl = NULL;
  }
  if (aSlot->fd >= 0)
  {
    close(aSlot->fd);
    aSlot->fd = -1;
  }
  aSlot->events = 0;
}

static void Open(struct TSlot* aSlot);

static void Next(struct TSlot* aSlot)
{
  Drop(aSlot);
  if (Now() < aSlot->worker->deadline)
    Open(aSlot);
}

static void Fail(struct TSlot* aSlot, unsigned long long* aCounter)
{
  ++*aCounter;
  ERR_clear_error();
  Next(aSlot);
}

static void Record(struct TSlot* aSlot)
{
  struct TWorker* w = aSlot->worker;
  double now = Now();
  if (now >= w->deadline)
    return; // finished after the run: not counted, as wrk does
  ++w->done;
  w->resumed += aSlot->reused != 0;
  if (aSlot->status < 200 || aSlot->status > 399)
    ++w->non2xx;
  if (w->latencyCount == w->latencyCapacity)
  {
    w->latencyCapacity = w->latencyCapacity ? 2 * w->latencyCapacity : 4096;
    w->latencies = realloc(w->latencies, w->latencyCapacity * sizeof *w->latencies);
    if (!w->latencies)
      Die("out of memory");
  }
  w->latencies[w->latencyCount++] = (now - aSlot->start) * 1e6;
  if (!w->protocol[0])
    snprintf(w->protocol, sizeof w->protocol, "%s %s", SSL_get_version(aSlot->ssl),
             SSL_CIPHER_get_name(SSL_get_current_cipher(aSlot->ssl)));
}

// The status and Content-Length of a complete header block (a status line
// that cannot be read leaves status 0: counted as non-2xx/3xx); the bytes
// that followed it count towards the body.
static void ParseHead(struct TSlot* aSlot, size_t aEnd)
{
  aSlot->head[aEnd] = 0;
  if (sscanf(aSlot->head, "HTTP/%*d.%*d %d", &aSlot->status) != 1)
    aSlot->status = 0;
  aSlot->bodyLeft = -1;
  for (char* line = strstr(aSlot->head, "\r\n"); line && line + 2 < aSlot->head + aEnd; line = strstr(line + 2, "\r\n"))
  {
    if (strncasecmp(line + 2, "Content-Length:", 15) == 0)
      aSlot->bodyLeft = strtoll(line + 2 + 15, NULL, 10);
  }
  if (aSlot->bodyLeft >= 0)
    aSlot->bodyLeft -= (long long)(aSlot->headLength - (aEnd + 4));
  aSlot->headDone = 1;
}

static void Consume(struct TSlot* aSlot, const char* aData, size_t aLength)
{
  if (aSlot->headDone)
  {
    if (aSlot->bodyLeft > 0)
      aSlot->bodyLeft -= (long long)aLength;
    return;
  }
  size_t room = MaxHead - 1 - aSlot->headLength;
  size_t take = aLength < room ? aLength : room;
  memcpy(aSlot->head + aSlot->headLength, aData, take);
  aSlot->headLength += take;
  aSlot->head[aSlot->headLength] = 0;
  char* end = strstr(aSlot->head, "\r\n\r\n");
  if (end)
  {
    ParseHead(aSlot, (size_t)(end - aSlot->head));
    if (aSlot->bodyLeft >= 0)
      aSlot->bodyLeft -= (long long)(aLength - take); // bytes past the head buffer
  }
}

// The reply is complete: keep its session for the next connection (-r).
// With TLS 1.3 the tickets came before the reply, so they are in it.
static void Complete(struct TSlot* aSlot)
{
  Record(aSlot);
  if (gResume)
  {
    SSL_SESSION* session = SSL_get1_session(aSlot->ssl);
    if (session && SSL_SESSION_is_resumable(session))
    {
      if (aSlot->session)
        SSL_SESSION_free(aSlot->session);
      aSlot->session = session;
    }
    else if (session)
      SSL_SESSION_free(session);
  }
  aSlot->state = StateClosing;
}

// After an OpenSSL call that could not finish: true when it waits for the
// socket (epoll now watches for what it needs), false on a failure.
static int Awaits(struct TSlot* aSlot, int aError)
{
  if (aError == SSL_ERROR_WANT_READ)
    Watch(aSlot, EPOLLIN);
  else if (aError == SSL_ERROR_WANT_WRITE)
    Watch(aSlot, EPOLLOUT);
  else
    return 0;
  return 1;
}

// Runs the slot's exchange as far as it goes without waiting.
static void Step(struct TSlot* aSlot)
{
  struct TWorker* w = aSlot->worker;
  char buffer[ReadChunk];
  for (;;)
  {
    if (aSlot->state == StateConnect)
    {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(aSlot->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      {
        Fail(aSlot, &w->errConnect);
        return;
      }
      aSlot->state = StateHandshake;
    }
    else if (aSlot->state == StateHandshake)
    {
      int result = SSL_connect(aSlot->ssl);
      if (result != 1)
      {
        if (!Awaits(aSlot, SSL_get_error(aSlot->ssl, result)))
          Fail(aSlot, &w->errConnect);
        return;
      }
      aSlot->reused = SSL_session_reused(aSlot->ssl);
      aSlot->state = StateWrite;
    }
    else if (aSlot->state == StateWrite)
    {
      int result = SSL_write(aSlot->ssl, gRequest, (int)gRequestLength);
      if (result <= 0)
      {
        if (!Awaits(aSlot, SSL_get_error(aSlot->ssl, result)))
          Fail(aSlot, &w->errWrite);
        return;
      }
      aSlot->state = StateRead;
    }
    else // StateRead, StateClosing
    {
      int result = SSL_read(aSlot->ssl, buffer, sizeof buffer);
      if (result > 0)
      {
        w->bytes += (unsigned long long)result;
        if (aSlot->state == StateRead)
        {
          Consume(aSlot, buffer, (size_t)result);
          if (aSlot->headDone && aSlot->bodyLeft == 0)
            Complete(aSlot);
        }
        continue;
      }
      int error = SSL_get_error(aSlot->ssl, result);
      // The server closed: close_notify, or the end of the stream
      // (SSL_OP_IGNORE_UNEXPECTED_EOF makes both ZERO_RETURN).
      if (error != SSL_ERROR_ZERO_RETURN)
      {
        if (!Awaits(aSlot, error))
          Fail(aSlot, &w->errRead);
        return;
      }
      if (aSlot->state == StateRead)
      {
        if (!aSlot->headDone || aSlot->bodyLeft > 0)
        {
          Fail(aSlot, &w->errRead);
          return;
        }
        Complete(aSlot); // no Content-Length: the close ended the reply
      }
      SSL_shutdown(aSlot->ssl); // our close_notify; no wait for more
      ERR_clear_error();
      Next(aSlot);
      return;
    }
  }
}

static void Open(struct TSlot* aSlot)
{
  struct TWorker* w = aSlot->worker;
  aSlot->start = Now();
  aSlot->headLength = 0;
  aSlot->headDone = 0;
  aSlot->status = 0;
  aSlot->bodyLeft = -1;
  aSlot->reused = 0;
  aSlot->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (aSlot->fd < 0)
    Die("socket failed");
  int one = 1;
  setsockopt(aSlot->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  aSlot->ssl = SSL_new(gContext);
  if (!aSlot->ssl || !SSL_set_fd(aSlot->ssl, aSlot->fd))
    Die("SSL_new failed");
  SSL_set_tlsext_host_name(aSlot->ssl, "localhost");
  if (gResume && aSlot->session)
    SSL_set_session(aSlot->ssl, aSlot->session);
  if (connect(aSlot->fd, (struct sockaddr*)&gAddress, sizeof gAddress) != 0 && errno != EINPROGRESS)
  {
    ++w->errConnect;
    Drop(aSlot);
    return; // retried by the worker's loop
  }
  aSlot->state = StateConnect;
  Watch(aSlot, EPOLLOUT);
}

static void* RunWorker(void* aWorker)
{
  struct TWorker* w = aWorker;
  struct epoll_event events[256];
  for (int i = 0; i < w->slotCount; ++i)
    Open(&w->slots[i]);
  double lastSweep = Now();
  for (;;)
  {
    double now = Now();
    if (now >= w->deadline)
      break;
    int wait = (int)((w->deadline - now) * 1000) + 1;
    int count = epoll_wait(w->epoll, events, 256, wait < 100 ? wait : 100);
    for (int i = 0; i < count; ++i)
      Step(events[i].data.ptr);
    now = Now();
    if (now - lastSweep >= 0.1)
    {
      // Timeouts, and slots whose connect() failed at once.
      lastSweep = now;
      for (int i = 0; i < w->slotCount; ++i)
      {
        struct TSlot* slot = &w->slots[i];
        if (slot->fd >= 0 && now - slot->start > gTimeout)
          Fail(slot, &w->errTimeout);
        else if (slot->fd < 0 && now < w->deadline)
          Open(slot);
      }
    }
  }
  for (int i = 0; i < w->slotCount; ++i)
  {
    Drop(&w->slots[i]);
    if (w->slots[i].session)
      SSL_SESSION_free(w->slots[i].session);
  }
  return NULL;
}

static int CompareDoubles(const void* a, const void* b)
{
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void PrintLatency(const char* aLabel, double aMicros)
{
  if (aMicros < 1000)
    printf("     %s  %.2fus\n", aLabel, aMicros);
  else if (aMicros < 1e6)
    printf("     %s  %.2fms\n", aLabel, aMicros / 1000);
  else
    printf("     %s  %.2fs\n", aLabel, aMicros / 1e6);
}

static void Usage(void)
{
  fprintf(stderr, "usage: tlsload [-t threads] [-c connections] [-d seconds] [-T timeout] [-r] "
                  "[-H header]... https://127.0.0.1:PORT/path\n");
  exit(2);
}

int main(int argc, char** argv)
{
  int threads = 2, connections = 64;
  double duration = 10;
  char headers[8192] = "";
  int option;
  while ((option = getopt(argc, argv, "t:c:d:T:rH:")) != -1)
  {
    switch (option)
    {
    case 't': threads = atoi(optarg); break;
    case 'c': connections = atoi(optarg); break;
    case 'd': duration = atof(optarg); break;
    case 'T': gTimeout = atof(optarg); break;
    case 'r': gResume = 1; break;
    case 'H':
      if (strlen(headers) + strlen(optarg) + 3 >= sizeof headers)
        Die("headers too long");
      strcat(headers, optarg);
      strcat(headers, "\r\n");
      break;
    default: Usage();
    }
  }
  if (optind != argc - 1 || threads < 1 || connections < 1 || duration <= 0)
    Usage();
  const char* url = argv[optind];
  char host[64];
  int port = 0, consumed = 0;
  if (strncmp(url, "https://", 8) != 0 || sscanf(url + 8, "%63[^:/]:%d%n", host, &port, &consumed) < 2)
    Usage();
  const char* path = url + 8 + consumed;
  if (*path != '/')
    path = "/";
  gAddress.sin_family = AF_INET;
  gAddress.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &gAddress.sin_addr) != 1)
    Die("the host must be an IPv4 address");
  if (threads > connections)
    threads = connections;

  gRequestLength = (size_t)asprintf(&gRequest, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n%sConnection: close\r\n\r\n", path,
                                    host, port, headers);

  gContext = SSL_CTX_new(TLS_client_method());
  if (!gContext)
    Die("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(gContext, TLS1_2_VERSION);
  SSL_CTX_set_verify(gContext, SSL_VERIFY_NONE, NULL);
  SSL_CTX_set_options(gContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The slots keep their sessions themselves; no client cache besides.
  SSL_CTX_set_session_cache_mode(gContext, SSL_SESS_CACHE_OFF);

  struct TWorker* workers = calloc((size_t)threads, sizeof *workers);
  struct TSlot* slots = calloc((size_t)connections, sizeof *slots);
  if (!workers || !slots)
    Die("out of memory");
  double start = Now();
  for (int t = 0, first = 0; t < threads; ++t)
  {
    struct TWorker* w = &workers[t];
    w->slotCount = connections / threads + (t < connections % threads);
    w->slots = slots + first;
    first += w->slotCount;
    w->deadline = start + duration;
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (w->epoll < 0)
      Die("epoll_create1 failed");
    for (int i = 0; i < w->slotCount; ++i)
    {
      w->slots[i].worker = w;
      w->slots[i].fd = -1;
    }
    if (pthread_create(&w->thread, NULL, RunWorker, w) != 0)
      Die("pthread_create failed");
  }
  unsigned long long done = 0, resumed = 0, non2xx = 0, bytes = 0;
  unsigned long long errConnect = 0, errRead = 0, errWrite = 0, errTimeout = 0;
  size_t latencyCount = 0;
  const char* protocol = "";
  for (int t = 0; t < threads; ++t)
  {
    pthread_join(workers[t].thread, NULL);
    struct TWorker* w = &workers[t];
    done += w->done;
    resumed += w->resumed;
    non2xx += w->non2xx;
    bytes += w->bytes;
    errConnect += w->errConnect;
    errRead += w->errRead;
    errWrite += w->errWrite;
    errTimeout += w->errTimeout;
    latencyCount += w->latencyCount;
    if (!protocol[0])
      protocol = w->protocol;
  }
  // Only exchanges that ended before the deadline count.
  double elapsed = duration;
  double* latencies = malloc((latencyCount ? latencyCount : 1) * sizeof *latencies);
  if (!latencies)
    Die("out of memory");
  for (int t = 0, at = 0; t < threads; ++t)
  {
    memcpy(latencies + at, workers[t].latencies, workers[t].latencyCount * sizeof *latencies);
    at += (int)workers[t].latencyCount;
  }
  qsort(latencies, latencyCount, sizeof *latencies, CompareDoubles);

  printf("Running %.0fs test @ %s (tlsload, %s handshakes)\n", duration, url, gResume ? "resumed" : "full");
  printf("  %d threads and %d connections\n", threads, connections);
  if (latencyCount)
  {
    printf("  Latency Distribution\n");
    static const int Percents[] = {50, 75, 90, 99};
    for (size_t i = 0; i < sizeof Percents / sizeof *Percents; ++i)
    {
      size_t at = latencyCount * (size_t)Percents[i] / 100;
      char label[8];
      snprintf(label, sizeof label, "%d%%", Percents[i]);
      PrintLatency(label, latencies[at < latencyCount ? at : latencyCount - 1]);
    }
  }
  printf("  %llu requests in %.2fs, %.2fMB read\n", done, elapsed, (double)bytes / 1048576.0);
  if (errConnect || errRead || errWrite || errTimeout)
    printf("  Socket errors: connect %llu, read %llu, write %llu, timeout %llu\n", errConnect, errRead, errWrite,
           errTimeout);
  if (non2xx)
    printf("  Non-2xx or 3xx responses: %llu\n", non2xx);
  printf("Requests/sec: %10.2f\n", (double)done / elapsed);
  printf("Handshakes: %llu (full %llu, resumed %llu)\n", done, done - resumed, resumed);
  printf("Protocol: %s\n", protocol[0] ? protocol : "none");
  return 0;
}
