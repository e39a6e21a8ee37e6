// The board's sensor files as the simulated devices read them, and the GPS module's sentences.
#include <gtest/gtest.h>
#include <limits.h>

#include <set>
#include <utility>
#include <vector>

#include "platform/board.h"
#include "platform/board_sensors.h"
#include "test_board.h"

using board::AccelChip;
using board::AccelMode;

// Profile texts, as boardctl writes them and as a hand or a broken write may leave them: words
// and numbers between any blanks; a number that is missing, malformed or out of range ends the
// reading there (what was read stays).
TEST(AccelProfile, TextsReadAsTheSensorSeesThem) {
  TestBoard b;
  const struct {
    const char *text;
    AccelChip chip;
    AccelMode mode;
    int impact[3];
    int reads;
  } cases[] = {
      {"", AccelChip::Bma250, AccelMode::Still, {0, 0, 0}, 0},
      {"chip bma150\nmode drive\nimpact 1 -2 3 4\n", AccelChip::Bma150, AccelMode::Drive, {1, -2, 3}, 4},
      {"chip none\nmode fail\n", AccelChip::None, AccelMode::Fail, {0, 0, 0}, 0},
      {"mode route\n", AccelChip::Bma250, AccelMode::Route, {0, 0, 0}, 0},
      {"chip something\nmode other\n", AccelChip::Bma250, AccelMode::Still, {0, 0, 0}, 0},
      {" \t chip\tbma150   mode\n\ndrive", AccelChip::Bma150, AccelMode::Drive, {0, 0, 0}, 0},
      {"impact +3 -0 4 2 chip none", AccelChip::None, AccelMode::Still, {3, 0, 4}, 2},
      // Malformed numbers: the reading stops at the bad one (which reads as 0).
      {"impact 5 x 7 8\nmode drive", AccelChip::Bma250, AccelMode::Still, {5, 0, 0}, 0},
      {"mode drive impact 12abc 1 1 1 chip none", AccelChip::Bma250, AccelMode::Drive, {12, 0, 0}, 0},
      {"impact 1 2 3", AccelChip::Bma250, AccelMode::Still, {1, 2, 3}, 0},
      // A number stops at the first character that cannot continue it; the rest is the next word.
      {"impact 5-3 1 2 mode fail", AccelChip::Bma250, AccelMode::Fail, {5, -3, 1}, 2},
      // Out of range: the nearest limit, and nothing after it.
      {"impact 99999999999 1 1 1 mode drive", AccelChip::Bma250, AccelMode::Still, {INT_MAX, 0, 0}, 0},
      {"impact 1 -2147483649 1 1", AccelChip::Bma250, AccelMode::Still, {1, INT_MIN, 0}, 0},
      {"impact 2147483647 -2147483648 0 10", AccelChip::Bma250, AccelMode::Still, {INT_MAX, INT_MIN, 0}, 10},
  };
  for (const auto &c : cases) {
    b.write_file("/.board/accel", c.text);
    board::AccelProfile p;
    p.chip = AccelChip::Bma150;  // overwritten by every read
    ASSERT_EQ(board::accel_read(&p), 0) << c.text;
    EXPECT_EQ(p.chip, c.chip) << c.text;
    EXPECT_EQ(p.mode, c.mode) << c.text;
    EXPECT_EQ(p.impact[0], c.impact[0]) << c.text;
    EXPECT_EQ(p.impact[1], c.impact[1]) << c.text;
    EXPECT_EQ(p.impact[2], c.impact[2]) << c.text;
    EXPECT_EQ(p.impact_reads, c.reads) << c.text;
  }
}

// What boardctl writes, the sensor and the GPS module read back unchanged.
TEST(SensorFiles, WrittenProfilesAndRoutesReadBack) {
  TestBoard b;
  board::AccelProfile p;
  p.chip = AccelChip::Bma150;
  p.mode = AccelMode::Drive;
  p.impact[0] = -300, p.impact[1] = 0, p.impact[2] = 1023;
  p.impact_reads = 7;
  ASSERT_EQ(board::accel_write(p), 0);
  board::AccelProfile q;
  ASSERT_EQ(board::accel_read(&q), 0);
  EXPECT_EQ(q.chip, p.chip);
  EXPECT_EQ(q.mode, p.mode);
  EXPECT_EQ(q.impact[0], -300);
  EXPECT_EQ(q.impact[2], 1023);
  EXPECT_EQ(q.impact_reads, 7);

  std::vector<board::GpsPoint> route = {{1000, 37.5665, 126.978, 36.0, 0}, {61000, -33.8688197, -151.2092955, 0.5, 0}};
  ASSERT_EQ(board::gps_set(board::GpsMode::Route, route), 0);
  board::GpsMode mode = board::GpsMode::Off;
  std::vector<board::GpsPoint> back;
  int64_t start = -1;
  ASSERT_EQ(board::gps_read(&mode, &back, &start), 0);
  EXPECT_EQ(mode, board::GpsMode::Route);
  EXPECT_GT(start, 0);
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(back[i].t_ms, route[i].t_ms);
    EXPECT_NEAR(back[i].lat, route[i].lat, 1e-7);
    EXPECT_NEAR(back[i].lon, route[i].lon, 1e-7);
    EXPECT_NEAR(back[i].kmh, route[i].kmh, 1e-3);
  }
  ASSERT_EQ(board::gps_set(board::GpsMode::NoFix, {}), 0);
  ASSERT_EQ(board::gps_read(&mode, &back, &start), 0);
  EXPECT_EQ(mode, board::GpsMode::NoFix);
  EXPECT_TRUE(back.empty());
}

// The module's two sentences of a second, with and without a fix; a buffer too small is told.
// The car follows its route: the spans of board time above walking pace (6 km/h), with the
// speed changing linearly between points as the module plays it, and nothing after the end.
TEST(RouteDriving, SpansAboveWalkingPace) {
  using Spans = std::vector<std::pair<int64_t, int64_t>>;
  auto pt = [](int64_t t, double kmh) { return board::GpsPoint{t, 37.5, 127.0, kmh, 0}; };
  const int64_t s = 5000000;  // board ms at which the route was given
  const struct {
    const char *what;
    std::vector<board::GpsPoint> route;
    Spans want;
  } cases[] = {
      {"36 km/h throughout, then parked at the end", {pt(1000, 36), pt(61000, 36)}, {{s, s + 60000}}},
      {"a stop in the middle", {pt(0, 36), pt(10000, 36), pt(10001, 0), pt(20000, 0), pt(20001, 36), pt(30000, 36)},
       {{s, s + 10001}, {s + 20000, s + 30000}}},  // crossings within the ms: whole ms kept
      // 0 -> 12 km/h over 10 s crosses 6 km/h at 5 s; 12 -> 0 over 10 s leaves it at 15 s.
      {"speeding up and slowing down", {pt(0, 0), pt(10000, 12), pt(20000, 0)}, {{s + 5000, s + 15000}}},
      {"walking pace is no drive", {pt(0, 6), pt(60000, 5)}, {}},
      {"one point held for ever", {pt(0, 50)}, {{s, INT64_MAX}}},
      {"one point standing", {pt(0, 0)}, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(board::route_moving_spans(c.route, s), c.want) << c.what;
}

// A board whose sensor follows the route drives (x moves by the drive step) while the route is
// above walking pace and rests once it ends; an impact reads back exactly, without the movement.
TEST(RouteDriving, SensorFollowsTheRoute) {
  TestBoard b;
  board::AccelProfile p;
  p.mode = AccelMode::Route;
  ASSERT_EQ(board::accel_write(p), 0);
  const int64_t now = board::now_us() / 1000;
  ASSERT_FALSE(board::route_moving(now)) << "no route: standing";
  std::vector<board::GpsPoint> route = {{0, 37.5, 127.0, 36, 0}, {600000, 37.6, 127.1, 36, 0}};
  ASSERT_EQ(board::gps_set(board::GpsMode::Route, route), 0);
  EXPECT_TRUE(board::route_moving(now + 1000));
  EXPECT_TRUE(board::route_moving(now + 599000));
  EXPECT_FALSE(board::route_moving(now + 601000 + 1000)) << "parked at the route's end";
  int v[3];
  bool fresh;
  std::set<int> xs;
  for (uint64_t t = 0; t < 1000; t += 50) {
    board::accel_values(&p, static_cast<uint64_t>(now + 10000) + t, v, &fresh);
    xs.insert(v[0]);
  }
  EXPECT_EQ(xs, (std::set<int>{0, board::kAccelDriveStep})) << "driving moves x";
  xs.clear();
  for (uint64_t t = 0; t < 1000; t += 50) {
    board::accel_values(&p, static_cast<uint64_t>(now + 700000) + t, v, &fresh);
    xs.insert(v[0]);
  }
  EXPECT_EQ(xs, std::set<int>{0}) << "parked after the route";
  p.impact[0] = 300;
  p.impact_reads = board::kAccelImpactReads;
  for (int i = 0; i < board::kAccelImpactReads; i++) {
    board::accel_values(&p, static_cast<uint64_t>(now + 10100 + 200 * i), v, &fresh);  // odd slots: moving
    EXPECT_EQ(v[0], 300) << "impact read " << i;
  }
  ASSERT_EQ(board::gps_set(board::GpsMode::Off, {}), 0);
  EXPECT_FALSE(board::route_moving(now + 1000)) << "the GPS off: no route to follow";
}

TEST(GpsSentences, FixAndNoFix) {
  board::GpsPoint p{};
  p.t_ms = 1354615500250;  // 2012-12-04 10:05:00.250 UTC
  p.lat = 37.5665;
  p.lon = -126.978;
  p.kmh = 18.52;
  p.course = 90;
  EXPECT_EQ(board::gps_sentences(p, true),
            "$GPRMC,100500.250,A,3733.9900,N,12658.6800,W,10.0,90.0,041212,,,A*71\r\n"
            "$GPGGA,100500.250,3733.9900,N,12658.6800,W,1,08,0.9,50.0,M,0.0,M,,*4B\r\n");
  EXPECT_EQ(board::gps_sentences(p, false),
            "$GPRMC,100500.250,V,,,,,,,041212,,,N*4A\r\n"
            "$GPGGA,100500.250,,,,,0,00,99.99,,,,,,*55\r\n");
  char small[40];
  size_t need = board::gps_sentences(p, true, small, sizeof small);
  EXPECT_EQ(need, board::gps_sentences(p, true).size());
  EXPECT_GE(need, sizeof small);
}

// Routes as people bring them: GPX tracks and routes (times in UTC or with the offset of their
// zone), CSV; nonsense is refused naming its line.
TEST(GpsRoutes, ParsedOrRefusedWithTheLine) {
  const std::string head = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\">\n";
  struct Case {
    const char *what;
    std::string text;
    size_t points;        // 0: refused
    int64_t first_ms;     // of the first point, when taken
    const char *says;     // part of the refusal
  } cases[] = {
      {"track in UTC", head + "<trk><trkseg>\n<trkpt lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T10:00:00Z</time></trkpt>\n"
                              "<trkpt lat=\"37.501\" lon=\"127.0\"><time>2024-05-01T10:00:10Z</time></trkpt>\n</trkseg></trk></gpx>\n",
       2, 1714557600000, ""},
      {"track with zone offsets", head + "<trk><trkseg>\n<trkpt lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T19:00:00+09:00</time></trkpt>\n"
                                         "<trkpt lat=\"37.501\" lon=\"127.0\"><time>2024-05-01T05:30:10-0430</time></trkpt>\n</trkseg></trk></gpx>\n",
       2, 1714557600000, ""},
      {"route points", head + "<rte>\n<rtept lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T10:00:00.500Z</time></rtept>\n"
                             "<rtept lat=\"37.51\" lon=\"127.0\"><time>2024-05-01T10:01:00Z</time></rtept>\n</rte></gpx>\n",
       2, 1714557600500, ""},
      {"time nan", head + "<trk><trkseg>\n<trkpt lat=\"37.5\" lon=\"127.0\"><time>nan</time></trkpt>\n</trkseg></trk></gpx>\n",
       0, 0, "line 4: a <trkpt> without a <time>"},
      {"speed 1e300", head + "<trk><trkseg>\n<trkpt lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T10:00:00Z</time></trkpt>\n"
                            "<trkpt lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T10:00:01Z</time>\n<speed>1e300</speed></trkpt>\n</trkseg></trk></gpx>\n",
       0, 0, "line 5 (point 2): speed out of range"},
      {"speed not a number", head + "<trk><trkseg>\n<trkpt lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T10:00:00Z</time><speed>fast</speed></trkpt>\n</trkseg></trk></gpx>\n",
       0, 0, "line 4: a <speed> that is not a number"},
      {"latitude beyond the pole", head + "\n\n<trk><trkseg><trkpt lat=\"97.5\" lon=\"127.0\"><time>2024-05-01T10:00:00Z</time></trkpt>\n</trkseg></trk></gpx>\n",
       0, 0, "line 5 (point 1): latitude or longitude out of range"},
      {"bad zone offset", head + "<trk><trkseg>\n<trkpt lat=\"37.5\" lon=\"127.0\"><time>2024-05-01T10:00:00+25:00</time></trkpt>\n</trkseg></trk></gpx>\n",
       0, 0, "line 4: a <trkpt> without a <time>"},
      {"no points", head + "<trk></trk></gpx>\n", 0, 0, "no points"},
      {"CSV time nan", "time,lat,lon,kmh\n1714557600,37.5,127.0,36\nnan,37.5,127.0,36\n", 0, 0, "line 3"},
      {"CSV speed 1e300", "1714557600,37.5,127.0,36\n1714557601,37.5,127.0,1e300\n", 0, 0, "line 2 (point 2): speed out of range"},
  };
  for (const Case &c : cases) {
    std::vector<board::GpsPoint> route;
    std::string err;
    bool ok = board::gps_parse_route(c.text, &route, &err);
    if (c.points == 0) {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    } else {
      ASSERT_TRUE(ok) << c.what << ": " << err;
      ASSERT_EQ(route.size(), c.points) << c.what;
      EXPECT_EQ(route[0].t_ms, c.first_ms) << c.what;
      EXPECT_EQ(route[1].t_ms - route[0].t_ms, c.what == std::string("route points") ? 59500 : 10000) << c.what;
      EXPECT_GT(route[0].kmh, 0) << c.what << ": the speed comes from the distance";
    }
  }
}
