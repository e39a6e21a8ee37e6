// The chip kit layer over the board's files: pins and the button register.
#include "platform/csl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/plat.h"
#include "test_board.h"

TEST(Kit, PinsAreTheGpioFiles) {
  TestBoard b;
  CSL_GpioHndl h = {0};
  EXPECT_EQ(CSL_gpioSet(&h, 57), -1);  // not open
  ASSERT_EQ(CSL_gpioOpen(&h), 0);
  EXPECT_EQ(CSL_gpioSetMode(&h, 57, CSL_GPIO_MODE_OUTPUT), 0);
  EXPECT_EQ(b.read_file("/sys/class/gpio/gpio57/direction"), "out");
  EXPECT_EQ(CSL_gpioSet(&h, 57), 0);
  EXPECT_EQ(b.pin(57), 1);
  EXPECT_EQ(CSL_gpioGet(&h, 57), 1);
  EXPECT_EQ(CSL_gpioClr(&h, 57), 0);
  EXPECT_EQ(CSL_gpioGet(&h, 57), 0);
  b.set_pin(26, 0);
  EXPECT_EQ(CSL_gpioGet(&h, 26), 0);
  // 100 passes the 0 to 127 check, so this -1 comes from opening a file that TestBoard does not
  // create.
  EXPECT_EQ(CSL_gpioGet(&h, 100), -1);  // no such pin on the board
  EXPECT_EQ(CSL_gpioSetMode(&h, 57, 3), -1);
  CSL_gpioClose(&h);
}

TEST(Kit, GpioMissingMeansOpenFails) {
  TestBoard b;
  // This is the plain system call, not plat_system, so the board root is put in front by hand.
  ASSERT_EQ(system(("rm -rf " + b.root() + "/sys/class/gpio").c_str()), 0);
  CSL_GpioHndl h = {0};
  EXPECT_EQ(CSL_gpioOpen(&h), -1);
}

TEST(Kit, RegisterWindowReadsTheButtonRegister) {
  TestBoard b;
  EXPECT_NE(CSL_vpssOpen(&gCSL_vpssHndl), 0);  // no /dev/mem yet
  uint32_t v = 0;
  EXPECT_EQ(DRV_regRead(0x01C6941C, &v), -1);
  int fd = open((b.root() + "/dev/mem").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The mapping starts at file offset 0x01C00000, so the file must reach 0x01D20000; touching a
  // mapped page past the file's end would raise a bus error.
  ASSERT_EQ(ftruncate(fd, CSL_VPSS_PHYS_BASE + CSL_VPSS_SIZE), 0);
  uint32_t word = 0x776;  // record button pressed
  ASSERT_EQ(pwrite(fd, &word, 4, 0x01C6941C), 4);
  close(fd);
  ASSERT_EQ(CSL_vpssOpen(&gCSL_vpssHndl), 0);
  ASSERT_EQ(DRV_regRead(0x01C6941C, &v), 0);
  EXPECT_EQ(v, 0x776u);
  // The word just below the window and the first address after it mark both limits.
  EXPECT_EQ(DRV_regRead(0x01C00000 - 4, &v), -1);
  EXPECT_EQ(DRV_regRead(CSL_VPSS_PHYS_BASE + CSL_VPSS_SIZE, &v), -1);
  // The handle is global: left open, it would make a later CSL_vpssOpen return 0 on this board's
  // old mapping.
  EXPECT_EQ(CSL_vpssClose(&gCSL_vpssHndl), 0);
}

TEST(Kit, CmemOpensTheBoardsDevice) {
  TestBoard b;
  // TestBoard creates no "/dev/cmem", so the first attempt has nothing to open.
  EXPECT_EQ(CMEM_init(), -1);
  b.write_file("/dev/cmem", "");
  ASSERT_EQ(CMEM_init(), 0);
  EXPECT_GE(CMEM_fd(), 0);
  EXPECT_EQ(CMEM_exit(), 0);
  EXPECT_EQ(CMEM_fd(), -1);
}
