// Counts the heap allocations of the process it is preloaded into, for
// bench/profile:
//
//   LD_PRELOAD=alloccount.so ALLOCCOUNT_FILE=<file> ./quorlane
//
// Every malloc, calloc, realloc, reallocarray, aligned allocation (memalign,
// posix_memalign, aligned_alloc, valloc, pvalloc) and free is counted, then
// handed to glibc's own allocator through its __libc_* entry points (no
// dlsym, which itself allocates while the loader runs). libstdc++'s operator
// new calls malloc (aligned new: aligned_alloc), so it is counted with them.
//
// The counters live in ALLOCCOUNT_FILE, mapped shared, so another process
// reads them at any moment (bench/profile uses od) without a signal handler
// or an exit hook in the server. The file holds CounterCount unsigned 64-bit
// numbers in the order of the enum below, in the machine's byte order.
// Allocations made before the constructor maps the file (the loader's,
// libc's start-up) are carried over into it. Only the preloaded process
// counts: the constructor removes ALLOCCOUNT_FILE from its environment.
//
// Build: cc -O2 -shared -fPIC -o alloccount.so alloccount.c
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t aSize);
extern void* __libc_calloc(size_t aCount, size_t aSize);
extern void* __libc_realloc(void* aPointer, size_t aSize);
extern void* __libc_memalign(size_t aAlignment, size_t aSize);
extern void* __libc_valloc(size_t aSize);
extern void* __libc_pvalloc(size_t aSize);
extern void __libc_free(void* aPointer);

enum
{
  CounterMalloc,  // malloc, and operator new through it
  CounterCalloc,
  CounterRealloc, // realloc and reallocarray, including those that only shrink
  CounterAligned, // memalign, posix_memalign, aligned_alloc, valloc, pvalloc
  CounterFree,    // free of a non-null pointer
  CounterBytes,   // bytes asked for by all of the above
  CounterCount
};

static uint64_t gEarlyCounters[CounterCount];
static uint64_t* gCounters = gEarlyCounters;

static void Count(int aCounter, size_t aBytes)
{
  __atomic_fetch_add(&gCounters[aCounter], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&gCounters[CounterBytes], aBytes, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void MapCounters(void)
{
  const char* path = getenv("ALLOCCOUNT_FILE");
  if (path == NULL || *path == '\0')
    return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The file is this process's alone: a program it starts would truncate it
  // under the mapping (SIGBUS here) and count into it.
  unsetenv("ALLOCCOUNT_FILE");
  if (fd < 0)
    return;
  // Still one thread: the executable's own constructors run after ours.
  const size_t size = sizeof gEarlyCounters;
  void* mapped = MAP_FAILED;
  if (write(fd, gEarlyCounters, size) == (ssize_t)size)
    mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED)
    return;
  __atomic_store_n(&gCounters, (uint64_t*)mapped, __ATOMIC_RELEASE);
}

void* malloc(size_t aSize)
{
  Count(CounterMalloc, aSize);
  return __libc_malloc(aSize);
}

void* calloc(size_t aCount, size_t aSize)
{
  Count(CounterCalloc, aCount * aSize);
  return __libc_calloc(aCount, aSize);
}

void* realloc(void* aPointer, size_t aSize)
{
  Count(CounterRealloc, aSize);
  return __libc_realloc(aPointer, aSize);
}

void* reallocarray(void* aPointer, size_t aCount, size_t aSize)
{
  size_t bytes;
  if (__builtin_mul_overflow(aCount, aSize, &bytes))
  {
    errno = ENOMEM;
    return NULL;
  }
  Count(CounterRealloc, bytes);
  return __libc_realloc(aPointer, bytes);
}

void* memalign(size_t aAlignment, size_t aSize)
{
  Count(CounterAligned, aSize);
  return __libc_memalign(aAlignment, aSize);
}

void* aligned_alloc(size_t aAlignment, size_t aSize)
{
  Count(CounterAligned, aSize);
  return __libc_memalign(aAlignment, aSize);
}

int posix_memalign(void** aResult, size_t aAlignment, size_t aSize)
{
  if (aAlignment % sizeof(void*) != 0 || (aAlignment & (aAlignment - 1)) != 0 || aAlignment == 0)
    return EINVAL;
  Count(CounterAligned, aSize);
  void* memory = __libc_memalign(aAlignment, aSize);
  if (memory == NULL)
    return ENOMEM;
  *aResult = memory;
  return 0;
}

void* valloc(size_t aSize)
{
  Count(CounterAligned, aSize);
  return __libc_valloc(aSize);
}

void* pvalloc(size_t aSize)
{
  Count(CounterAligned, aSize);
  return __libc_pvalloc(aSize);
}

void free(void* aPointer)
{
  if (aPointer != NULL)
    __atomic_fetch_add(&gCounters[CounterFree], 1, __ATOMIC_RELAXED);
  __libc_free(aPointer);
}
