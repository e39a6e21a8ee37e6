// Housekeeping tick and clock check (see card_access.h).
#include "card_access.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "globals.h"
#include "log.h"
#include "platform/plat.h"
#include "rec_file_list.h"

HOUSEKEEPING_CFG housekeeping_cfg = {nullptr, nullptr, 0, 0};
uint64_t modannounce_t = 0, logcheck_t = 0;

namespace {

constexpr uint64_t kReminderMs = 600000;   // ten minutes
constexpr uint64_t kPruneMs = 43200000;    // twelve hours

// The three tables are indexed directly by the variant argument of prune_logs, which must
// therefore be 0, 1 or 2.
const char *const kScanFail[3] = {"EOUT2-0", "EOUT2-0-1", "EOUT2-0-2"};
const char *const kDelFail[3] = {"EOUT2-1", "EOUT2-1-1", "EOUT2-1-2"};
const char *const kDelFail2[3] = {"EOUT2-2", "EOUT2-2-1", "EOUT2-2-2"};

}  // namespace

// The first dot decides, not the last: "20121101.log" passes, while "20121101.log.old" and
// "a.b.log" are both rejected.
int file_select(const struct dirent *entry) {
  const char *n = entry->d_name;
  if (!strcmp(n, ".") || !strcmp(n, "..")) return 0;
  const char *dot = strchr(n, '.');
  return dot && !strcmp(dot, ".log");
}

// The scan is sorted by name, so deleting from the front removes the oldest logs only as long as
// the names carry their date in year-month-day order.
int prune_logs(const char *folder, int keep, int variant) {
  struct dirent **names = nullptr;
  int n = plat_scandir(folder, &names, file_select, alphasort);
  if (n < 0) {
    log_msg(LOG_AUTO, "[%s:%d]%s\n", __func__, __LINE__, kScanFail[variant]);
    return -1;
  }
  int rc = 0;
  for (int i = 0; i < n; i++) {
    // n - i is the number of logs left before this one is handled. With 12 logs and keep 10, i = 0
    // and 1 are deleted (12 and 11 left) and i = 2 stays. Once rc is set the loop goes on only to
    // free the remaining names.
    if (rc == 0 && n - i > keep) {
      char path[300];
      snprintf(path, sizeof path, "%s%s", folder, names[i]->d_name);
      log_msg(LOG_AUTO, "remove log file - %s\n", path);
      if (plat_remove(path) != 0) {
        // Saved at once, because the logging call below may change errno before it is tested.
        int e = errno;
        log_msg(LOG_NAND, "[%s:%d][%s]%s\n", __func__, __LINE__, path, kDelFail[variant]);
        if (e == EROFS) {
          log_msg(LOG_NAND, "[%s:%d]EOUT0-1\n", __func__, __LINE__);
          closeapp_flag = CLOSE_CHECKSD;
          rc = -2;
        } else if (e == ENOSPC) {
          log_msg(LOG_NAND, "[%s:%d]EOUT0-3\n", __func__, __LINE__);
          closeapp_flag = CLOSE_NOSPACE;
          rc = -2;
        } else {
          struct stat st;
          // A file that has already vanished, or that goes at this second attempt, counts as
          // deleted: rc stays 0 and the pruning continues. Only a second failure ends it.
          if (plat_stat(path, &st) == 0 && plat_remove(path) != 0) {
            if (errno == ENOSPC) {
              log_msg(LOG_NAND, "[%s:%d]EOUT0-3-1\n", __func__, __LINE__);
              closeapp_flag = CLOSE_NOSPACE;
            } else {
              log_msg(LOG_NAND, "[%s:%d][%s]%s\n", __func__, __LINE__, path, kDelFail2[variant]);
            }
            rc = -2;
          }
        }
      }
    }
    free(names[i]);
  }
  free(names);
  return rc;
}

// While power_status_flag is 1 the tick does nothing at all, and its timers stay as they are.
int remove_logfile() {
  if (power_status_flag.load(std::memory_order_relaxed) == 1) return 0;
  const uint64_t now = plat_now_ms();
  const bool parking = housekeeping_cfg.parking_mode && housekeeping_cfg.parking_mode() == 1;
  if (parking) {
    // The first tick in parking mode only starts the timer, so the first reminder comes more than
    // ten minutes after that.
    if (modannounce_t == 0) {
      modannounce_t = now;
    } else if (now - modannounce_t > kReminderMs) {
      // The timer restarts even when the settings keep the reminder silent, so switching them on
      // later waits for the end of the running period.
      modannounce_t = now;
      if (housekeeping_cfg.alert_record_periodic == 1 && housekeeping_cfg.no_auto_parking == 1 &&
          housekeeping_cfg.parking_prompt)
        housekeeping_cfg.parking_prompt();
    }
  } else {
    modannounce_t = 0;
  }
  // Zero means no pruning yet, so the first tick prunes at once. The subtraction is unsigned: if
  // the clock was set back, it wraps to a huge value and the pruning also runs.
  if (logcheck_t != 0 && now - logcheck_t < kPruneMs) return 0;
  // Set before the pruning, so a run that fails is not repeated on the next pass but twelve hours
  // later.
  logcheck_t = now;
  const uint64_t t0 = plat_monotonic_ms();
  int rc = prune_logs("/mnt/mmc/Roadlens/System/", 10, 0);
  // A folder is pruned only if the one before it returned 0, so the first failure skips the rest
  // and its code is returned.
  if (rc == 0) rc = prune_logs("/mnt/mmc/Roadlens/System/nandlog/", 10, 1);
  if (rc == 0) rc = prune_logs("/mnt/nand/System/", 5, 2);
  if (rc != 0) return rc;
  log_msg(LOG_AUTO, "[%s:%d][%llu ms]OUT2-0\n", __func__, __LINE__,
          static_cast<unsigned long long>(plat_monotonic_ms() - t0));
  return 0;
}

int check_RTC(int normal_minutes, int event_minutes) {
  struct timeval tv;
  if (plat_gettimeofday(&tv) != 0) {
    printf("gettimeofday Error %d\n", errno);
    return 0;
  }
  struct tm now;
  time_t cur = tv.tv_sec;
  localtime_r(&cur, &now);
  printf("[Current %ld] %04d-%02d-%02d %02d:%02d:%02d \n", static_cast<long>(cur), now.tm_year + 1900,
         now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  char newest[REC_LIST_NAME];
  reclist_newest(newest, sizeof newest);
  // The date and time part, as in "20121204_101500", takes 15 characters; an empty or shorter name
  // gives nothing to compare with, and the clock is left alone.
  if (strlen(newest) < 15) return 0;
  struct tm ft{};
  if (sscanf(newest, "%4d%2d%2d_%2d%2d%2d", &ft.tm_year, &ft.tm_mon, &ft.tm_mday, &ft.tm_hour, &ft.tm_min,
             &ft.tm_sec) != 6)
    return 0;
  ft.tm_year -= 1900;
  ft.tm_mon -= 1;
  // Lets mktime work out whether daylight saving applies, as the name holds local time without
  // saying so.
  ft.tm_isdst = -1;
  time_t last = mktime(&ft);
  printf("[Lastfiletime %ld] %04d-%02d-%02d %02d:%02d:%02d %s\n", static_cast<long>(last), ft.tm_year + 1900,
         ft.tm_mon + 1, ft.tm_mday, ft.tm_hour, ft.tm_min, ft.tm_sec, newest);
  // The clock is only moved forward; one already at or past the newest recording's start is kept.
  if (cur >= last) return 0;
  printf("[%s:%d]lastfile:%s\n", __func__, __LINE__, newest);
  int gap;
  // The name gives the start of the recording, so the configured length is added to get past its
  // end: "20121204_101500_E.mp4" with event_minutes 2 gives 10:17:00.
  if (strstr(newest, "_N")) {
    gap = normal_minutes * 60;
    log_msg(LOG_NAND, "[%s:%d] lastfile is N...[gaptime %d]\n", __func__, __LINE__, normal_minutes);
  } else if (strstr(newest, "_P") || strstr(newest, "_E")) {
    gap = event_minutes * 60;
    log_msg(LOG_NAND, "[%s:%d] lastfile is P/E...[gaptime %d]\n", __func__, __LINE__, event_minutes);
  } else {
    gap = 60;
    log_msg(LOG_NAND, "[%s:%d] lastfile is unknown...[gaptime 1]\n", __func__, __LINE__);
  }
  time_t fixed = last + gap;
  log_msg(LOG_CARD, "Currenttime[%lu](%d) <<< Lastfiletime[%lu]\n", static_cast<unsigned long>(cur),
          static_cast<int>(now.tm_gmtoff), static_cast<unsigned long>(fixed));
  if (fixed != cur) {
    struct timeval set = {fixed, 0};
    plat_settimeofday(&set);
    plat_usleep(100);
    plat_sleep_ms(1);
  }
  return 0;
}
