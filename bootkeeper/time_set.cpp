// Clock and time zone setting at boot.
#include "time_set.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "audio.h"
#include "bb_config.h"
#include "boot_state.h"
#include "log.h"
#include "platform/plat.h"
#include "rtc.h"
#include "zone_table.h"

namespace {

// The C library reads a zone file again only when TZ changes: pass through UTC and back, so a
// zone file written by this process applies to its own local time from now on.
void reload_zone() {
  const char *tz = getenv("TZ");
  char saved[512];
  const bool had = tz != nullptr && strlen(tz) < sizeof saved;
  if (had) snprintf(saved, sizeof saved, "%s", tz);
  setenv("TZ", "UTC0", 1);
  tzset();
  if (had) setenv("TZ", saved, 1);
  else unsetenv("TZ");
  tzset();
}

void set_system_clock(time_t t) {
  struct timeval tv = {t, 0};
  if (plat_settimeofday(&tv) != 0) printf("[%s:%d] settimeofday failed: %s\n", __func__, __LINE__, strerror(errno));
}

}  // namespace

int set_tz(int index) {
  const char *name = zone_name(index);
  if (!name) return -1;
  if (plat_access(LOCAL_ZONE_FILE, F_OK) == 0) return -1;
  char cmd[160];
  snprintf(cmd, sizeof cmd, "cp -f /usr/share/zoneinfo/%s %s \n", name, LOCAL_ZONE_FILE);
  printf("[%s:%d]%s", __func__, __LINE__, cmd);
  plat_system(cmd);
  reload_zone();
  return plat_access(LOCAL_ZONE_FILE, F_OK) == 0 ? 0 : -1;
}

time_t read_rtc() {
  struct rtc_time rt;
  if (rtc_read_fields(&rt) != 0) {
    perror("ioctl");
    return 0;
  }
  const time_t t = rtc_fields_time(rt);
  log_msg(LOG_CARD, "[%s:%d] %04d-%02d-%02d %02d:%02d:%02d (%lu)-%ld\n", __func__, __LINE__, rt.tm_year + 1900,
          rt.tm_mon + 1, rt.tm_mday, rt.tm_hour, rt.tm_min, rt.tm_sec, static_cast<unsigned long>(t), timezone);
  return t;
}

int parse_build_time(const char *date, const char *clock, struct tm *out) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char mon[4] = "";
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  if (!date || !clock || sscanf(date, "%3s %d %d", mon, &day, &year) != 3 ||
      sscanf(clock, "%d:%d:%d", &h, &m, &s) != 3)
    return -1;
  memset(out, 0, sizeof *out);
  const char *at = strlen(mon) == 3 ? strstr(kMonths, mon) : nullptr;
  out->tm_mon = at && (at - kMonths) % 3 == 0 ? static_cast<int>(at - kMonths) / 3 : 0;
  out->tm_mday = day;
  out->tm_year = year - 1900;
  out->tm_hour = h;
  out->tm_min = m;
  out->tm_sec = s;
  out->tm_isdst = -1;
  return 0;
}

void check_RTC() {
  struct tm bt;
  if (parse_build_time(__DATE__, __TIME__, &bt) != 0) return;
  struct tm shown = bt;
  const time_t build = mktime(&bt);
  printf("[compile time] %s\n %04d-%02d-%02d %02d:%02d:%02d \n", __DATE__ " " __TIME__, shown.tm_year + 1900,
         shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min, shown.tm_sec);
  struct timeval tv;
  if (plat_gettimeofday(&tv) != 0) {
    printf("gettimeofday Failed..[errno:%d]\n", errno);
    return;
  }
  struct tm lt;
  const time_t now = tv.tv_sec;
  localtime_r(&now, &lt);
  const long offset = lt.tm_gmtoff;
  struct tm back = lt;
  const time_t current = mktime(&back) + offset;
  printf("[Current %ld] %04d-%02d-%02d %02d:%02d:%02d, %ld (%d) \n", static_cast<long>(current), lt.tm_year + 1900,
         lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, offset, lt.tm_isdst);
  if (current >= build) return;
  write_rtc(build, 1);
  log_msg(LOG_CARD, "Current %lu(%d), build %lu\n", static_cast<unsigned long>(current), lt.tm_isdst,
          static_cast<unsigned long>(build));
  plat_usleep(10000);
  plat_gettimeofday(&tv);
  const time_t real = read_rtc();
  if (tv.tv_sec != real) {
    printf("[%s:%d] sys_time:%ld, real_time:%ld\n", __func__, __LINE__, static_cast<long>(tv.tv_sec),
           static_cast<long>(real));
    set_system_clock(real);
    plat_usleep(100);
    plat_gettimeofday(&tv);
    printf("[%s:%d] refreshing sys_time:%ld, real_time:%ld\n", __func__, __LINE__, static_cast<long>(tv.tv_sec),
           static_cast<long>(real));
  }
  plat_usleep(50000);
}

int settime_request(const unsigned char *data, size_t len, time_t *out) {
  if (len < 4) return -1;
  const uint32_t v = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  *out = static_cast<time_t>(static_cast<int32_t>(v));
  return 0;
}

bool settime_valid(time_t t) {
  struct tm lt;
  return localtime_r(&t, &lt) != nullptr && lt.tm_year >= 100;
}

void TimeSet() {
  FILE *f = plat_fopen(CARD_CONFIG, "r");
  if (!f) {
    LOG_AT(LOG_CARD, " Error, opening file %s\n", CARD_CONFIG);
    return;
  }
  char piece[100];
  bool line_start = true;
  while (fgets(piece, sizeof piece, f)) {
    const bool starts = line_start;
    line_start = strchr(piece, '\n') != nullptr;
    if (!starts) continue;  // the rest of a long line
    char *eq = strchr(piece, '=');
    if (!eq) continue;
    *eq = '\0';
    if (strncmp(piece, "TimeZone", 8) != 0) continue;
    *eq = '=';
    // Read the value as the recorder reads it, so that both agree on the zone: an index outside
    // the table is the factory zone, and the log says why.
    char note[sizeof piece + 160];
    if (config_line_adjustment(piece, note, sizeof note)) log_msg(LOG_CARD, "[%s:%d] config.ini: %s\n", __func__, __LINE__, note);
    BBConfig cfg, defaults;
    config_load_defaults(&defaults);
    cfg = defaults;
    config_apply_line(&cfg, &defaults, piece, nullptr);
    set_tz(cfg.time_zone_index);
  }
  fclose(f);

  check_RTC();

  if (plat_access(CARD_SETTIME, F_OK) != 0) return;
  log_msg(LOG_CARD, "RTC_SET_TIME : %s\n", CARD_SETTIME);
  unsigned char buf[4];
  ssize_t got = -1;
  const int fd = plat_open(CARD_SETTIME, O_RDONLY);
  if (fd >= 0) {
    got = read(fd, buf, sizeof buf);
    plat_close(fd);
  }
  time_t req = 0;
  if (got < 0 || settime_request(buf, static_cast<size_t>(got), &req) != 0) {
    log_msg(LOG_CARD, "[RTC_SET_FILE] %s: fewer than 4 bytes, no time to set\n", CARD_SETTIME);
    return;
  }
  char when[32] = "";
  ctime_r(&req, when);
  log_msg(LOG_CARD, "Ctime : %s\n", when);
  log_msg(LOG_CARD, "RTC_SET_TIME :: [%lu]\n", static_cast<unsigned long>(req));
  if (!settime_valid(req)) {
    log_msg(LOG_CARD, "[RTC_SET_FILE][TIME RANGE is 2000/01/01 00:00:00 ~]INVALID TIME:%s\n", when);
    return;
  }
  // A card that refuses the removal (write-protected) would otherwise keep the boot here for
  // ever: give up after ten tries. The request is applied only once it is gone: a file left on
  // the card would set the clock back to the same moment at every boot.
  for (int tries = 0; plat_access(CARD_SETTIME, F_OK) == 0 && tries < 10; tries++) {
    if (plat_remove(CARD_SETTIME) != 0) {
      log_msg(LOG_CARD, "Error : %s():%d remove error\n", __func__, __LINE__);
      plat_sleep(1);
    }
  }
  sync();
  if (plat_access(CARD_SETTIME, F_OK) == 0) {
    // The card refuses changes: its log most likely too.
    log_msg(LOG_CARD, "[RTC_SET_FILE] %s cannot be removed: clock left unchanged\n", CARD_SETTIME);
    if (log_last_error() != 0) log_msg(LOG_NAND, "[RTC_SET_FILE] %s cannot be removed: clock left unchanged\n", CARD_SETTIME);
    return;
  }
  audio_play(PROMPT_RESET_TIME);
  plat_sleep(5);
  write_rtc(req, 1);
  set_system_clock(req);
  sync();
  plat_sleep(3);
}
