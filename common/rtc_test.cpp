// The real-time clock: fields read as UTC in every zone, writes as UTC or local time, no device.
#include "rtc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtc.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/plat.h"
#include "platform/testing/test_board.h"

namespace {

// Runs with the process's zone set to `tz`, restoring the board's zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char *tz) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Sets the clock's fields directly with the kernel request, as another program would.
void set_fields(int year, int mon, int mday, int hour, int min, int sec) {
  struct rtc_time rt;
  memset(&rt, 0, sizeof rt);
  rt.tm_year = year - 1900;
  rt.tm_mon = mon - 1;
  rt.tm_mday = mday;
  rt.tm_hour = hour;
  rt.tm_min = min;
  rt.tm_sec = sec;
  const int fd = xopen_rtc(O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_ioctl(fd, RTC_SET_TIME, &rt), 0);
  plat_close(fd);
}

struct rtc_time get_fields() {
  struct rtc_time rt;
  memset(&rt, 0, sizeof rt);
  const int fd = xopen_rtc(O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(plat_ioctl(fd, RTC_RD_TIME, &rt), 0);
  plat_close(fd);
  return rt;
}

const char *const kZones[] = {"UTC0", "Asia/Seoul", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                              "Pacific/Kiritimati", "America/St_Johns"};

TEST(Rtc, FieldsReadAsUtcInEveryZone) {
  TestBoard board;
  for (const char *tz : kZones) {
    ZoneGuard zone(tz);
    set_fields(2014, 6, 10, 14, 44, 27);
    EXPECT_EQ(read_rtc(), 1402411467) << tz;
    // Fields that fall into the spring-forward gap of central Europe (02:30 on 2014-03-30).
    set_fields(2014, 3, 30, 2, 30, 0);
    EXPECT_EQ(read_rtc(), 1396146600) << tz;
    // And into the autumn overlap (02:30 on 2014-10-26).
    set_fields(2014, 10, 26, 2, 30, 0);
    EXPECT_EQ(read_rtc(), 1414290600) << tz;
  }
}

TEST(Rtc, WriteAsUtcReadsBack) {
  TestBoard board;
  for (const char *tz : kZones) {
    ZoneGuard zone(tz);
    write_rtc(1402411467, 1);
    const struct rtc_time rt = get_fields();
    EXPECT_EQ(rt.tm_year, 114) << tz;
    EXPECT_EQ(rt.tm_mon, 5) << tz;
    EXPECT_EQ(rt.tm_mday, 10) << tz;
    EXPECT_EQ(rt.tm_hour, 14) << tz;
    EXPECT_EQ(rt.tm_min, 44) << tz;
    EXPECT_EQ(rt.tm_sec, 27) << tz;
    EXPECT_EQ(read_rtc(), 1402411467) << tz;
  }
}

TEST(Rtc, WriteAsLocalStoresTheWallClock) {
  TestBoard board;
  const struct {
    const char *tz;
    long offset;  // seconds east of UTC on 2014-06-10
  } cases[] = {{"UTC0", 0}, {"Asia/Seoul", 9 * 3600}, {"America/New_York", -4 * 3600}, {"America/St_Johns", -9000}};
  for (const auto &c : cases) {
    ZoneGuard zone(c.tz);
    write_rtc(1402411467, 0);
    EXPECT_EQ(read_rtc(), 1402411467 + c.offset) << c.tz;
  }
}

TEST(Rtc, NoDeviceMeansNoTime) {
  TestBoard board;
  ASSERT_EQ(plat_unlink("/dev/rtc"), 0);
  plat_unlink("/dev/rtc0");
  EXPECT_LT(xopen_rtc(O_RDONLY), 0);
  EXPECT_EQ(read_rtc(), 0);
  write_rtc(1402411467, 1);  // nothing to set, nothing created
  EXPECT_FALSE(board.exists("/dev/rtc"));
}

TEST(Rtc, SecondDeviceNameIsTried) {
  TestBoard board;
  ASSERT_EQ(plat_rename("/dev/rtc", "/dev/rtc0"), 0);
  const int fd = xopen_rtc(O_RDONLY);
  EXPECT_GE(fd, 0);
  plat_close(fd);
  write_rtc(1402411467, 1);
  EXPECT_EQ(read_rtc(), 1402411467);
}

}  // namespace
