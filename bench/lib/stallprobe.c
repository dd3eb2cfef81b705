// Measures the time the whole machine stood still while it runs: on a
// virtual machine the host may stop every virtual CPU at once for tens of
// milliseconds, and wrk, which corrects for coordinated omission, turns one
// such stop into hundreds of late requests. Such a stop says nothing about
// the server that happened to be under load, so bench/tail reports it beside
// each run. How a stop is found: stops.h.
//
// Usage: stallprobe [THRESHOLD_MS]   (5); runs until SIGTERM or SIGINT, then
// prints "stall_ms=T max_stall_ms=M stalls=N fifo=F" (the total, the
// longest, how many, whether the real-time policy was had).
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "stops.h"

static volatile sig_atomic_t signalled;

static void on_signal(int signal) {
  (void)signal;
  signalled = 1;
}

int main(int argc, char **argv) {
  static struct stops_probe probe;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  // Blocked until sigsuspend, so that one arriving before it is not missed;
  // the watching threads inherit the mask and leave the signals to this one.
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  if (stops_start(&probe, argc > 1 ? atof(argv[1]) : 5) != 0)
    return 1;
  while (!signalled)
    sigsuspend(&waiting);
  stops_end(&probe);
  double total, longest;
  const int count = stops_summary(&probe, &total, &longest);
  stops_free(&probe);
  printf("stall_ms=%.1f max_stall_ms=%.1f stalls=%d fifo=%d\n", total, longest, count, probe.fifo);
  return 0;
}
