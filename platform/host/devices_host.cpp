// Host half of the devices that files alone cannot stand in for.
//
// Real-time clock: the board's "/dev/rtc" file holds "SET_TIME MONO_MS": the RTC time (s since
// 1970) last set and the board's monotonic clock (ms) at that moment, so the RTC ticks with the
// board but is not moved when the system clock is set. An empty file: the RTC shows the board's
// system clock.
//
// I2C: SMBus requests to slave A on bus N become reads and writes of the register file
// "<root>/.board/i2c/N-AA" (256 bytes, one per register) that the simulated sensor keeps
// current. A slave without a register file does not answer (ENXIO), like an empty bus.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "fd_kind.h"
#include "platform/board.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"

namespace {

struct I2cFd {
  int bus = 0;
  int slave = -1;
  uint8_t pointer = 0;  // register of the last byte-data access, for plain byte reads
  int regs = -1;        // the slave's register file, open while this descriptor keeps the slave
};

// One entry per descriptor number (no heap on the bus's open and close, which the sensor does
// for every sample); entries of descriptors that are not I2C buses are never looked at.
std::mutex g_i2c_mutex;
I2cFd g_i2c[kMaxTrackedFd];

void forget_registers(I2cFd &st) {
  if (st.regs >= 0) close(st.regs);
  st.regs = -1;
}

time_t rtc_now(int fd) {
  char buf[64] = {0};
  long long set = 0;
  unsigned long long mono = 0;
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0 || sscanf(buf, "%lld %llu", &set, &mono) != 2) return plat_time(nullptr);
  return (time_t)(set + (long long)((plat_monotonic_ms() - mono) / 1000));
}

int rtc_ioctl(int fd, unsigned long req, void *arg) {
  struct rtc_time *rt = static_cast<struct rtc_time *>(arg);
  if (req == RTC_RD_TIME) {
    time_t t = rtc_now(fd);
    struct tm tm;
    gmtime_r(&t, &tm);
    memset(rt, 0, sizeof *rt);
    rt->tm_sec = tm.tm_sec;
    rt->tm_min = tm.tm_min;
    rt->tm_hour = tm.tm_hour;
    rt->tm_mday = tm.tm_mday;
    rt->tm_mon = tm.tm_mon;
    rt->tm_year = tm.tm_year;
    rt->tm_wday = tm.tm_wday;
    rt->tm_yday = tm.tm_yday;
    rt->tm_isdst = 0;
    return 0;
  }
  if (req == RTC_SET_TIME) {
    if (rt->tm_mon < 0 || rt->tm_mon > 11 || rt->tm_mday < 1 || rt->tm_mday > 31 || rt->tm_hour < 0 ||
        rt->tm_hour > 23 || rt->tm_min < 0 || rt->tm_min > 59 || rt->tm_sec < 0 || rt->tm_sec > 59) {
      errno = EINVAL;
      return -1;
    }
    struct tm tm = {};
    tm.tm_sec = rt->tm_sec;
    tm.tm_min = rt->tm_min;
    tm.tm_hour = rt->tm_hour;
    tm.tm_mday = rt->tm_mday;
    tm.tm_mon = rt->tm_mon;
    tm.tm_year = rt->tm_year;
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%lld %llu\n", (long long)timegm(&tm),
                     (unsigned long long)plat_monotonic_ms());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, n, 0) != n) return -1;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

// The register file of the descriptor's slave, opened on its first transfer and kept until the
// descriptor is closed or another slave is chosen; -1 (errno ENXIO) when the slave has none.
int i2c_registers(I2cFd &st) {
  if (st.regs >= 0) return st.regs;
  char name[32], path[PATH_MAX];
  snprintf(name, sizeof name, "i2c/%d-%02x", st.bus, st.slave);
  if (!board::private_path(path, sizeof path, name)) return -1;
  st.regs = open(path, O_RDWR | O_CLOEXEC);
  if (st.regs < 0) errno = ENXIO;  // nobody answers at that address
  return st.regs;
}

// What the bus adapter can do: every SMBus transfer, unless the board's "i2c/N-funcs" file names
// a smaller set (a hexadecimal I2C_FUNC_* mask), to stand in for a limited adapter.
unsigned long i2c_funcs(int bus) {
  char name[32], path[PATH_MAX];
  snprintf(name, sizeof name, "i2c/%d-funcs", bus);
  unsigned long mask = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
  if (!board::private_path(path, sizeof path, name)) return mask;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char text[64];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  text[n > 0 ? n : 0] = '\0';
  if (sscanf(text, "%lx", &mask) != 1) mask = 0;
  return mask;
}

int i2c_smbus(I2cFd &st, struct i2c_smbus_ioctl_data *d) {
  if (st.slave < 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = i2c_registers(st);
  if (fd < 0) return -1;
  bool rd = d->read_write == I2C_SMBUS_READ;
  uint8_t reg = d->command;
  // The sensor latches its axis registers when the first of them is read.
  uint8_t read_reg = d->size == I2C_SMBUS_BYTE ? st.pointer : reg;
  if (rd && read_reg == 2 && d->size != I2C_SMBUS_QUICK) board::accel_refresh(st.bus, st.slave, fd);
  int rc = 0;
  uint8_t buf[I2C_SMBUS_BLOCK_MAX + 2];
  switch (d->size) {
    case I2C_SMBUS_QUICK:
      break;
    case I2C_SMBUS_BYTE:
      if (rd) {
        if (pread(fd, buf, 1, st.pointer) != 1) buf[0] = 0;
        d->data->byte = buf[0];
      } else {
        st.pointer = reg;
      }
      break;
    case I2C_SMBUS_BYTE_DATA:
      st.pointer = reg;
      if (rd) {
        if (pread(fd, buf, 1, reg) != 1) buf[0] = 0;
        d->data->byte = buf[0];
      } else {
        buf[0] = d->data->byte;
        if (pwrite(fd, buf, 1, reg) != 1) rc = -1;
      }
      break;
    case I2C_SMBUS_WORD_DATA:  // SMBus words are sent low byte first
      st.pointer = reg;
      if (rd) {
        memset(buf, 0, 2);
        if (pread(fd, buf, 2, reg) < 0) rc = -1;
        d->data->word = (uint16_t)(buf[0] | buf[1] << 8);
      } else {
        buf[0] = d->data->word & 0xff;
        buf[1] = d->data->word >> 8;
        if (pwrite(fd, buf, 2, reg) != 2) rc = -1;
      }
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA: {
      int len = d->data->block[0];
      if (len < 1 || len > I2C_SMBUS_BLOCK_MAX) {
        errno = EINVAL;
        rc = -1;
        break;
      }
      if (rd) {
        memset(d->data->block + 1, 0, len);
        if (pread(fd, d->data->block + 1, len, reg) < 0) rc = -1;
      } else if (pwrite(fd, d->data->block + 1, len, reg) != len) {
        rc = -1;
      }
      break;
    }
    default:
      errno = EOPNOTSUPP;
      rc = -1;
  }
  return rc;
}

}  // namespace

void plat_fd_opened(int fd, const char *dev_path) {
  if (g_fd_kind[fd].load(std::memory_order_relaxed) != FD_I2C) return;
  I2cFd st;
  const char *p = dev_path + strlen(dev_path);
  while (p > dev_path && p[-1] != '/' && p[-1] != '-') p--;
  st.bus = atoi(p);
  std::lock_guard<std::mutex> lock(g_i2c_mutex);
  forget_registers(g_i2c[fd]);
  g_i2c[fd] = st;
}

void plat_fd_closed(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  std::lock_guard<std::mutex> lock(g_i2c_mutex);
  forget_registers(g_i2c[fd]);
  g_i2c[fd] = I2cFd();
}

int plat_ioctl(int fd, unsigned long request, void *arg) {
  uint8_t kind = fd >= 0 && fd < kMaxTrackedFd ? g_fd_kind[fd].load(std::memory_order_relaxed) : (uint8_t)FD_NONE;
  if (kind == FD_RTC) return rtc_ioctl(fd, request, arg);
  if (kind == FD_I2C) {
    std::lock_guard<std::mutex> lock(g_i2c_mutex);
    I2cFd &st = g_i2c[fd];
    switch (request) {
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE: {
        long addr = (long)(intptr_t)arg;
        if (addr < 0 || addr > 0x7f) {
          errno = EINVAL;
          return -1;
        }
        if (st.slave != (int)addr) forget_registers(st);
        st.slave = (int)addr;
        return 0;
      }
      case I2C_FUNCS:
        *static_cast<unsigned long *>(arg) = i2c_funcs(st.bus);
        return 0;
      case I2C_SMBUS:
        return i2c_smbus(st, static_cast<struct i2c_smbus_ioctl_data *>(arg));
      default:
        errno = ENOTTY;
        return -1;
    }
  }
  return ioctl(fd, request, arg);
}
