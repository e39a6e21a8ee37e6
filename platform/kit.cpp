// The chip kit layer over the kernel's interfaces, the same on the device and the board:
// GPIO pins through "/sys/class/gpio/gpioN/{direction,value}", the peripheral register window
// through "/dev/mem", contiguous memory through "/dev/cmem".
#include "platform/csl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/plat.h"

// DRV_regRead reads through this object alone, so a window opened on another handle does not make
// registers readable. A null base marks it closed.
CSL_VpssHndl gCSL_vpssHndl = {nullptr, -1};

namespace {

// CMEM_init, CMEM_exit and CMEM_fd share this without a lock, so changes are single atomic
// exchanges; -1 means closed.
std::atomic<int> g_cmem_fd{-1};

// Writes a short text to a pin file; 0 or -1.
int pin_write(int pin, const char *leaf, const char *text) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", pin, leaf);
  int fd = plat_open(path, O_WRONLY);
  if (fd < 0) return -1;
  size_t n = strlen(text);
  ssize_t w = plat_write(fd, text, n);
  plat_close(fd);
  // A short write counts as failure, since a cut text would not be the level or direction asked
  // for.
  return w == (ssize_t)n ? 0 : -1;
}

// Numbers 0 to 127 pass. Whether the pin exists shows later, when its file fails to open.
bool valid(const CSL_GpioHndl *h, int pin) { return h && h->open && pin >= 0 && pin < 128; }

}  // namespace

int CSL_gpioOpen(CSL_GpioHndl *hndl) {
  if (!hndl) return -1;
  struct stat st;
  // No descriptor is kept: the handle is just a flag, and each pin call opens and closes its own
  // file.
  if (plat_stat("/sys/class/gpio", &st) != 0) {
    hndl->open = 0;
    return -1;
  }
  hndl->open = 1;
  return 0;
}

int CSL_gpioClose(CSL_GpioHndl *hndl) {
  if (!hndl) return -1;
  hndl->open = 0;
  return 0;
}

int CSL_gpioSetMode(CSL_GpioHndl *hndl, int pin, int mode) {
  if (!valid(hndl, pin) || (mode != CSL_GPIO_MODE_OUTPUT && mode != CSL_GPIO_MODE_INPUT)) return -1;
  return pin_write(pin, "direction", mode == CSL_GPIO_MODE_OUTPUT ? "out" : "in");
}

int CSL_gpioSet(CSL_GpioHndl *hndl, int pin) { return valid(hndl, pin) ? pin_write(pin, "value", "1") : -1; }

int CSL_gpioClr(CSL_GpioHndl *hndl, int pin) { return valid(hndl, pin) ? pin_write(pin, "value", "0") : -1; }

int CSL_gpioGet(CSL_GpioHndl *hndl, int pin) {
  if (!valid(hndl, pin)) return -1;
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", pin);
  int fd = plat_open(path, O_RDONLY);
  if (fd < 0) return -1;
  char c = 0;
  // One byte is enough: a value file holding "1" and a newline gives '1', and the newline is not
  // read.
  ssize_t n = read(fd, &c, 1);
  plat_close(fd);
  if (n != 1 || (c != '0' && c != '1')) return -1;
  return c - '0';
}

int CSL_vpssOpen(CSL_VpssHndl *hndl) {
  if (!hndl) return -EINVAL;
  // Opens are not counted: a repeated open keeps the first mapping, and one close ends it.
  if (hndl->base) return 0;
  int fd = plat_open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) return -errno;
  void *p = mmap(nullptr, CSL_VPSS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, CSL_VPSS_PHYS_BASE);
  if (p == MAP_FAILED) {
    // errno is saved first because closing the descriptor may overwrite it.
    int e = errno;
    plat_close(fd);
    return -e;
  }
  hndl->base = static_cast<volatile uint8_t *>(p);
  hndl->fd = fd;
  return 0;
}

int CSL_vpssClose(CSL_VpssHndl *hndl) {
  if (!hndl || !hndl->base) return -1;
  munmap(const_cast<uint8_t *>(hndl->base), CSL_VPSS_SIZE);
  plat_close(hndl->fd);
  // Clearing base makes a second close return -1 and, for the global handle, makes DRV_regRead
  // refuse.
  hndl->base = nullptr;
  hndl->fd = -1;
  return 0;
}

int DRV_regRead(uint32_t address, uint32_t *value) {
  // The last address accepted is 0x01D1FFFC, so that the whole 4-byte word lies in the window;
  // addresses not divisible by 4 are refused.
  if (!value || !gCSL_vpssHndl.base || address < CSL_VPSS_PHYS_BASE ||
      address > CSL_VPSS_PHYS_BASE + CSL_VPSS_SIZE - 4 || (address & 3))
    return -1;
  *value = *reinterpret_cast<volatile uint32_t *>(gCSL_vpssHndl.base + (address - CSL_VPSS_PHYS_BASE));
  return 0;
}

int CMEM_init(void) {
  if (g_cmem_fd.load() >= 0) return 0;
  int fd = plat_open("/dev/cmem", O_RDWR);
  if (fd < 0) return -1;
  int expected = -1;
  // Two threads can both find -1 above. The one that loses the exchange closes its own descriptor
  // and still succeeds, as the winner's is in place.
  if (!g_cmem_fd.compare_exchange_strong(expected, fd)) plat_close(fd);
  return 0;
}

int CMEM_exit(void) {
  // Taking the descriptor out in one step lets just one of two concurrent callers close it.
  int fd = g_cmem_fd.exchange(-1);
  if (fd < 0) return -1;
  return plat_close(fd);
}

int CMEM_fd(void) { return g_cmem_fd.load(); }
