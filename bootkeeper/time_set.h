// The clock and time zone at boot: the zone chosen by the card's configuration, the clock's floor
// at the moment the firmware was built, and the card's one-shot clock request settime.bin.
#pragma once

#include <stddef.h>
#include <time.h>

constexpr char LOCAL_ZONE_FILE[] = "/tmp/localtime";

// Installs zone `index` (0..398) as the local time zone by copying its zone file to
// /tmp/localtime, unless that file exists already. 0 when a zone file was written, else -1.
int set_tz(int index);

// The RTC's time, its fields taken as UTC; 0 when the clock cannot be opened or read.
time_t read_rtc();

// The broken-down local time of a compiler date and time stamp ("Dec  5 2026", "20:12:28"): an
// unknown month name gives January. 0, or -1 when the stamps cannot be read.
int parse_build_time(const char *date, const char *clock, struct tm *out);

// Moves the clock (RTC and system clock) to the build time when it is earlier.
void check_RTC();

// The requested time of a settime.bin content: its first 4 bytes, a signed count of seconds,
// least significant byte first. 0, or -1 when fewer than 4 bytes are given.
int settime_request(const unsigned char *data, size_t len, time_t *out);
// True when a requested time lies at or after 2000-01-01 in local time.
bool settime_valid(time_t t);

// The whole boot sequence: zone from the card's config.ini, clock floor, settime.bin.
void TimeSet();
