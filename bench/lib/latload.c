// A closed-loop HTTP/1.1 keep-alive load with each request's own latency:
// every connection sends a request, reads the whole answer and sends the
// next, as wrk does; the latency of a request is from its send to the last
// byte of its answer, as measured, without wrk's correction for coordinated
// omission. So a time the whole machine stood still delays the requests
// under way then, not the ones that would have been sent meanwhile, and p99
// shows how a server treats its requests rather than how often the host
// stopped (see bench/README.md, "The tail").
//
// With -R, a steady rate instead (requests per second in all): each
// connection sends at its own fixed interval, and a request whose time comes
// while its connection still waits goes as soon as the answer is in. Two
// servers then get the same load, and the client does the same work for
// each; closed, the faster server also keeps the client busier, and the
// client's own queueing lands in the latencies. p99_us is then still from
// the actual send; p99_due_us from when the request was due (as wrk2 does),
// which counts a stop of the whole machine for every request due during it.
//
// With -R, -P and -S, a turn that fell within a stop of the whole machine is
// skipped, not made up: the client could not have sent it, and making up
// every such turn at once after the stop is a closed-loop rush that buries
// the server's own tail under the host's. The connection goes on at its
// next turn on its own grid, so the load after a stop is the steady rate
// again. skipped= counts those turns. A turn missed for any other reason
// (the answer before it was late) is still made up at once.
//
// With -P MS, it also watches for the times a CPU or the whole machine stood
// still (stops.h; from MS long) and takes each request's time again less
// the time within it when any CPU stood still: p99_run_us, the time the
// request took while the machine ran whole, which is the server's own (and
// the client's) doing. A stop delays whatever is under way, but what comes
// after it (a queue of late requests at a steady rate) still counts. The
// stall_ms= fields are the stops of the whole machine.
//
// Usage: latload -c CONNECTIONS -t THREADS -d SECONDS [-R RATE] [-P MS [-S]] [-H "Name: value"]... http://127.0.0.1:PORT/PATH
// Prints a line: requests= rps= p50_us= p90_us= p99_us= p999_us= max_us=
// p99_due_us= skipped= non2xx= errors=, and with -P a second: p50_run_us= p99_run_us=
// p999_run_us= stall_ms= max_stall_ms= stalls= fifo=. Answers must carry
// Content-Length (both servers' do).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "stops.h"

enum { MaxUs = 10 * 1000 * 1000, BufferSize = 256 * 1024 };

struct connection {
  int fd;
  int busy;          // a request is under way
  uint64_t due_ns;   // with a rate: when the next request is due
  uint64_t sent_ns;
  size_t have;       // bytes of the current answer read so far
  size_t need;       // header + body length once the header is in; 0 before
  char *buffer;
};

struct worker {
  int connections;
  uint32_t *histogram; // per microsecond, up to MaxUs (longer ones in the last)
  uint32_t *due;       // the same, from when each request was due (with a rate)
  uint32_t *run;       // with -P: the same, less the time any CPU stood still within each request
  uint64_t requests, non2xx, errors, max_us, skipped;
  uint64_t *spans;     // with -P: each request's send and end, in turn
  size_t span_count, span_capacity;
  pthread_t thread;
};

static struct sockaddr_in address;
static char request[8192];
static size_t request_length;
static volatile int stopping;
static uint64_t interval_ns; // with a rate: between two requests of one connection; 0 without
static int skip_missed;      // -S: turns that fell within a stop of the machine are skipped
static int keep_spans;       // -P: each request's span is kept for taking the stops out
static struct stops_probe probe;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int send_request(struct connection *c) {
  c->have = 0;
  c->need = 0;
  c->busy = 1;
  c->sent_ns = now_ns();
  size_t done = 0;
  while (done < request_length) {
    const ssize_t n = write(c->fd, request + done, request_length - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1; // the request is small: a full socket buffer is an error here
    done += (size_t)n;
  }
  return 0;
}

// The whole length of the answer once its header is in; 0 while it is not;
// (size_t)-1 for an answer this tool cannot measure.
static size_t answer_length(const char *data, size_t have, int *status) {
  const char *end = memmem(data, have, "\r\n\r\n", 4);
  if (!end)
    return have >= BufferSize ? (size_t)-1 : 0;
  if (have < 12 || memcmp(data, "HTTP/1.1 ", 9) != 0)
    return (size_t)-1;
  *status = atoi(data + 9);
  const size_t header = (size_t)(end - data) + 4;
  for (const char *line = memchr(data, '\n', header); line && line < end; line = memchr(line + 1, '\n', (size_t)(end - line))) {
    if (strncasecmp(line + 1, "Content-Length:", 15) == 0)
      return header + strtoull(line + 16, NULL, 10);
  }
  return (size_t)-1;
}

static void record(uint32_t *histogram, uint64_t us) { ++histogram[us < MaxUs ? us : MaxUs]; }

static void keep_span(struct worker *w, uint64_t sent_ns, uint64_t end_ns) {
  if (w->span_count + 2 > w->span_capacity) {
    w->span_capacity = w->span_capacity ? 2 * w->span_capacity : 1 << 20;
    w->spans = realloc(w->spans, w->span_capacity * sizeof *w->spans);
    if (!w->spans) {
      fprintf(stderr, "latload: out of memory\n");
      exit(1);
    }
  }
  w->spans[w->span_count++] = sent_ns;
  w->spans[w->span_count++] = end_ns;
}

// The stopped time before T (ms): STOPS are in time order and apart, and
// BEFORE[i] is the length of the first i of them together.
static double stopped_before(const struct stop *stops, const double *before, int count, double t) {
  int low = 0, high = count; // the first stop that starts at or after t
  while (low < high) {
    const int middle = (low + high) / 2;
    if (stops[middle].from < t)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == 0)
    return 0;
  const struct stop last = stops[low - 1];
  return before[low - 1] + ((t < last.to ? t : last.to) - last.from);
}

static void *run(void *arg) {
  struct worker *w = arg;
  const int poll = epoll_create1(0);
  struct connection *cs = calloc((size_t)w->connections, sizeof *cs);
  const uint64_t start = now_ns();
  for (int i = 0; i < w->connections; ++i) {
    struct connection *c = &cs[i];
    c->buffer = malloc(BufferSize);
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c->fd, (struct sockaddr *)&address, sizeof address) != 0) {
      perror("connect");
      exit(1);
    }
    struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(poll, EPOLL_CTL_ADD, c->fd, &e);
    // With a rate, the connections' turns are spread over one interval.
    c->due_ns = start + interval_ns * (uint64_t)i / (uint64_t)w->connections;
    if (!interval_ns && send_request(c) != 0)
      ++w->errors;
  }
  struct epoll_event events[256];
  while (!stopping) {
    struct timespec wait = {0, 100000000};
    if (interval_ns) {
      // Send what is due; sleep until the next is.
      const uint64_t now = now_ns();
      uint64_t next = now + 100000000;
      for (int i = 0; i < w->connections; ++i) {
        struct connection *c = &cs[i];
        if (c->busy || c->fd < 0)
          continue;
        while (skip_missed && c->due_ns <= now && stops_within(&probe, (double)c->due_ns / 1e6)) {
          c->due_ns += interval_ns;
          ++w->skipped;
        }
        if (c->due_ns <= now) {
          if (send_request(c) != 0)
            ++w->errors;
        } else if (c->due_ns < next) {
          next = c->due_ns;
        }
      }
      wait.tv_nsec = (long)(next - now);
    }
    const int n = epoll_pwait2(poll, events, 256, &wait, NULL);
    for (int k = 0; k < n; ++k) {
      struct connection *c = events[k].data.ptr;
      const ssize_t got = read(c->fd, c->buffer + c->have, BufferSize - c->have);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
          continue;
        ++w->errors;
        epoll_ctl(poll, EPOLL_CTL_DEL, c->fd, NULL);
        close(c->fd);
        c->fd = -1;
        continue;
      }
      c->have += (size_t)got;
      int status = 0;
      if (c->need == 0) {
        c->need = answer_length(c->buffer, c->have, &status);
        if (c->need == (size_t)-1) {
          fprintf(stderr, "latload: an answer without Content-Length or too long a header\n");
          exit(1);
        }
        if (c->need != 0 && (status < 200 || status > 399))
          ++w->non2xx;
      }
      if (c->need == 0 || c->have < c->need)
        continue;
      if (c->have > c->need) {
        fprintf(stderr, "latload: bytes after the answer\n");
        exit(1);
      }
      const uint64_t now = now_ns();
      const uint64_t us = (now - c->sent_ns) / 1000;
      if (us > w->max_us)
        w->max_us = us;
      record(w->histogram, us);
      if (keep_spans)
        keep_span(w, c->sent_ns, now);
      ++w->requests;
      c->busy = 0;
      if (interval_ns) {
        record(w->due, (now - c->due_ns) / 1000);
        c->due_ns += interval_ns;
      } else if (!stopping && send_request(c) != 0) {
        ++w->errors;
      }
    }
  }
  return NULL;
}

// The microseconds below which the share q of the requests fall.
static uint64_t quantile(struct worker *ws, int threads, uint32_t *(*histogram)(struct worker *), double q,
                         uint64_t requests) {
  uint64_t seen = 0;
  for (uint64_t us = 0; us <= MaxUs; ++us) {
    for (int i = 0; i < threads; ++i)
      seen += histogram(&ws[i])[us];
    if (requests > 0 && seen >= (uint64_t)(q * (double)requests))
      return us;
  }
  return MaxUs;
}

static uint32_t *sent_histogram(struct worker *w) { return w->histogram; }
static uint32_t *due_histogram(struct worker *w) { return w->due; }
static uint32_t *run_histogram(struct worker *w) { return w->run; }

int main(int argc, char **argv) {
  int connections = 64, threads = 2, seconds = 5, opt;
  double rate = 0, stop_ms = 0;
  char headers[4096] = "";
  while ((opt = getopt(argc, argv, "c:t:d:R:SP:H:")) != -1) {
    switch (opt) {
    case 'c': connections = atoi(optarg); break;
    case 't': threads = atoi(optarg); break;
    case 'd': seconds = atoi(optarg); break;
    case 'R': rate = atof(optarg); break;
    case 'S': skip_missed = 1; break;
    case 'P': stop_ms = atof(optarg); keep_spans = 1; break;
    case 'H':
      strncat(headers, optarg, sizeof headers - strlen(headers) - 3);
      strcat(headers, "\r\n");
      break;
    default: return 2;
    }
  }
  int port;
  char path[2048];
  if (optind >= argc || sscanf(argv[optind], "http://127.0.0.1:%d%2047s", &port, path) != 2 || threads < 1 ||
      connections < threads || (skip_missed && (rate <= 0 || !keep_spans))) {
    fprintf(stderr, "usage: latload -c N -t N -d SECONDS [-R RATE] [-P MS [-S]] [-H header]... http://127.0.0.1:PORT/PATH\n");
    return 2;
  }
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  request_length = (size_t)snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n",
                                    path, port, headers);

  if (rate > 0)
    interval_ns = (uint64_t)((double)connections * 1e9 / rate);
  struct worker *ws = calloc((size_t)threads, sizeof *ws);
  if (keep_spans && stops_start(&probe, stop_ms) != 0) {
    fprintf(stderr, "latload: could not start watching for stops\n");
    return 1;
  }
  const uint64_t start = now_ns();
  for (int i = 0; i < threads; ++i) {
    ws[i].connections = connections / threads + (i < connections % threads);
    ws[i].histogram = calloc(MaxUs + 1, sizeof(uint32_t));
    ws[i].due = calloc(MaxUs + 1, sizeof(uint32_t));
    pthread_create(&ws[i].thread, NULL, run, &ws[i]);
  }
  sleep((unsigned)seconds);
  stopping = 1;
  const double elapsed = (double)(now_ns() - start) / 1e9;
  uint64_t requests = 0, non2xx = 0, errors = 0, max_us = 0, skipped = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ws[i].thread, NULL);
    requests += ws[i].requests;
    non2xx += ws[i].non2xx;
    errors += ws[i].errors;
    skipped += ws[i].skipped;
    if (ws[i].max_us > max_us)
      max_us = ws[i].max_us;
  }
  int stop_count = 0;
  double stalled = 0, longest = 0;
  if (keep_spans) {
    stops_end(&probe);
    stop_count = stops_summary(&probe, &stalled, &longest);
    // Each request's time less the time within it when any CPU stood still:
    // the thread that was to handle it, the server's or the client's, may
    // have been on that CPU.
    int any_count = 0;
    struct stop *any = stops_of_any(&probe, &any_count);
    double *before = calloc((size_t)any_count + 1, sizeof *before);
    if (!any || !before) {
      fprintf(stderr, "latload: out of memory\n");
      return 1;
    }
    for (int i = 1; i <= any_count; ++i)
      before[i] = before[i - 1] + (any[i - 1].to - any[i - 1].from);
    for (int i = 0; i < threads; ++i) {
      ws[i].run = calloc(MaxUs + 1, sizeof(uint32_t));
      for (size_t k = 0; k < ws[i].span_count; k += 2) {
        const double sent = (double)ws[i].spans[k] / 1e6, end = (double)ws[i].spans[k + 1] / 1e6;
        const double ran = (end - sent) - (stopped_before(any, before, any_count, end) -
                                           stopped_before(any, before, any_count, sent));
        record(ws[i].run, ran > 0 ? (uint64_t)(ran * 1000) : 0);
      }
    }
    free(any);
    free(before);
    stops_free(&probe);
  }
  printf("requests=%llu rps=%.0f p50_us=%llu p90_us=%llu p99_us=%llu p999_us=%llu max_us=%llu p99_due_us=%llu "
         "skipped=%llu non2xx=%llu errors=%llu\n",
         (unsigned long long)requests, (double)requests / elapsed,
         (unsigned long long)quantile(ws, threads, sent_histogram, 0.50, requests),
         (unsigned long long)quantile(ws, threads, sent_histogram, 0.90, requests),
         (unsigned long long)quantile(ws, threads, sent_histogram, 0.99, requests),
         (unsigned long long)quantile(ws, threads, sent_histogram, 0.999, requests), (unsigned long long)max_us,
         interval_ns ? (unsigned long long)quantile(ws, threads, due_histogram, 0.99, requests) : 0ull,
         (unsigned long long)skipped, (unsigned long long)non2xx, (unsigned long long)errors);
  if (keep_spans)
    printf("p50_run_us=%llu p99_run_us=%llu p999_run_us=%llu stall_ms=%.1f max_stall_ms=%.1f stalls=%d fifo=%d\n",
           (unsigned long long)quantile(ws, threads, run_histogram, 0.50, requests),
           (unsigned long long)quantile(ws, threads, run_histogram, 0.99, requests),
           (unsigned long long)quantile(ws, threads, run_histogram, 0.999, requests), stalled, longest, stop_count,
           probe.fifo);
  return 0;
}
