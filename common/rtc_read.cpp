// Reading the real-time clock as seconds since 1970.
#include <errno.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <string.h>

#include "rtc.h"

time_t read_rtc() {
  struct rtc_time rt;
  if (const int rc = rtc_read_fields(&rt); rc != 0) {
    if (rc == -2) {  // opened, but the reading failed
      const int err = errno;
      printf("3\n");
      printf("ioctl: %s\n", strerror(err));
    }
    return 0;
  }
  return rtc_fields_time(rt);
}
