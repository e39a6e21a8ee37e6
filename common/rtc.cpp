// Real-time clock access: open and set. (read_rtc is in rtc_read.cpp: the boot supervisor has a
// reader of that name with its own log lines, and must be able to link the rest of this module.)
#include "rtc.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <string.h>

#include "platform/plat.h"

int xopen_rtc(int flags) {
  int fd = plat_open("/dev/rtc", flags);
  if (fd < 0) fd = plat_open("/dev/rtc0", flags);
  return fd;
}

int rtc_read_fields(struct rtc_time *rt) {
  memset(rt, 0, sizeof *rt);
  const int fd = xopen_rtc(O_RDONLY);
  if (fd < 0) return -1;
  const int rc = plat_ioctl(fd, RTC_RD_TIME, rt);
  const int err = errno;
  plat_close(fd);
  errno = err;
  return rc < 0 ? -2 : 0;
}

time_t rtc_fields_time(const struct rtc_time &rt) {
  // timegm reads the fields as UTC directly, so the result does not depend on the process's zone,
  // not even for fields that fall into a daylight-saving gap or overlap there.
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_sec = rt.tm_sec;
  tm.tm_min = rt.tm_min;
  tm.tm_hour = rt.tm_hour;
  tm.tm_mday = rt.tm_mday;
  tm.tm_mon = rt.tm_mon;
  tm.tm_year = rt.tm_year;
  const time_t t = timegm(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}

void write_rtc(time_t t, int utc) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  if (!(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) return;
  struct rtc_time rt;
  memset(&rt, 0, sizeof rt);
  rt.tm_sec = tm.tm_sec;
  rt.tm_min = tm.tm_min;
  rt.tm_hour = tm.tm_hour;
  rt.tm_mday = tm.tm_mday;
  rt.tm_mon = tm.tm_mon;
  rt.tm_year = tm.tm_year;
  rt.tm_wday = tm.tm_wday;
  rt.tm_yday = tm.tm_yday;
  rt.tm_isdst = 0;

  const int fd = xopen_rtc(O_WRONLY);
  if (fd < 0) return;
  plat_ioctl(fd, RTC_SET_TIME, &rt);
  plat_close(fd);
}
