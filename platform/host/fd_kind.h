// What each descriptor opened through the seam refers to, so writes to the card can meet the
// board's faults and ioctls to the board's clock and I2C bus can be answered by the board.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

enum FdKind : uint8_t { FD_NONE = 0, FD_PLAIN, FD_CARD, FD_RTC, FD_I2C, FD_TTY };

constexpr int kMaxTrackedFd = 65536;
extern std::atomic<uint8_t> g_fd_kind[kMaxTrackedFd];

// Device shims' own per-descriptor state (devices_host.cpp).
void plat_fd_opened(int fd, const std::string &dev_path);
void plat_fd_closed(int fd);
