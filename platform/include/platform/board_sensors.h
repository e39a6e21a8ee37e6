// The simulated sensors of a board (host build only; firmware code never includes this header):
// the acceleration sensor on I2C bus 0 and the GPS module on the serial line "/dev/tts/0".
//
// Acceleration sensor: a register file ("<root>/.board/i2c/0-AA") for the chip the board carries
// (BMA150 at bus address 0x70, BMA250 at 0x30, or none), with its chip id, range and bandwidth
// registers. The sensor keeps the axis registers current: before every SMBus request to it the
// registers 2..7 are written from the board's motion profile ("<root>/.board/accel").
//
// GPS module: opening "/dev/tts/0" gives the firmware the slave side of a pseudo-terminal whose
// master side the simulated module writes once per board second: $GPRMC and $GPGGA sentences with
// CR LF and correct checksums, from the board's GPS setting ("<root>/.board/gps"): off (silent),
// nofix (sentences without a fix) or a route (a track played from the moment it was given).
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace board {

// ---- acceleration sensor ----
enum class AccelChip { None, Bma150, Bma250 };
// Route: the car follows the GPS module's route, driving while the route's speed is above walking
// pace (kRouteDriveKmh) and standing still otherwise (no route, a stop, the route's end). A new
// board's sensor follows the route; still, drive and fail are set explicitly.
enum class AccelMode { Still, Drive, Fail, Route };

struct AccelProfile {
  AccelChip chip = AccelChip::Bma250;
  AccelMode mode = AccelMode::Still;
  int impact[3] = {0, 0, 0};  // counts added to x, y, z while impact_reads > 0
  int impact_reads = 0;       // axis reads that still see the impact
};

// Reads rest at these counts (the car level, gravity on z).
constexpr int kAccelRest[3] = {0, 0, 128};
// Counts of the movements of "drive": above both movement thresholds (15, 20), below the parking
// impact thresholds.
constexpr int kAccelDriveStep = 28;
// Axis reads that see one impact (the jolt alone: the driving movement pauses while they last).
constexpr int kAccelImpactReads = 10;
// Speed above which a route counts as driving, km/h (walking pace).
constexpr double kRouteDriveKmh = 6;

int accel_read(AccelProfile *p);
// Writes the whole profile; the chip's register file is made (chip id, cleared registers) when
// the chip changes, and the other chip's file removed.
int accel_write(const AccelProfile &p);
// Sets the mode (keeps chip); clears a pending impact.
int accel_set_mode(AccelMode mode);
// One jump of (x, y, z) counts seen by the next kAccelImpactReads axis reads.
int accel_impact(int x, int y, int z);
// The axis values the sensor shows at board time now_ms (and counts one axis read when `read`).
void accel_values(AccelProfile *p, uint64_t now_ms, int out[3], bool *new_data);
// True while the GPS route plays above walking pace at board time now_ms (what "route" drives on).
bool route_moving(int64_t now_ms);
// Register file name and bus address (8-bit form) of a chip.
std::string accel_register_file(AccelChip chip);
uint8_t accel_bus_address(AccelChip chip);
const char *accel_chip_name(AccelChip chip);
const char *accel_mode_name(AccelMode mode);

// Called by the I2C host half before each SMBus request to (bus, slave7) with the register file
// open as `regfd`: refreshes the axis registers when that slave is the board's sensor.
void accel_refresh(int bus, int slave7, int regfd);

// ---- GPS module ----
enum class GpsMode { Off, NoFix, Route };

struct GpsPoint {
  int64_t t_ms;  // UTC, ms since 1970
  double lat, lon;  // degrees, north and east positive
  double kmh;
  double course;  // degrees from north (filled by gps_position)
};

// Parses a route: a GPX track (<trkpt lat lon> with <time>, optional <speed> in m/s) or CSV lines
// "time,lat,lon,kmh" (time as seconds since 1970 or "YYYY-MM-DDTHH:MM:SS[Z]"; a header line is
// skipped). Points must be in time order. false with a message in *err.
bool gps_parse_route(const std::string &text, std::vector<GpsPoint> *out, std::string *err);
// Sets the module: off, nofix, or the route (played from the board's current time). Also keeps the
// spans of board time in which the route is above walking pace ("<root>/.board/gps_moving").
int gps_set(GpsMode mode, const std::vector<GpsPoint> &route);
int gps_read(GpsMode *mode, std::vector<GpsPoint> *route, int64_t *start_ms);
// Where the module is on the route at board time now_ms (held at the last point, speed 0, after
// the end; the time keeps running). false without a route.
bool gps_position(const std::vector<GpsPoint> &route, int64_t start_ms, int64_t now_ms, GpsPoint *out);
// The spans [from, to) of board time (ms) in which a route played from start_ms is above
// walking pace, in order and apart (to is INT64_MAX for a one-point route that never ends).
std::vector<std::pair<int64_t, int64_t>> route_moving_spans(const std::vector<GpsPoint> &route, int64_t start_ms);
// The two sentences of one second (CR LF ended), for a fix or without one.
std::string gps_sentences(const GpsPoint &p, bool fix);
// The same into `out` (`cap` bytes, NUL-terminated when it fits), without the heap: the length
// of the sentences (cap or more when they do not fit).
size_t gps_sentences(const GpsPoint &p, bool fix, char *out, size_t cap);
// XOR checksum of the text between '$' and '*'.
unsigned nmea_checksum(const char *body, size_t len);

// The serial line's host half (plat_open of "/dev/tts/0" and plat_close of its descriptor).
int gps_tty_open(int flags);
void gps_tty_closed(int fd);

}  // namespace board
