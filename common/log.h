// The log facility: every message goes to standard output and is appended to a daily log file,
// on the card ("/mnt/mmc/Roadlens/System/YYYYMMDD.log") or in internal flash
// ("/mnt/nand/System/nandlog_YYYYMMDD.log"). Each line is "[HH:MM:SS]" + the message + "\r\n",
// in local time. Logging never fails its caller: a log file that cannot be opened loses the line
// (it was still printed).
//
// Message convention: "[function:number]CODE\n", where codes beginning with EOUT report failures
// and codes beginning with OUT report milestones.
#pragma once

#include <pthread.h>
#include <stdarg.h>

#include <string>

enum LogDest {
  LOG_CARD,  // the card log
  LOG_NAND,  // the internal-flash log
  LOG_AUTO,  // the card log, unless the card has failed (stop reason 3 or 6)
};

// Serialises every log file append of every thread.
extern pthread_mutex_t log_write_flag_mutex;

void log_msg(LogDest dest, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vmsg(LogDest dest, const char *fmt, va_list ap);

// The error of this thread's last log-file append: 0 when the line reached its file, else the
// errno of the failed open, write or close (the card's own error when the card log failed).
int log_last_error();

// Device path of the log file for a destination and a local date.
void log_file_name(LogDest dest, int year, int month, int day, char *out, unsigned len);

// Device path of today's log file (local date of the board's clock) for a destination.
std::string log_file_today(LogDest dest);

// "[function:line]" prefixes for the message convention.
#define LOG_AT(dest, fmt, ...) log_msg((dest), "[%s:%d]" fmt, __func__, __LINE__, ##__VA_ARGS__)
