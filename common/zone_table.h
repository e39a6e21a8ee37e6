// The camera's time zone table: the configuration key "TimeZone" holds an index into it, and the
// boot supervisor installs the zone of that index as the device's local time zone.
#pragma once

constexpr int ZONE_COUNT = 399;
// IANA names ("Asia/Seoul" is index 256), in ascending byte order.
extern const char *const zone[ZONE_COUNT];

// The name of zone `index`, or nullptr outside 0..398.
const char *zone_name(int index);
