// Counts the malloc, calloc and realloc calls of a process (LD_PRELOAD). On SIGUSR2 it writes the
// count so far to $MALLOC_COUNT_FILE, so that allocations.sh reads it before and after a batch of
// requests (the server leaves through _Exit, which runs no destructor).
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

static atomic_long count;
static const char* path;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}

// Only async-signal-safe calls: the digits are written by hand.
static void report(int sig) {
  (void)sig;
  char buf[32];
  int at = sizeof buf;
  buf[--at] = '\n';
  long v = atomic_load(&count);
  do {
    buf[--at] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, buf + at, sizeof buf - at);
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void install(void) {
  path = getenv("MALLOC_COUNT_FILE");
  if (path != NULL) signal(SIGUSR2, report);
}
