// Verbs for the board's sensors: the acceleration sensor on the I2C bus and the GPS module on the
// serial line (see platform/board_sensors.h).
//
//   accel still|drive|fail|route  the car stands still, drives (small movements), the sensor
//                                 stops delivering new data, or the car follows the GPS route:
//                                 it drives while the route is above walking pace (a new board)
//   accel impact X Y Z            one jump of X, Y, Z counts (seen by the next 10 samples)
//   accel chip bma150|bma250|none the chip the board carries
//   accel state                   the sensor's chip and profile
//   gps route FILE|nofix|off      play a route (GPX track, or CSV time,lat,lon,km/h) as NMEA
//                                 sentences once a board second; sentences without a fix; silence
//   gps state                     the module's setting and where it is now
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/board.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"
#include "verbs.h"

namespace boardctl {
namespace {

int accel_state() {
  board::AccelProfile p;
  if (board::accel_read(&p) != 0) return fail("accel: cannot read the board's sensor profile");
  printf("chip=%s\n", board::accel_chip_name(p.chip));
  if (p.chip != board::AccelChip::None) printf("address=0x%02x\n", board::accel_bus_address(p.chip));
  printf("mode=%s\n", board::accel_mode_name(p.mode));
  if (p.mode == board::AccelMode::Route)
    printf("moving=%s\n", board::route_moving(board::now_us() / 1000) ? "yes" : "no");
  printf("impact=%d %d %d (%d reads left)\n", p.impact[0], p.impact[1], p.impact[2], p.impact_reads);
  return 0;
}

int accel_verb(const Args &a) {
  if (a.empty()) return usage_error("accel");
  const std::string &w = a[0];
  if (a.size() == 1 && (w == "still" || w == "drive" || w == "fail" || w == "route")) {
    board::AccelMode m = w == "drive"   ? board::AccelMode::Drive
                         : w == "fail"  ? board::AccelMode::Fail
                         : w == "route" ? board::AccelMode::Route
                                        : board::AccelMode::Still;
    if (board::accel_set_mode(m) != 0) return fail("accel: cannot write the board's sensor profile");
    printf("accel: %s\n", w.c_str());
    return 0;
  }
  if (w == "impact" && a.size() == 4) {
    long v[3];
    for (int i = 0; i < 3; i++)
      if (!parse_long(a[i + 1], &v[i]) || v[i] < -1023 || v[i] > 1023) return usage_error("accel");
    if (board::accel_impact((int)v[0], (int)v[1], (int)v[2]) != 0)
      return fail("accel: cannot write the board's sensor profile");
    printf("accel: impact %ld %ld %ld\n", v[0], v[1], v[2]);
    return 0;
  }
  if (w == "chip" && a.size() == 2) {
    board::AccelProfile p;
    if (board::accel_read(&p) != 0) return fail("accel: cannot read the board's sensor profile");
    if (a[1] == "bma150") p.chip = board::AccelChip::Bma150;
    else if (a[1] == "bma250") p.chip = board::AccelChip::Bma250;
    else if (a[1] == "none") p.chip = board::AccelChip::None;
    else return usage_error("accel");
    if (board::accel_write(p) != 0) return fail("accel: cannot write the sensor's registers");
    printf("accel: chip %s\n", a[1].c_str());
    return 0;
  }
  if (w == "state" && a.size() == 1) return accel_state();
  return usage_error("accel");
}

int gps_state() {
  board::GpsMode mode;
  std::vector<board::GpsPoint> route;
  int64_t start;
  if (board::gps_read(&mode, &route, &start) != 0) return fail("gps: cannot read the board's GPS setting");
  printf("mode=%s\n", mode == board::GpsMode::Route ? "route" : mode == board::GpsMode::NoFix ? "nofix" : "off");
  board::GpsPoint p;
  if (mode == board::GpsMode::Route && board::gps_position(route, start, board::now_us() / 1000, &p)) {
    printf("points=%zu\n", route.size());
    printf("time_ms=%lld\nlat=%.6f\nlon=%.6f\nkmh=%.1f\n", (long long)p.t_ms, p.lat, p.lon, p.kmh);
  }
  return 0;
}

int gps_verb(const Args &a) {
  if (a.empty()) return usage_error("gps");
  const std::string &w = a[0];
  if (a.size() == 1 && (w == "off" || w == "nofix")) {
    if (board::gps_set(w == "off" ? board::GpsMode::Off : board::GpsMode::NoFix, {}) != 0)
      return fail("gps: cannot write the board's GPS setting");
    printf("gps: %s\n", w.c_str());
    return 0;
  }
  if (w == "route" && a.size() == 2) {
    std::ifstream in(a[1]);
    if (!in) return fail("gps: cannot read %s: %s", a[1].c_str(), strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<board::GpsPoint> route;
    std::string err;
    if (!board::gps_parse_route(ss.str(), &route, &err)) return fail("gps: %s: %s", a[1].c_str(), err.c_str());
    if (board::gps_set(board::GpsMode::Route, route) != 0) return fail("gps: cannot write the board's GPS setting");
    printf("gps: route of %zu points\n", route.size());
    return 0;
  }
  if (w == "state" && a.size() == 1) return gps_state();
  return usage_error("gps");
}

// Every new board carries a BMA250 that follows the GPS route (still while there is none), and no
// GPS signal; its serial line node
// "/dev/tts/0" is there (the platform answers its open with the module's pseudo-terminal).
int sensors_create(const CreateContext &ctx) {
  std::string tts = ctx.root + "/dev/tts";
  if (mkdir(tts.c_str(), 0755) != 0 && errno != EEXIST) return 1;
  FILE *f = fopen((tts + "/0").c_str(), "w");
  if (!f) return 1;
  fclose(f);
  board::AccelProfile p;
  p.mode = board::AccelMode::Route;
  if (board::accel_write(p) != 0) return 1;
  return board::gps_set(board::GpsMode::Off, {});
}

const VerbRegistrar reg_accel{{"accel", "accel still|drive|fail|route|impact X Y Z|chip bma150|bma250|none|state",
                               "the acceleration sensor: the car's movement (route: drives while the GPS route "
                               "is above walking pace, the default), a jolt, the chip fitted", accel_verb}};
const VerbRegistrar reg_gps{{"gps", "gps route FILE|nofix|off|state",
                             "the GPS module: play a GPX or CSV route as NMEA at 1 Hz, no fix, silent", gps_verb}};
const CreateHookRegistrar hook_sensors{{"sensors", 50, sensors_create}};

}  // namespace
}  // namespace boardctl
