// The board's simulated acceleration sensor and GPS module (see platform/board_sensors.h).
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/board.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"

namespace board {
namespace {

constexpr uint8_t kAxisReg = 2;  // x LSB; the sensor latches all six axis registers when it is read

// A board file read and rewritten under an exclusive lock, so boardctl and the firmware's
// processes never see half a profile.
class LockedFile {
 public:
  explicit LockedFile(const char *name) {
    fd_ = open(private_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);  // also drops the lock
  }
  bool ok() const { return fd_ >= 0; }
  std::string read() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      s.append(buf, (size_t)n);
      off += n;
    }
    return s;
  }
  int write(const std::string &s) const {
    if (ftruncate(fd_, 0) != 0) return -1;
    return pwrite(fd_, s.data(), s.size(), 0) == (ssize_t)s.size() ? 0 : -1;
  }

 private:
  int fd_ = -1;
};

AccelProfile parse_accel(const std::string &text) {
  AccelProfile p;
  std::istringstream in(text);
  std::string key;
  while (in >> key) {
    std::string v;
    if (key == "chip" && in >> v) {
      p.chip = v == "bma150" ? AccelChip::Bma150 : v == "none" ? AccelChip::None : AccelChip::Bma250;
    } else if (key == "mode" && in >> v) {
      p.mode = v == "drive" ? AccelMode::Drive : v == "fail" ? AccelMode::Fail : AccelMode::Still;
    } else if (key == "impact") {
      in >> p.impact[0] >> p.impact[1] >> p.impact[2] >> p.impact_reads;
    }
  }
  return p;
}

std::string format_accel(const AccelProfile &p) {
  char buf[160];
  snprintf(buf, sizeof buf, "chip %s\nmode %s\nimpact %d %d %d %d\n", accel_chip_name(p.chip), accel_mode_name(p.mode),
           p.impact[0], p.impact[1], p.impact[2], p.impact_reads);
  return buf;
}

// Chip id and register defaults of a chip's register file (256 registers).
std::string chip_registers(AccelChip chip) {
  std::string regs(256, '\0');
  if (chip == AccelChip::Bma150) regs[0] = 0x02;
  if (chip == AccelChip::Bma250) regs[0] = 0x03;
  return regs;
}

int write_registers(AccelChip chip) {
  if (chip == AccelChip::None) return 0;
  std::string dir = private_path("i2c");
  mkdir(dir.c_str(), 0755);
  std::string path = accel_register_file(chip);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::string regs = chip_registers(chip);
  int rc = ::write(fd, regs.data(), regs.size()) == (ssize_t)regs.size() ? 0 : -1;
  close(fd);
  return rc;
}

}  // namespace

const char *accel_chip_name(AccelChip c) {
  return c == AccelChip::Bma150 ? "bma150" : c == AccelChip::Bma250 ? "bma250" : "none";
}
const char *accel_mode_name(AccelMode m) {
  return m == AccelMode::Drive ? "drive" : m == AccelMode::Fail ? "fail" : "still";
}
uint8_t accel_bus_address(AccelChip c) { return c == AccelChip::Bma150 ? 0x70 : c == AccelChip::Bma250 ? 0x30 : 0; }
std::string accel_register_file(AccelChip c) {
  char name[32];
  snprintf(name, sizeof name, "i2c/0-%02x", accel_bus_address(c) >> 1);
  return private_path(name);
}

int accel_read(AccelProfile *p) {
  LockedFile f("accel");
  if (!f.ok()) return -1;
  *p = parse_accel(f.read());
  return 0;
}

int accel_write(const AccelProfile &p) {
  LockedFile f("accel");
  if (!f.ok()) return -1;
  AccelProfile old = parse_accel(f.read());
  bool fresh = old.chip != p.chip || access(accel_register_file(p.chip).c_str(), F_OK) != 0;
  if (fresh) {
    for (AccelChip c : {AccelChip::Bma150, AccelChip::Bma250})
      if (c != p.chip) unlink(accel_register_file(c).c_str());
    if (write_registers(p.chip) != 0) return -1;
  }
  return f.write(format_accel(p));
}

int accel_set_mode(AccelMode mode) {
  AccelProfile p;
  if (accel_read(&p) != 0) return -1;
  p.mode = mode;
  p.impact_reads = 0;
  return accel_write(p);
}

int accel_impact(int x, int y, int z) {
  AccelProfile p;
  if (accel_read(&p) != 0) return -1;
  p.impact[0] = x, p.impact[1] = y, p.impact[2] = z;
  p.impact_reads = kAccelImpactReads;
  return accel_write(p);
}

void accel_values(AccelProfile *p, uint64_t now_ms, int out[3], bool *new_data) {
  for (int i = 0; i < 3; i++) out[i] = kAccelRest[i];
  if (p->mode == AccelMode::Drive && (now_ms / 100) % 2 == 1) out[0] += kAccelDriveStep;
  if (p->impact_reads > 0) {
    for (int i = 0; i < 3; i++) out[i] += p->impact[i];
    p->impact_reads--;
  }
  for (int i = 0; i < 3; i++) out[i] = out[i] < -512 ? -512 : out[i] > 511 ? 511 : out[i];
  *new_data = p->mode != AccelMode::Fail;
}

void accel_refresh(int bus, int slave7, int regfd) {
  if (bus != 0) return;
  LockedFile f("accel");
  if (!f.ok()) return;
  AccelProfile p = parse_accel(f.read());
  if (p.chip == AccelChip::None || slave7 != accel_bus_address(p.chip) >> 1) return;
  int pending = p.impact_reads;
  int v[3];
  bool fresh;
  accel_values(&p, (uint64_t)(now_us() / 1000), v, &fresh);
  uint8_t r[6];
  for (int i = 0; i < 3; i++) {
    unsigned u = (unsigned)v[i] & 0x3ff;  // 10-bit two's complement
    r[2 * i] = (uint8_t)(((u & 3) << 6) | (fresh ? 1 : 0));
    r[2 * i + 1] = (uint8_t)(u >> 2);
  }
  if (pwrite(regfd, r, sizeof r, kAxisReg) != (ssize_t)sizeof r) return;
  if (pending != p.impact_reads) f.write(format_accel(p));
}

// ---------------------------------------------------------------------------------------------
// GPS module

namespace {

const char *gps_mode_name(GpsMode m) { return m == GpsMode::Route ? "route" : m == GpsMode::NoFix ? "nofix" : "off"; }

bool parse_time(const std::string &s, int64_t *ms) {
  const char *p = s.c_str();
  while (*p == ' ' || *p == '\t') p++;
  int Y, M, D, h, m, sec, n = 0;
  if (sscanf(p, "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) == 6) {
    struct tm tm = {};
    tm.tm_year = Y - 1900, tm.tm_mon = M - 1, tm.tm_mday = D, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = sec;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
    double frac = 0;
    const char *q = p + n;
    if (*q == '.') {
      char *end;
      frac = strtod(q, &end);
      q = end;
    }
    if (*q == 'Z') q++;
    while (*q == ' ' || *q == '\t' || *q == '\r') q++;
    if (*q) return false;
    *ms = (int64_t)timegm(&tm) * 1000 + (int64_t)(frac * 1000);
    return true;
  }
  char *end;
  errno = 0;
  double v = strtod(p, &end);
  while (*end == ' ' || *end == '\t' || *end == '\r') end++;
  if (end == p || *end || errno) return false;
  *ms = (int64_t)llround(v * 1000);
  return true;
}

bool parse_num(const std::string &s, double *v) {
  const char *p = s.c_str();
  char *end;
  errno = 0;
  *v = strtod(p, &end);
  while (*end == ' ' || *end == '\t' || *end == '\r') end++;
  return end != p && !*end && !errno && std::isfinite(*v);
}

double haversine_m(const GpsPoint &a, const GpsPoint &b) {
  const double r = 6371000.0, k = M_PI / 180;
  double dlat = (b.lat - a.lat) * k, dlon = (b.lon - a.lon) * k;
  double h = sin(dlat / 2) * sin(dlat / 2) + cos(a.lat * k) * cos(b.lat * k) * sin(dlon / 2) * sin(dlon / 2);
  return 2 * r * asin(sqrt(h < 1 ? h : 1));
}

double bearing_deg(const GpsPoint &a, const GpsPoint &b) {
  const double k = M_PI / 180;
  double y = sin((b.lon - a.lon) * k) * cos(b.lat * k);
  double x = cos(a.lat * k) * sin(b.lat * k) - sin(a.lat * k) * cos(b.lat * k) * cos((b.lon - a.lon) * k);
  double d = atan2(y, x) / k;
  return d < 0 ? d + 360 : d;
}

// The value of attribute `name` inside [from, to), "" when absent.
std::string attr(const std::string &t, size_t from, size_t to, const char *name) {
  std::string key = std::string(name) + "=";
  for (size_t p = t.find(key, from); p != std::string::npos && p < to; p = t.find(key, p + 1)) {
    if (p > from && t[p - 1] != ' ' && t[p - 1] != '\t' && t[p - 1] != '\n') continue;
    size_t q = p + key.size();
    if (q >= to || (t[q] != '"' && t[q] != '\'')) continue;
    size_t e = t.find(t[q], q + 1);
    if (e == std::string::npos || e > to) return "";
    return t.substr(q + 1, e - q - 1);
  }
  return "";
}

std::string element(const std::string &t, size_t from, size_t to, const char *name) {
  std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
  size_t p = t.find(open, from);
  if (p == std::string::npos || p >= to) return "";
  size_t e = t.find(close, p);
  if (e == std::string::npos || e > to) return "";
  return t.substr(p + open.size(), e - p - open.size());
}

bool parse_gpx(const std::string &t, std::vector<GpsPoint> *out, std::string *err) {
  std::vector<bool> has_speed;
  for (size_t p = t.find("<trkpt"); p != std::string::npos; p = t.find("<trkpt", p + 1)) {
    size_t tag_end = t.find('>', p);
    if (tag_end == std::string::npos) break;
    size_t end = t[tag_end - 1] == '/' ? tag_end : t.find("</trkpt>", tag_end);
    if (end == std::string::npos) {
      *err = "a <trkpt> is not closed";
      return false;
    }
    GpsPoint g{};
    std::string ts = element(t, tag_end, end, "time"), sp = element(t, tag_end, end, "speed");
    if (!parse_num(attr(t, p, tag_end, "lat"), &g.lat) || !parse_num(attr(t, p, tag_end, "lon"), &g.lon)) {
      *err = "a <trkpt> without a lat and lon";
      return false;
    }
    if (!parse_time(ts, &g.t_ms)) {
      *err = "a <trkpt> without a <time> (YYYY-MM-DDTHH:MM:SSZ)";
      return false;
    }
    double ms = 0;
    bool speed = !sp.empty() && parse_num(sp, &ms);
    g.kmh = ms * 3.6;
    out->push_back(g);
    has_speed.push_back(speed);
  }
  // Speeds the track does not give: from the distance to the next point (the last: from the one before).
  for (size_t i = 0; i < out->size(); i++) {
    if (has_speed[i] || out->size() < 2) continue;
    size_t a = i + 1 < out->size() ? i : i - 1, b = a + 1;
    double dt = ((*out)[b].t_ms - (*out)[a].t_ms) / 1000.0;
    (*out)[i].kmh = dt > 0 ? haversine_m((*out)[a], (*out)[b]) / dt * 3.6 : 0;
  }
  return true;
}

bool parse_csv(const std::string &t, std::vector<GpsPoint> *out, std::string *err) {
  std::istringstream in(t);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    GpsPoint g{};
    bool ok = f.size() == 4 && parse_time(f[0], &g.t_ms) && parse_num(f[1], &g.lat) && parse_num(f[2], &g.lon) &&
              parse_num(f[3], &g.kmh);
    if (!ok) {
      if (out->empty() && no == 1) continue;  // a header line
      *err = "line " + std::to_string(no) + ": expected time,latitude,longitude,km/h";
      return false;
    }
    out->push_back(g);
  }
  return true;
}

// Degrees as NMEA degrees and minutes: "ddmm.mmmm" (lat, 2 digits) or "dddmm.mmmm" (lon, 3).
std::string nmea_angle(double deg, int digits) {
  long long units = llround(fabs(deg) * 60 * 10000);  // 1/10000 minute
  long long d = units / 600000, rem = units % 600000;
  char buf[32];
  snprintf(buf, sizeof buf, "%0*lld%02lld.%04lld", digits, d, rem / 10000, rem % 10000);
  return buf;
}

std::string sentence(const std::string &body) {
  char cs[8];
  snprintf(cs, sizeof cs, "*%02X\r\n", nmea_checksum(body.data(), body.size()));
  return "$" + body + cs;
}

struct Feeder {
  int master = -1;
  std::atomic<bool> stop{false};
  std::thread th;
};

std::mutex g_tty_mutex;
std::map<int, std::unique_ptr<Feeder>> g_tty;

void feed_second(int master, int64_t now_ms) {
  GpsMode mode;
  std::vector<GpsPoint> route;
  int64_t start = 0;
  if (gps_read(&mode, &route, &start) != 0 || mode == GpsMode::Off) return;
  GpsPoint p{};
  bool fix = mode == GpsMode::Route && gps_position(route, start, now_ms, &p);
  if (!fix) p.t_ms = now_ms;
  std::string s = gps_sentences(p, fix);
  // A reader that does not keep up loses sentences, as on a real line.
  if (::write(master, s.data(), s.size()) < 0) return;
}

void feeder_main(Feeder *f) {
  int64_t last_sec = -1;
  char drain[256];
  while (!f->stop.load()) {
    while (read(f->master, drain, sizeof drain) > 0) {
    }
    int64_t now = now_us() / 1000;
    if (now / 1000 != last_sec) {
      last_sec = now / 1000;
      feed_second(f->master, now);
    }
    double real_ms = (1000 - now % 1000) / speed();
    usleep((useconds_t)(real_ms < 1 ? 1000 : real_ms > 50 ? 50000 : real_ms * 1000));
  }
}

}  // namespace

unsigned nmea_checksum(const char *body, size_t len) {
  unsigned c = 0;
  for (size_t i = 0; i < len; i++) c ^= (unsigned char)body[i];
  return c;
}

bool gps_parse_route(const std::string &text, std::vector<GpsPoint> *out, std::string *err) {
  out->clear();
  bool ok = text.find("<gpx") != std::string::npos || text.find("<trkpt") != std::string::npos
                ? parse_gpx(text, out, err)
                : parse_csv(text, out, err);
  if (!ok) return false;
  if (out->empty()) {
    *err = "no points";
    return false;
  }
  for (size_t i = 0; i < out->size(); i++) {
    const GpsPoint &g = (*out)[i];
    if (g.lat < -90 || g.lat > 90 || g.lon < -180 || g.lon > 180 || g.kmh < 0) {
      *err = "point " + std::to_string(i + 1) + ": latitude, longitude or speed out of range";
      return false;
    }
    if (i > 0 && g.t_ms <= (*out)[i - 1].t_ms) {
      *err = "point " + std::to_string(i + 1) + ": times must increase";
      return false;
    }
  }
  return true;
}

int gps_set(GpsMode mode, const std::vector<GpsPoint> &route) {
  LockedFile f("gps");
  if (!f.ok()) return -1;
  std::string s = std::string("mode ") + gps_mode_name(mode) + "\nstart " + std::to_string(now_us() / 1000) + "\n";
  char buf[128];
  for (const GpsPoint &g : route) {
    snprintf(buf, sizeof buf, "point %lld %.7f %.7f %.3f\n", (long long)g.t_ms, g.lat, g.lon, g.kmh);
    s += buf;
  }
  return f.write(s);
}

int gps_read(GpsMode *mode, std::vector<GpsPoint> *route, int64_t *start_ms) {
  LockedFile f("gps");
  if (!f.ok()) return -1;
  std::istringstream in(f.read());
  *mode = GpsMode::Off;
  route->clear();
  *start_ms = 0;
  std::string key;
  while (in >> key) {
    if (key == "mode") {
      std::string v;
      in >> v;
      *mode = v == "route" ? GpsMode::Route : v == "nofix" ? GpsMode::NoFix : GpsMode::Off;
    } else if (key == "start") {
      long long v = 0;
      in >> v;
      *start_ms = v;
    } else if (key == "point") {
      long long t;
      GpsPoint g{};
      in >> t >> g.lat >> g.lon >> g.kmh;
      g.t_ms = t;
      route->push_back(g);
    }
  }
  return 0;
}

bool gps_position(const std::vector<GpsPoint> &r, int64_t start_ms, int64_t now_ms, GpsPoint *out) {
  if (r.empty()) return false;
  int64_t t = r[0].t_ms + (now_ms - start_ms);
  if (t < r[0].t_ms) t = r[0].t_ms;
  size_t i = 0;
  while (i + 1 < r.size() && r[i + 1].t_ms <= t) i++;
  *out = r[i];
  out->t_ms = t;
  out->course = i > 0 ? bearing_deg(r[i - 1], r[i]) : 0;
  if (i + 1 < r.size()) {
    double a = (double)(t - r[i].t_ms) / (double)(r[i + 1].t_ms - r[i].t_ms);
    out->lat = r[i].lat + a * (r[i + 1].lat - r[i].lat);
    out->lon = r[i].lon + a * (r[i + 1].lon - r[i].lon);
    out->kmh = r[i].kmh + a * (r[i + 1].kmh - r[i].kmh);
    out->course = bearing_deg(r[i], r[i + 1]);
  } else if (r.size() > 1) {
    out->kmh = 0;  // parked at the end of the route
  }
  return true;
}

std::string gps_sentences(const GpsPoint &p, bool fix) {
  time_t s = (time_t)(p.t_ms / 1000);
  struct tm tm;
  gmtime_r(&s, &tm);
  char hms[48], dmy[40];
  snprintf(hms, sizeof hms, "%02d%02d%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(p.t_ms % 1000));
  snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  if (!fix) {
    return sentence(std::string("GPRMC,") + hms + ",V,,,,,,," + dmy + ",,,N") +
           sentence(std::string("GPGGA,") + hms + ",,,,,0,00,99.99,,,,,,");
  }
  std::string lat = nmea_angle(p.lat, 2) + (p.lat < 0 ? ",S" : ",N");
  std::string lon = nmea_angle(p.lon, 3) + (p.lon < 0 ? ",W" : ",E");
  char mv[48];
  snprintf(mv, sizeof mv, "%.1f,%.1f", p.kmh / 1.852, p.course);
  return sentence(std::string("GPRMC,") + hms + ",A," + lat + "," + lon + "," + mv + "," + dmy + ",,,A") +
         sentence(std::string("GPGGA,") + hms + "," + lat + "," + lon + ",1,08,0.9,50.0,M,0.0,M,,");
}

int gps_tty_open(int flags) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return -1;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    close(master);
    errno = e;
    return -1;
  }
  int fd = open(name, (flags & ~O_CREAT) | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    close(master);
    errno = e;
    return -1;
  }
  // A line that nobody has set up yet: raw, no echo back into the module.
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  auto f = std::make_unique<Feeder>();
  f->master = master;
  f->th = std::thread(feeder_main, f.get());
  std::lock_guard<std::mutex> lock(g_tty_mutex);
  g_tty[fd] = std::move(f);
  return fd;
}

void gps_tty_closed(int fd) {
  std::unique_ptr<Feeder> f;
  {
    std::lock_guard<std::mutex> lock(g_tty_mutex);
    auto it = g_tty.find(fd);
    if (it == g_tty.end()) return;
    f = std::move(it->second);
    g_tty.erase(it);
  }
  f->stop.store(true);
  f->th.join();
  close(f->master);
}

}  // namespace board
