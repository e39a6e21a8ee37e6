// Pin wrappers and the button register over the board.
#include "pins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log.h"
#include "platform/csl.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

// Runs the pin wrappers and the button register read against a TestBoard, then compares their
// results with the files, pins and log of that board. The GPIO mutex and the register window
// handle belong to the whole process, so a test that touches them leaves them released or closed.
TEST(Pins, WrappersDriveAndReadThePins) {
  TestBoard b;
  EXPECT_EQ(set_gio_mode(24, 1), 0);
  EXPECT_EQ(b.read_file("/sys/class/gpio/gpio24/direction"), "out");
  EXPECT_EQ(set_gio_status(24, 1), 0);
  EXPECT_EQ(get_gio_status(24), 1);
  EXPECT_EQ(set_gio_status(24, 5), 0);  // any value but 1 drives low
  EXPECT_EQ(b.pin(24), 0);
  b.set_pin(26, 0);
  EXPECT_EQ(get_gio_status(26), 0);
}

TEST(Pins, HandleFailureLogsReturnsAndReleasesTheMutex) {
  TestBoard b;
  ASSERT_EQ(system(("rm -rf " + b.root() + "/sys/class/gpio").c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_gio_status(26), -1);
  EXPECT_EQ(set_gio_status(24, 1), -1);
  EXPECT_EQ(set_gio_mode(24, 1), -1);
  testing::internal::GetCapturedStdout();
  // trylock reports a mutex still held as an error, where a plain lock would hang the test.
  ASSERT_EQ(pthread_mutex_trylock(&gio_mutex), 0);  // released on the failure path
  pthread_mutex_unlock(&gio_mutex);
  std::string log = b.read_file(log_file_today(LOG_NAND));
  EXPECT_NE(log.find("]EOUT5-0\n"), std::string::npos);
  EXPECT_NE(log.find("]EOUT5-1\n"), std::string::npos);
  EXPECT_NE(log.find("]EOUT5-2\n"), std::string::npos);
}

TEST(Pins, RebootDrivesPin84Low) {
  TestBoard b;
  // Starts high, so the 0 read at the end shows that reboot_set drove the pin.
  b.set_pin(84, 1);
  board::set_speed(100);  // the one-second wait
  testing::internal::CaptureStdout();
  EXPECT_EQ(reboot_set(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("reboot set ...."), std::string::npos);
  EXPECT_EQ(b.read_file("/sys/class/gpio/gpio84/direction"), "out");
  EXPECT_EQ(b.pin(84), 0);
}

TEST(Pins, ButtonRegisterIsMasked) {
  TestBoard b;
  // get_button_status opens the window only while the handle has no base, so a window left from
  // earlier would hide the failure expected next.
  CSL_vpssClose(&gCSL_vpssHndl);
  testing::internal::CaptureStderr();
  EXPECT_LT(get_button_status(), 0);  // no register window on this board
  EXPECT_NE(testing::internal::GetCapturedStderr().find("CSL_sysInit()"), std::string::npos);
  int fd = open((b.root() + "/dev/mem").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Offsets in this file are physical addresses, so it has to reach the end of the register
  // window.
  ASSERT_EQ(ftruncate(fd, CSL_VPSS_PHYS_BASE + CSL_VPSS_SIZE), 0);
  struct Case {
    uint32_t reg;
    int want;
  } cases[] = {{0x777, 0x777}, {0xFFFFF776, 0x776}, {0x0, 0x0}, {0x1888, 0x0}, {0x765, 0x765}};
  for (const auto &c : cases) {
    ASSERT_EQ(pwrite(fd, &c.reg, 4, BUTTON_REG_ADDR), 4);
    EXPECT_EQ(get_button_status(), c.want) << std::hex << c.reg;
  }
  close(fd);
  CSL_vpssClose(&gCSL_vpssHndl);
}
