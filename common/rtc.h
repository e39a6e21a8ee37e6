// The board's battery-backed real-time clock, through the Linux RTC device. The clock keeps UTC.
#pragma once

#include <time.h>

// A descriptor of "/dev/rtc", or of "/dev/rtc0" when the first cannot be opened; -1 when neither
// opens. `flags` are the open flags (read-only to read, write-only to set).
int xopen_rtc(int flags);

struct rtc_time;
// Reads the clock's fields: 0; -1 when no clock node opens, -2 when the reading fails (errno tells
// why in both cases).
int rtc_read_fields(struct rtc_time *rt);
// The fields of a clock reading, taken as UTC, in seconds since 1970; 0 for fields that do not
// make a time.
time_t rtc_fields_time(const struct rtc_time &rt);

// The clock time in seconds since 1970 (the clock's fields taken as UTC), or 0 when the clock
// cannot be opened or read.
time_t read_rtc();

// Sets the clock to `t`, broken down as UTC when `utc` is non-zero and as local time when it is 0.
// A clock that cannot be opened is left alone; the result of the request is not reported.
void write_rtc(time_t t, int utc);
