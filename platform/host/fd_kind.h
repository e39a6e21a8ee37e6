// What each descriptor opened through the seam refers to, so writes to the card can meet the
// board's faults and ioctls to the board's clock and I2C bus can be answered by the board.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

enum FdKind : uint8_t { FD_NONE = 0, FD_PLAIN, FD_CARD, FD_RTC, FD_I2C, FD_WATCHDOG, FD_PIN, FD_TTY };

constexpr int kMaxTrackedFd = 65536;
extern std::atomic<uint8_t> g_fd_kind[kMaxTrackedFd];

// Device shims' own per-descriptor state (devices_host.cpp).
void plat_fd_opened(int fd, const char *dev_path);
void plat_fd_closed(int fd);

// The board's wires (board_wires.cpp): the watchdog device and the pins' value files.
// Kind of a device path (FD_WATCHDOG, FD_PIN with *pin, or FD_PLAIN).
FdKind board_wire_kind(const char *dev_path, int *pin);
void board_wire_opened(int fd, FdKind kind, int pin);
// A write to a watchdog or pin descriptor; returns what write(2) would.
ssize_t board_wire_write(int fd, FdKind kind, const void *buf, size_t len);
void board_wire_closed(int fd, FdKind kind);

// The host path of a device path into `out` (`cap` bytes) without the heap (plat_host.cpp), as
// plat_path gives it; false (errno ENAMETOOLONG) when it does not fit.
bool plat_host_path(const char *dev_path, char *out, size_t cap);
