// Device half of the seam: the camera's own file system, clock and kernel; nothing is mapped.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include "platform/plat.h"

// Passes file, process, mount, clock and device calls straight to the C library, so their results
// and errno reach the caller unchanged. It keeps no state, and since initialisation is empty, no
// call has to come first. The few functions that add something of their own turn a null string
// into an empty one, mark descriptors close-on-exec, convert clock readings to milliseconds, or
// carry on an interrupted sleep.
void plat_init(const char *) {}
bool plat_is_sim() { return false; }
std::string plat_path(const char *dev_path) { return dev_path ? dev_path : ""; }

// Close-on-exec keeps the descriptor out of programs started through plat_system or plat_popen;
// plat_fopen adds no such flag.
int plat_open(const char *path, int flags, mode_t mode) { return open(path, flags | O_CLOEXEC, mode); }
FILE *plat_fopen(const char *path, const char *mode) { return fopen(path, mode); }
int plat_close(int fd) { return close(fd); }
ssize_t plat_write(int fd, const void *buf, size_t len) { return write(fd, buf, len); }
ssize_t plat_writev(int fd, const struct iovec *iov, int iovcnt) { return writev(fd, iov, iovcnt); }
ssize_t plat_pwrite(int fd, const void *buf, size_t len, off_t off) { return pwrite(fd, buf, len, off); }
int plat_fsync(int fd) { return fsync(fd); }
int plat_ftruncate(int fd, off_t len) { return ftruncate(fd, len); }
int plat_unlink(const char *path) { return unlink(path); }
int plat_remove(const char *path) { return remove(path); }
int plat_rename(const char *from, const char *to) { return rename(from, to); }
int plat_mkdir(const char *path, mode_t mode) { return mkdir(path, mode); }
int plat_rmdir(const char *path) { return rmdir(path); }
int plat_stat(const char *path, struct stat *st) { return stat(path, st); }
int plat_access(const char *path, int mode) { return access(path, mode); }
int plat_truncate(const char *path, off_t len) { return truncate(path, len); }
int plat_utimes(const char *path, const struct timeval tv[2]) { return utimes(path, tv); }
DIR *plat_opendir(const char *path) { return opendir(path); }
// On success the caller frees each entry and then the list itself.
int plat_scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
                 int (*compar)(const struct dirent **, const struct dirent **)) {
  return scandir(path, list, filter, compar);
}
int plat_statfs(const char *path, struct statfs *buf) { return statfs(path, buf); }

// Returns a wait status, not the bare exit code: a command that exits with 3 gives 768 (3 << 8).
int plat_system(const char *cmd) { return system(cmd); }
FILE *plat_popen(const char *cmd, const char *mode) { return popen(cmd, mode); }
int plat_pclose(FILE *f) { return pclose(f); }
std::string plat_command(const char *cmd) { return cmd ? cmd : ""; }

int plat_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
               const void *data) {
  return mount(source, target, fstype, flags, data);
}
int plat_umount(const char *target) { return umount(target); }

int plat_gettimeofday(struct timeval *tv) { return gettimeofday(tv, nullptr); }
int plat_settimeofday(const struct timeval *tv) { return settimeofday(tv, nullptr); }
time_t plat_time(time_t *t) { return time(t); }
// Wall time, so it jumps when plat_settimeofday is called; measure intervals with
// plat_monotonic_ms.
uint64_t plat_now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 1 s and 234567 us give 1234.
  return (uint64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}
uint64_t plat_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
void plat_usleep(uint64_t us) {
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 2500000 us
  // becomes 2 s and 500000000 ns.
  struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
  // The time left is written back into ts, so a signal resumes the sleep rather than restarting
  // it; other errors end it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
void plat_sleep_ms(uint64_t ms) { plat_usleep(ms * 1000); }
// Unlike plat_usleep, a signal cuts this short, and the unslept seconds are returned.
unsigned plat_sleep(unsigned seconds) { return sleep(seconds); }
double plat_clock_speed() { return 1.0; }
int plat_poll(struct pollfd *fds, unsigned long nfds, int timeout_ms) { return poll(fds, nfds, timeout_ms); }

int plat_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
