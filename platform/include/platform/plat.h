// The seam between the firmware and the machine it runs on.
//
// Firmware code names files by their device paths ("/mnt/mmc/Roadlens/...") and runs outside
// commands, reads the clock, mounts and sleeps only through these calls. The device build maps
// nothing (root "/"); the host build maps every device path into the simulated board whose root
// ROADLENS_ROOT names, applies the board's card faults, and keeps the board's own clock.
//
// Conventions: 0 (or a non-negative count / descriptor) for success, -1 with errno set for failure,
// exactly like the system calls they stand for.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <string>

// ---- start-up ------------------------------------------------------------------------------
// First call of every program. Host build: checks ROADLENS_ROOT (a board root made by boardctl);
// without it prints "<prog>: ROADLENS_ROOT is not set ..." on stderr and exits with status 1, so
// a host build never touches the PC it runs on. Also points the C library's local time at the
// board's zone file and registers the process as a board process (for killall and reboot).
// Device build: nothing.
void plat_init(const char *prog);

// True in a host build (the simulated board), false on the device.
bool plat_is_sim();

// ---- paths ---------------------------------------------------------------------------------
// The host path of a device path. Paths under /mnt/mmc resolve without regard to case, as on
// the FAT card. Relative paths and the device build return the path unchanged. "" (errno
// ENAMETOOLONG) when the host path would be longer than the system takes (PATH_MAX); the calls
// below fail with ENAMETOOLONG then.
std::string plat_path(const char *dev_path);

// File-system calls on device paths.
int plat_open(const char *path, int flags, mode_t mode = 0644);
FILE *plat_fopen(const char *path, const char *mode);
int plat_close(int fd);
ssize_t plat_write(int fd, const void *buf, size_t len);
ssize_t plat_writev(int fd, const struct iovec *iov, int iovcnt);
ssize_t plat_pwrite(int fd, const void *buf, size_t len, off_t off);
int plat_fsync(int fd);
int plat_ftruncate(int fd, off_t len);
int plat_unlink(const char *path);
int plat_remove(const char *path);
int plat_rename(const char *from, const char *to);
int plat_mkdir(const char *path, mode_t mode = 0777);
int plat_rmdir(const char *path);
int plat_stat(const char *path, struct stat *st);
int plat_access(const char *path, int mode);
int plat_truncate(const char *path, off_t len);
int plat_utimes(const char *path, const struct timeval tv[2]);
DIR *plat_opendir(const char *path);
int plat_scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
                 int (*compar)(const struct dirent **, const struct dirent **));
int plat_statfs(const char *path, struct statfs *buf);

// ---- outside commands ----------------------------------------------------------------------
// Runs a shell command like system(3). Host build: device paths inside the command are mapped
// into the board root and the board's stand-ins come first in PATH.
int plat_system(const char *cmd);
// Like popen(3), with the same mapping.
FILE *plat_popen(const char *cmd, const char *mode);
int plat_pclose(FILE *f);
// The command text as it runs on this machine (mapped on the host), for tests and logs; ""
// (errno ENAMETOOLONG) when a path in it maps to one longer than the system takes.
std::string plat_command(const char *cmd);

// ---- mounts --------------------------------------------------------------------------------
// mount(2) and umount(2). Host build: a change of the board's mount table ("/proc/mounts").
int plat_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
               const void *data);
int plat_umount(const char *target);

// ---- clock ---------------------------------------------------------------------------------
// The system clock. Host build: the board's clock, which runs at the board's speed factor and is
// moved by plat_settimeofday (never the PC's clock).
int plat_gettimeofday(struct timeval *tv);
int plat_settimeofday(const struct timeval *tv);
time_t plat_time(time_t *t = nullptr);
uint64_t plat_now_ms();          // wall clock, ms since 1970 UTC
uint64_t plat_monotonic_ms();    // monotonic clock, ms, scaled like the wall clock
// Sleeps for board time (shortened by the speed factor on the host).
void plat_sleep_ms(uint64_t ms);
void plat_usleep(uint64_t us);
unsigned plat_sleep(unsigned seconds);
// The board clock's speed factor (1 on the device).
double plat_clock_speed();
// poll(2) with a timeout in board time (shortened by the speed factor on the host).
int plat_poll(struct pollfd *fds, unsigned long nfds, int timeout_ms);

// ---- devices -------------------------------------------------------------------------------
// ioctl(2) on a descriptor from plat_open. Host build: requests to the board's real-time clock
// ("/dev/rtc", "/dev/rtc0": RTC_RD_TIME, RTC_SET_TIME) and I2C bus ("/dev/i2c/0": I2C_SLAVE,
// I2C_SLAVE_FORCE, I2C_SMBUS) are answered by the board; others go to the kernel.
int plat_ioctl(int fd, unsigned long request, void *arg);
