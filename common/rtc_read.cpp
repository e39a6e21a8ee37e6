// Reading the real-time clock as seconds since 1970.
#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <string.h>

#include "platform/plat.h"
#include "rtc.h"

time_t read_rtc() {
  const int fd = xopen_rtc(O_RDONLY);
  if (fd < 0) return 0;
  struct rtc_time rt;
  memset(&rt, 0, sizeof rt);
  if (plat_ioctl(fd, RTC_RD_TIME, &rt) < 0) {
    const int err = errno;
    printf("3\n");
    printf("ioctl: %s\n", strerror(err));
    plat_close(fd);
    return 0;
  }
  plat_close(fd);

  // The fields are UTC. timegm reads them as UTC directly, so the result does not depend on the
  // process's zone, not even for fields that fall into a daylight-saving gap or overlap there.
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_sec = rt.tm_sec;
  tm.tm_min = rt.tm_min;
  tm.tm_hour = rt.tm_hour;
  tm.tm_mday = rt.tm_mday;
  tm.tm_mon = rt.tm_mon;
  tm.tm_year = rt.tm_year;
  tm.tm_isdst = 0;
  const time_t t = timegm(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}
