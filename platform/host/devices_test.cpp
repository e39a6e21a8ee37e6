// The board's real-time clock and I2C bus answer the kernel's own requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/rtc.h>
#include <unistd.h>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

// Drives the clock and the I2C bus through plat_open and plat_ioctl with the kernel's own request
// structs, each test on a fresh TestBoard. The clock test sets a time and reads it back; the bus
// test selects a slave address, then sends SMBus transfers that are checked against a register
// file.
TEST(Rtc, KeepsItsOwnTimeAndTicksWithTheBoard) {
  TestBoard b;
  int fd = plat_open("/dev/rtc", O_RDWR);
  ASSERT_GE(fd, 0);
  struct rtc_time rt = {};
  rt.tm_year = 114;  // 2014-06-10 14:44:27
  rt.tm_mon = 5;
  rt.tm_mday = 10;
  rt.tm_hour = 14;
  rt.tm_min = 44;
  rt.tm_sec = 27;
  ASSERT_EQ(plat_ioctl(fd, RTC_SET_TIME, &rt), 0);
  struct rtc_time got = {};
  ASSERT_EQ(plat_ioctl(fd, RTC_RD_TIME, &got), 0);
  EXPECT_EQ(got.tm_year, 114);
  EXPECT_EQ(got.tm_mon, 5);
  EXPECT_EQ(got.tm_mday, 10);
  EXPECT_EQ(got.tm_hour, 14);
  EXPECT_EQ(got.tm_min, 44);
  // The clock may tick between the set and the read, so 28 or 29 passes too.
  EXPECT_NEAR(got.tm_sec, 27, 2);
  // Moving the system clock does not move the RTC.
  struct timeval tv = {1700000000, 0};
  plat_settimeofday(&tv);
  ASSERT_EQ(plat_ioctl(fd, RTC_RD_TIME, &got), 0);
  EXPECT_EQ(got.tm_year, 114);
  // Months count from 0, so 12 lies past December (11) and the set must fail.
  rt.tm_mon = 12;
  EXPECT_EQ(plat_ioctl(fd, RTC_SET_TIME, &rt), -1);
  plat_close(fd);
}

TEST(I2c, SmbusRequestsReadAndWriteTheRegisterFile) {
  TestBoard b;
  std::string regs(256, '\0');
  regs[0x0f] = 0x33;
  regs[0x28] = 0x10;
  regs[0x29] = 0x02;
  b.write_file("/.board/i2c/0-18", regs);
  // plat_open gets no O_CREAT here, so the node must exist first.
  b.write_file("/dev/i2c/0", "");
  int fd = plat_open("/dev/i2c/0", O_RDWR);
  ASSERT_GE(fd, 0);
  union i2c_smbus_data data;
  struct i2c_smbus_ioctl_data req = {I2C_SMBUS_READ, 0x0f, I2C_SMBUS_BYTE_DATA, &data};
  // A slave nobody answers at.
  ASSERT_EQ(plat_ioctl(fd, I2C_SLAVE, (void *)(intptr_t)0x19), 0);
  // Selecting an empty address succeeds; only the transfer fails.
  EXPECT_EQ(plat_ioctl(fd, I2C_SMBUS, &req), -1);
  EXPECT_EQ(errno, ENXIO);
  ASSERT_EQ(plat_ioctl(fd, I2C_SLAVE, (void *)(intptr_t)0x18), 0);
  ASSERT_EQ(plat_ioctl(fd, I2C_SMBUS, &req), 0);
  EXPECT_EQ(data.byte, 0x33);
  req.command = 0x28;
  req.size = I2C_SMBUS_WORD_DATA;
  ASSERT_EQ(plat_ioctl(fd, I2C_SMBUS, &req), 0);
  // Low byte first: 0x10 at 0x28 and 0x02 at 0x29 make 0x0210.
  EXPECT_EQ(data.word, 0x0210);
  req.read_write = I2C_SMBUS_WRITE;
  req.command = 0x20;
  req.size = I2C_SMBUS_BYTE_DATA;
  data.byte = 0x57;
  ASSERT_EQ(plat_ioctl(fd, I2C_SMBUS, &req), 0);
  EXPECT_EQ((uint8_t)b.read_file("/.board/i2c/0-18")[0x20], 0x57);
  // Seven-bit addresses end at 0x7f.
  EXPECT_EQ(plat_ioctl(fd, I2C_SLAVE, (void *)(intptr_t)0x80), -1);
  plat_close(fd);
}
