// The log facility (see log.h).
#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include "globals.h"
#include "platform/plat.h"

// Turns each message into a time-prefixed line, prints it, then appends it to the day's file under
// one mutex, so that lines of different threads do not mix there. The file is opened and closed
// for each message. The outcome of the append stays in a per-thread value, and errno is put back
// to what it was before the append.
pthread_mutex_t log_write_flag_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
thread_local int t_log_errno = 0;
}

int log_last_error() { return t_log_errno; }

void log_file_name(LogDest dest, int year, int month, int day, char *out, unsigned len) {
  if (dest == LOG_AUTO) dest = card_untrusted() ? LOG_NAND : LOG_CARD;
  if (dest == LOG_CARD)
    snprintf(out, len, "%s/System/%d%.2d%.2d.log", "/mnt/mmc/Roadlens", year, month, day);
  else
    snprintf(out, len, "%s/nandlog_%d%.2d%.2d.log", "/mnt/nand/System", year, month, day);
}

std::string log_file_today(LogDest dest) {
  time_t t = plat_time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char path[128];
  // localtime_r counts years from 1900 and months from 0: 112 and 11 become 2012 and 12.
  log_file_name(dest, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, path, sizeof path);
  return path;
}

void log_vmsg(LogDest dest, const char *fmt, va_list ap) {
  time_t t = plat_time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char prefix[32];
  snprintf(prefix, sizeof prefix, "[%.2d:%.2d:%.2d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
  char text[1024];
  // Text beyond 1023 bytes is cut, on the console and in the file alike.
  vsnprintf(text, sizeof text, fmt, ap);
  fputs(prefix, stdout);
  fputs(text, stdout);
  fflush(stdout);

  char path[128];
  log_file_name(dest, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, path, sizeof path);
  const int saved = errno;
  pthread_mutex_lock(&log_write_flag_mutex);
  if (FILE *f = plat_fopen(path, "a+")) {
    fputs(prefix, f);
    fputs(text, f);
    fputs("\r\n", f);
    // Buffered text may reach the file only at fclose, so its result counts; EIO replaces a zero
    // errno, because 0 means success.
    t_log_errno = fclose(f) == 0 ? 0 : (errno ? errno : EIO);
  } else {
    t_log_errno = errno ? errno : EIO;
  }
  pthread_mutex_unlock(&log_write_flag_mutex);
  errno = saved;
}

void log_msg(LogDest dest, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmsg(dest, fmt, ap);
  va_end(ap);
}
