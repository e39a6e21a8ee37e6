// Heap allocations of one program, counted for the benchmarks. Loaded with LD_PRELOAD, this
// object passes malloc, calloc, realloc and the aligned allocators on to the C library and, in
// the process whose name is ROADLENS_MALLOC_COUNT_PROG, adds one per call to a 64-bit counter in
// the file ROADLENS_MALLOC_COUNT (mapped shared, so a script reads it while the program runs:
// `od -An -t u8 -N 8 FILE`), and per thread: after the total, MALLOC_COUNT_THREADS pairs of 64-bit
// words (thread id, its count) in the order the threads first allocated (`od -An -t u8 -v FILE`).
// C++'s operator new allocates through malloc and is counted with it.
// Every other process the program starts (the variables are inherited) counts nothing, and a
// forked child stops counting before it can run anything.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);
extern char *program_invocation_short_name;

#define MALLOC_COUNT_THREADS 63
#define MALLOC_COUNT_BYTES (8 * (1 + 2 * MALLOC_COUNT_THREADS))

static uint64_t *counter;  // the shared file's words; NULL: not counting
static unsigned threads_seen;
static __thread uint64_t *thread_count __attribute__((tls_model("initial-exec")));
static __thread int thread_full __attribute__((tls_model("initial-exec")));  // no pair left for it

static void count(void) {
  uint64_t *c = __atomic_load_n(&counter, __ATOMIC_RELAXED);
  if (!c) return;
  __atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
  if (!thread_count && !thread_full) {
    unsigned i = __atomic_fetch_add(&threads_seen, 1, __ATOMIC_RELAXED);
    if (i < MALLOC_COUNT_THREADS) {
      __atomic_store_n(&c[1 + 2 * i], (uint64_t)gettid(), __ATOMIC_RELAXED);
      thread_count = &c[2 + 2 * i];
    } else {
      thread_full = 1;
    }
  }
  if (thread_count) __atomic_fetch_add(thread_count, 1, __ATOMIC_RELAXED);
}

static void stop_counting(void) { __atomic_store_n(&counter, NULL, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void malloc_count_init(void) {
  const char *path = getenv("ROADLENS_MALLOC_COUNT");
  const char *prog = getenv("ROADLENS_MALLOC_COUNT_PROG");
  if (!path || !prog || strcmp(prog, program_invocation_short_name) != 0) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, MALLOC_COUNT_BYTES) == 0) {
    void *p = mmap(NULL, MALLOC_COUNT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      pthread_atfork(NULL, NULL, stop_counting);
      __atomic_store_n(&counter, (uint64_t *)p, __ATOMIC_RELAXED);
    }
  }
  close(fd);
}

void *malloc(size_t n) {
  count();
  return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
  count();
  return __libc_realloc(p, n);
}

void free(void *p) { __libc_free(p); }

void *memalign(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  if (align < sizeof(void *) || (align & (align - 1)) != 0) return EINVAL;
  count();
  void *p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t n) {
  count();
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), n);
}
