// The times the whole machine stood still, measured from inside it: on a
// virtual machine the host may stop every virtual CPU at once for tens of
// milliseconds, and a request under way then takes that long whichever
// server answers it.
//
// One thread per CPU, each pinned to its CPU, sleeps 1 ms in a loop and
// notes every wake-up that came more than a threshold late. A stop is a time
// during which every CPU's thread was late at once: a busy CPU delays its
// own thread, but all of them at once is the machine. The threads run under
// the real-time policy (SCHED_FIFO; root), so that a busy CPU wakes them on
// time too and lateness is the machine's alone.
//
// A stop is dated from when the late wake-up was due, so one that began
// during a thread's sleep is seen up to 1 ms short: the stops found are
// never longer than the real ones.
//
// Times are milliseconds of CLOCK_MONOTONIC. Used by stallprobe.c and
// latload.c; each includes this file once.
#ifndef QUORLANE_BENCH_STOPS_H
#define QUORLANE_BENCH_STOPS_H

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

enum { StopsMaxCpus = 64, StopsMaxGaps = 100000 };

struct stop { double from, to; };

struct stops_cpu {
  int cpu;
  struct stop *gaps; // this CPU's late wake-ups, in time order
  int count;         // written by its thread alone, after the gap (see stops_within)
  pthread_t thread;
};

struct stops_probe {
  double threshold_ms;
  volatile int stopping;
  volatile int fifo; // 0 once a thread could not have the real-time policy
  int cpus;
  struct stops_cpu each[StopsMaxCpus];
};

static inline double stops_now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

struct stops_watch_arg { struct stops_probe *probe; struct stops_cpu *cpu; };

static inline void *stops_watch(void *arg) {
  struct stops_watch_arg *a = arg;
  struct stops_probe *probe = a->probe;
  struct stops_cpu *p = a->cpu;
  free(a);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(p->cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  const struct sched_param priority = {.sched_priority = 1};
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
    probe->fifo = 0;
  const struct timespec pause = {0, 1000000};
  double before = stops_now_ms();
  while (!probe->stopping) {
    nanosleep(&pause, NULL);
    const double after = stops_now_ms();
    if (after - before > 1 + probe->threshold_ms && p->count < StopsMaxGaps) {
      p->gaps[p->count] = (struct stop){before + 1, after};
      __atomic_store_n(&p->count, p->count + 1, __ATOMIC_RELEASE);
    }
    before = after;
  }
  return NULL;
}

// Starts one watching thread on each CPU this process may run on; 0, or -1
// when memory or a thread could not be had.
static inline int stops_start(struct stops_probe *probe, double threshold_ms) {
  probe->threshold_ms = threshold_ms;
  probe->stopping = 0;
  probe->fifo = 1;
  probe->cpus = 0;
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0; cpu < StopsMaxCpus && cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed))
      continue;
    struct stops_cpu *p = &probe->each[probe->cpus];
    p->cpu = cpu;
    p->count = 0;
    p->gaps = calloc(StopsMaxGaps, sizeof(struct stop));
    struct stops_watch_arg *a = malloc(sizeof *a);
    if (!p->gaps || !a)
      return -1;
    *a = (struct stops_watch_arg){probe, p};
    if (pthread_create(&p->thread, NULL, stops_watch, a) != 0)
      return -1;
    ++probe->cpus;
  }
  return 0;
}

// Whether the time T (ms) fell within a stop of the machine seen so far,
// while the probe runs: every CPU's thread has a late wake-up spanning T.
// When the machine goes on after a stop, the real-time threads run before
// any other on their CPUs, so a stop is seen as soon as anything else runs.
static inline int stops_within(struct stops_probe *probe, double t) {
  if (probe->cpus == 0)
    return 0;
  for (int i = 0; i < probe->cpus; ++i) {
    const struct stops_cpu *p = &probe->each[i];
    int k = __atomic_load_n(&p->count, __ATOMIC_ACQUIRE) - 1;
    while (k >= 0 && p->gaps[k].from > t)
      --k;
    if (k < 0 || p->gaps[k].to <= t)
      return 0;
  }
  return 1;
}

// Ends the watching threads; the lists below may then be read.
static inline void stops_end(struct stops_probe *probe) {
  probe->stopping = 1;
  for (int i = 0; i < probe->cpus; ++i)
    pthread_join(probe->each[i].thread, NULL);
}

// The machine's stops, when every CPU stood still: in time order and apart
// (the caller frees them); *count gets their number. After stops_end.
static inline struct stop *stops_of_all(const struct stops_probe *probe, int *count) {
  *count = 0;
  struct stop *found = malloc(sizeof(struct stop) * StopsMaxGaps);
  if (!found || probe->cpus == 0)
    return found;
  // The intersection of every CPU's late intervals. Each list is in time
  // order and its intervals are apart, so narrowing the first CPU's gaps by
  // each other's keeps both properties.
  const struct stops_cpu *first = &probe->each[0];
  for (int g = 0; g < first->count; ++g) {
    // Pieces of this gap that every other CPU also spent late; at most a
    // few per gap, so a small fixed list.
    struct stop pieces[256];
    int kept = 1;
    pieces[0] = first->gaps[g];
    for (int i = 1; i < probe->cpus && kept > 0; ++i) {
      struct stop next[256];
      int narrowed = 0;
      for (int k = 0; k < kept; ++k)
        for (int h = 0; h < probe->each[i].count && narrowed < 256; ++h) {
          const struct stop other = probe->each[i].gaps[h];
          const double from = pieces[k].from > other.from ? pieces[k].from : other.from;
          const double to = pieces[k].to < other.to ? pieces[k].to : other.to;
          if (to > from)
            next[narrowed++] = (struct stop){from, to};
        }
      for (int k = 0; k < narrowed; ++k)
        pieces[k] = next[k];
      kept = narrowed;
    }
    for (int k = 0; k < kept && *count < StopsMaxGaps; ++k)
      found[(*count)++] = pieces[k];
  }
  return found;
}

// The stops of the whole machine in all: *total and *longest get their
// summed and their greatest length (ms), and the return value their number.
// After stops_end.
static inline int stops_summary(const struct stops_probe *probe, double *total, double *longest) {
  int count = 0;
  struct stop *all = stops_of_all(probe, &count);
  *total = *longest = 0;
  for (int i = 0; i < count; ++i) {
    const double length = all[i].to - all[i].from;
    *total += length;
    if (length > *longest)
      *longest = length;
  }
  free(all);
  return count;
}

static inline int stops_by_start(const void *a, const void *b) {
  const double x = ((const struct stop *)a)->from, y = ((const struct stop *)b)->from;
  return (x > y) - (x < y);
}

// The times when at least one CPU stood still (a host may stop one virtual
// CPU alone, and whatever ran on it waits): in time order and apart (the
// caller frees them); *count gets their number. After stops_end.
static inline struct stop *stops_of_any(const struct stops_probe *probe, int *count) {
  int total = 0;
  for (int i = 0; i < probe->cpus; ++i)
    total += probe->each[i].count;
  struct stop *found = malloc(sizeof(struct stop) * (size_t)(total + 1));
  *count = 0;
  if (!found)
    return NULL;
  for (int i = 0; i < probe->cpus; ++i)
    for (int k = 0; k < probe->each[i].count; ++k)
      found[(*count)++] = probe->each[i].gaps[k];
  qsort(found, (size_t)total, sizeof *found, stops_by_start);
  int merged = 0;
  for (int k = 0; k < total; ++k) {
    if (merged > 0 && found[k].from <= found[merged - 1].to) {
      if (found[k].to > found[merged - 1].to)
        found[merged - 1].to = found[k].to;
    } else {
      found[merged++] = found[k];
    }
  }
  *count = merged;
  return found;
}

static inline void stops_free(struct stops_probe *probe) {
  for (int i = 0; i < probe->cpus; ++i)
    free(probe->each[i].gaps);
}

#endif
