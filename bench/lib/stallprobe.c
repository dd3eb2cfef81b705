// Measures the time the whole machine stood still while it runs: on a
// virtual machine the host may stop every virtual CPU at once for tens of
// milliseconds, and wrk, which corrects for coordinated omission, turns one
// such stop into hundreds of late requests. Such a stop says nothing about
// the server that happened to be under load, so bench/tail reports it beside
// each run.
//
// One thread per CPU, each pinned to its CPU, sleeps 1 ms in a loop and
// notes every wake-up that came more than THRESHOLD late. A stall is a time
// during which every CPU's thread was late at once: a busy CPU delays its
// own thread, but all of them at once is the machine. The threads run
// under the real-time policy (SCHED_FIFO; root), so that a busy CPU wakes
// them on time too and lateness is the machine's alone; without it the
// line ends in "fifo=0".
//
// Usage: stallprobe [THRESHOLD_MS]   (5); runs until SIGTERM or SIGINT, then
// prints "stall_ms=T max_stall_ms=M stalls=N fifo=F" (the total, the
// longest, how many, whether the real-time policy was had).
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { MaxCpus = 64, MaxGaps = 100000 };

struct gap { double from, to; };
struct probe {
  int cpu;
  struct gap *gaps;
  int count;
};

static volatile sig_atomic_t stopping;
static double threshold_ms = 5;
static volatile int fifo = 1;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void *watch(void *arg) {
  struct probe *p = arg;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(p->cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  const struct sched_param priority = {.sched_priority = 1};
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
    fifo = 0;
  const struct timespec pause = {0, 1000000};
  double before = now_ms();
  while (!stopping) {
    nanosleep(&pause, NULL);
    const double after = now_ms();
    if (after - before > 1 + threshold_ms && p->count < MaxGaps)
      p->gaps[p->count++] = (struct gap){before + 1, after};
    before = after;
  }
  return NULL;
}

static void stop(int signal) {
  (void)signal;
  stopping = 1;
}

int main(int argc, char **argv) {
  if (argc > 1)
    threshold_ms = atof(argv[1]);
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  static struct probe probes[MaxCpus];
  pthread_t threads[MaxCpus];
  int n = 0;
  for (int cpu = 0; cpu < MaxCpus && cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed))
      continue;
    probes[n].cpu = cpu;
    probes[n].gaps = calloc(MaxGaps, sizeof(struct gap));
    if (!probes[n].gaps)
      return 1;
    ++n;
  }
  signal(SIGTERM, stop);
  signal(SIGINT, stop);
  for (int i = 0; i < n; ++i)
    pthread_create(&threads[i], NULL, watch, &probes[i]);
  for (int i = 0; i < n; ++i)
    pthread_join(threads[i], NULL);

  // The stalls: the intersection of every CPU's late intervals. Each list is
  // in time order, so the first CPU's gaps are narrowed by each other's.
  double total = 0, longest = 0;
  int stalls = 0;
  for (int g = 0; g < probes[0].count; ++g) {
    // Pieces of this gap that every other CPU also spent late; at most a
    // few per gap, so a small fixed list.
    struct gap pieces[256];
    int count = 1;
    pieces[0] = probes[0].gaps[g];
    for (int i = 1; i < n && count > 0; ++i) {
      struct gap next[256];
      int kept = 0;
      for (int k = 0; k < count; ++k)
        for (int h = 0; h < probes[i].count && kept < 256; ++h) {
          const double from = pieces[k].from > probes[i].gaps[h].from ? pieces[k].from : probes[i].gaps[h].from;
          const double to = pieces[k].to < probes[i].gaps[h].to ? pieces[k].to : probes[i].gaps[h].to;
          if (to > from)
            next[kept++] = (struct gap){from, to};
        }
      for (int k = 0; k < kept; ++k)
        pieces[k] = next[k];
      count = kept;
    }
    for (int k = 0; k < count; ++k) {
      const double length = pieces[k].to - pieces[k].from;
      total += length;
      if (length > longest)
        longest = length;
      ++stalls;
    }
  }
  printf("stall_ms=%.1f max_stall_ms=%.1f stalls=%d fifo=%d\n", total, longest, stalls, fifo);
  return 0;
}
