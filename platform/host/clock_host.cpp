// Host half of the clock: the board's clock, never the PC's. It runs at the board's speed
// factor, so a test can live through ten minutes of parking logic in seconds.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include "platform/board.h"
#include "platform/plat.h"

int plat_gettimeofday(struct timeval *tv) {
  if (!tv) {
    errno = EFAULT;
    return -1;
  }
  int64_t us = board::now_us();
  tv->tv_sec = us / 1000000;
  tv->tv_usec = us % 1000000;
  return 0;
}

int plat_settimeofday(const struct timeval *tv) {
  if (!tv || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  if (!board::state()) {
    errno = EPERM;  // no board: the PC's clock is never set
    return -1;
  }
  board::set_now_us((int64_t)tv->tv_sec * 1000000 + tv->tv_usec);
  return 0;
}

time_t plat_time(time_t *t) {
  time_t now = (time_t)(board::now_us() / 1000000);
  if (t) *t = now;
  return now;
}

uint64_t plat_now_ms() { return (uint64_t)(board::now_us() / 1000); }

uint64_t plat_monotonic_ms() { return (uint64_t)(board::monotonic_us() / 1000); }

double plat_clock_speed() { return board::speed(); }

int plat_poll(struct pollfd *fds, unsigned long nfds, int timeout_ms) {
  if (timeout_ms > 0) {
    double real_ms = (double)timeout_ms / board::speed();
    timeout_ms = real_ms < 1 ? 1 : (int)real_ms;
  }
  return poll(fds, nfds, timeout_ms);
}

void plat_usleep(uint64_t us) {
  // Sleep for the host time that equals `us` of board time.
  double real_us = (double)us / board::speed();
  struct timespec ts;
  ts.tv_sec = (time_t)(real_us / 1e6);
  ts.tv_nsec = (long)((real_us - (double)ts.tv_sec * 1e6) * 1000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void plat_sleep_ms(uint64_t ms) { plat_usleep(ms * 1000); }

unsigned plat_sleep(unsigned seconds) {
  plat_usleep((uint64_t)seconds * 1000000);
  return 0;
}
