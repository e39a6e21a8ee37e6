// The sensor's I2C bus through i2c-dev SMBus requests (see i2c_bus.h).
#include "i2c_bus.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/plat.h"

// Moves register bytes and words between a caller's buffer and one I2C slave. The three public
// calls differ only in the lambda they hand to transfer, which locks the mutex, gets a descriptor
// from bus_open and runs the lambda once per element through smbus. The descriptor lives for one
// call, so no slave selection carries over to the next.
pthread_mutex_t i2c_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

struct Needed {
  unsigned long func;
  const char *name;
};
// bus_open walks this table in order and names only the first missing function.
const Needed kNeeded[] = {
    {I2C_FUNC_SMBUS_READ_BYTE, "I2C_FUNC_SMBUS_READ_BYTE"},
    {I2C_FUNC_SMBUS_WRITE_BYTE, "I2C_FUNC_SMBUS_WRITE_BYTE"},
    {I2C_FUNC_SMBUS_READ_BYTE_DATA, "I2C_FUNC_SMBUS_READ_BYTE_DATA"},
    {I2C_FUNC_SMBUS_READ_WORD_DATA, "I2C_FUNC_SMBUS_READ_WORD_DATA"},
    {I2C_FUNC_SMBUS_WRITE_BYTE_DATA, "I2C_FUNC_SMBUS_WRITE_BYTE_DATA"},
    {I2C_FUNC_SMBUS_WRITE_WORD_DATA, "I2C_FUNC_SMBUS_WRITE_WORD_DATA"},
};

// For an I2C_SMBUS_BYTE write the value travels in cmd, so data may be null. For a read the kernel
// fills *data.
int smbus(int fd, uint8_t rw, uint8_t cmd, int size, union i2c_smbus_data *data) {
  struct i2c_smbus_ioctl_data args = {rw, cmd, (uint32_t)size, data};
  return plat_ioctl(fd, I2C_SMBUS, &args);
}

// Opens the bus, checks the adapter and selects the slave. The descriptor, or -1 (printed).
int bus_open(uint8_t dev) {
  int fd = plat_open(I2C_BUS_DEVICE, O_RDWR);
  if (fd < 0) {
    // Saved at once, because the first printf may change errno.
    int e = errno;
    printf(" ERROR  (%s|%s|%d): ", __FILE__, __func__, __LINE__);
    printf("i2c open fail (%d)\n", e);
    return -1;
  }
  unsigned long funcs = 0;
  // A failed query counts as an adapter with no functions, so the loop below ends the process at
  // its first entry.
  if (plat_ioctl(fd, I2C_FUNCS, &funcs) != 0) funcs = 0;
  for (const Needed &n : kNeeded) {
    if (!(funcs & n.func)) {
      printf("Error: %s function is required. Program halted.\n", n.name);
      fflush(stdout);
      plat_close(fd);
      exit(1);
    }
  }
  // I2C_SLAVE takes the 7-bit address: 0x70 becomes 0x38.
  if (plat_ioctl(fd, I2C_SLAVE, (void *)(intptr_t)(dev >> 1)) < 0) {
    printf("Error eeprom_open: %s\n", strerror(errno));
    plat_close(fd);
    return -1;
  }
  return fd;
}

// One transfer: the bus locked and opened for the slave, `step(fd, i)` for i = 0..n-1 until one
// fails, the bus closed. 0 when every step worked, else -1.
template <typename Step>
int transfer(uint8_t dev, int n, Step step) {
  pthread_mutex_lock(&i2c_mutex);
  int rc = -1;
  const int fd = bus_open(dev);
  if (fd >= 0) {
    rc = 0;
    // With n = 0 the bus is still opened and checked, and the result is 0.
    for (int i = 0; i < n && rc == 0; i++)
      if (!step(fd, i)) rc = -1;
    plat_close(fd);
  }
  pthread_mutex_unlock(&i2c_mutex);
  return rc;
}

}  // namespace

// The register number and the byte are two separate transfers, so the mutex held by transfer keeps
// other callers here from moving the register in between. After a failure at step i, buf[0..i-1]
// is already filled.
int i2c_read8(uint8_t dev, uint8_t reg, uint8_t *buf, int n) {
  return transfer(dev, n, [&](int fd, int i) {
    union i2c_smbus_data data;
    if (smbus(fd, I2C_SMBUS_WRITE, (uint8_t)(reg + i), I2C_SMBUS_BYTE, nullptr) < 0 ||
        smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0)
      return false;
    buf[i] = data.byte;
    return true;
  });
}

int i2c_write8(uint8_t dev, uint8_t reg, const uint8_t *buf, int n) {
  return transfer(dev, n, [&](int fd, int i) {
    union i2c_smbus_data data;
    data.byte = buf[i];
    return smbus(fd, I2C_SMBUS_WRITE, (uint8_t)(reg + i), I2C_SMBUS_BYTE_DATA, &data) >= 0;
  });
}

int i2c_read16(uint8_t dev, uint8_t reg, uint16_t *words, int n) {
  return transfer(dev, n, [&](int fd, int i) {
    union i2c_smbus_data data;
    // Each word covers two registers: from reg 2, three words read at 2, 4 and 6.
    if (smbus(fd, I2C_SMBUS_READ, (uint8_t)(reg + 2 * i), I2C_SMBUS_WORD_DATA, &data) < 0) return false;
    words[i] = data.word;
    return true;
  });
}
