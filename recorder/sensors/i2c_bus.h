// The acceleration sensor's I2C bus "/dev/i2c/0" through the Linux i2c-dev interface. Each call
// takes `i2c_mutex`, opens the bus read-write, checks the adapter's SMBus functions, selects the
// slave (the 8-bit bus address shifted right by one), does its transfers and closes the bus.
//
// An adapter without one of the SMBus functions the sensor needs prints which one is missing and
// ends the process with status 1 (nothing can run without it).
#pragma once

#include <pthread.h>
#include <stdint.h>

extern pthread_mutex_t i2c_mutex;

// The bus device.
constexpr const char *I2C_BUS_DEVICE = "/dev/i2c/0";

// Reads n registers from reg on, one at a time (write the register number, read one byte).
// 0, or -1 when the bus cannot be opened, the slave cannot be selected or a transfer fails.
int i2c_read8(uint8_t dev, uint8_t reg, uint8_t *buf, int n);
// Writes n registers from reg on with the SMBus write-byte-data transfer. 0 or -1.
int i2c_write8(uint8_t dev, uint8_t reg, const uint8_t *buf, int n);
// Reads n 16-bit words with the SMBus read-word-data transfer at reg, reg + 2, ... 0 or -1.
int i2c_read16(uint8_t dev, uint8_t reg, uint16_t *words, int n);
