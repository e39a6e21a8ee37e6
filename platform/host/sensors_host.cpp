// The board's simulated acceleration sensor and GPS module (see platform/board_sensors.h).
#include <errno.h>
#include <fcntl.h>
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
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
    char path[PATH_MAX];
    if (!private_path(path, sizeof path, name)) return;
    fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);  // also drops the lock
  }
  bool ok() const { return fd_ >= 0; }
  std::string read() const {
    std::string s;
    read(&s);
    return s;
  }
  // The whole file into `s` (whose room is reused: no heap once it is large enough).
  void read(std::string *s) const {
    s->clear();
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      s->append(buf, (size_t)n);
      off += n;
    }
  }
  // Up to `cap` bytes from the start into `buf`: how many, -1 on an error.
  ssize_t read_start(char *buf, size_t cap) const { return pread(fd_, buf, cap, 0); }
  int write(const char *s, size_t n) const {
    if (ftruncate(fd_, 0) != 0) return -1;
    return pwrite(fd_, s, n, 0) == (ssize_t)n ? 0 : -1;
  }
  int write(const std::string &s) const { return write(s.data(), s.size()); }

 private:
  int fd_ = -1;
};

// Reads a board file's words and numbers the way a C++ stream does ("in >> word", "in >> n"):
// blanks between them; a number stops at the first character that cannot continue it; a number
// that is missing or out of range fails, and the reader reads nothing after a failure. No heap:
// the sensor's profile is read for every sample.
class Words {
 public:
  Words(const char *text, size_t len) : p_(text), end_(text + len) {}
  // The next word; false at the end (or after a failure).
  bool word(const char **w, size_t *n) {
    if (failed_ || !skip_blanks()) return fail();
    const char *b = p_;
    while (p_ < end_ && !isspace(static_cast<unsigned char>(*p_))) p_++;
    *w = b;
    *n = static_cast<size_t>(p_ - b);
    return true;
  }
  bool is(const char *w, size_t n, const char *want) const { return n == strlen(want) && memcmp(w, want, n) == 0; }
  // A decimal integer; on a failure *v is 0, or the nearest limit when it is out of range.
  template <typename Int>
  bool integer(Int *v) {
    if (failed_) return false;
    if (!skip_blanks()) return fail();
    bool neg = false;
    if (*p_ == '+' || *p_ == '-') neg = *p_++ == '-';
    unsigned long long acc = 0;
    bool digits = false, over = false;
    for (; p_ < end_ && isdigit(static_cast<unsigned char>(*p_)); p_++) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      digits = true;
      if (acc > (std::numeric_limits<unsigned long long>::max() - d) / 10) over = true;
      else acc = acc * 10 + d;
    }
    if (!digits) {
      *v = 0;
      return fail();
    }
    const unsigned long long most = static_cast<unsigned long long>(std::numeric_limits<Int>::max());
    if (over || (!neg && acc > most) || (neg && acc > most + 1)) {
      *v = neg ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
      return fail();
    }
    *v = neg ? static_cast<Int>(-static_cast<long long>(acc - 1) - 1) : static_cast<Int>(acc);
    return true;
  }
  // A decimal number: sign, digits with at most one point, an exponent after a digit. A text
  // that only begins like one (as "7e") fails with 0; one beyond the range of a double fails with
  // the largest double.
  bool number(double *v) {
    if (failed_) return false;
    if (!skip_blanks()) return fail();
    char text[128];  // a longer number is read as far as it fits (the board writes %.7f)
    size_t n = 0;
    auto take = [&] {
      if (n < sizeof text - 1) text[n++] = *p_;
      p_++;
    };
    auto digit = [&] { return p_ < end_ && isdigit(static_cast<unsigned char>(*p_)); };
    if (*p_ == '+' || *p_ == '-') take();
    bool digits = false, point = false;
    while (p_ < end_ && (digit() || (*p_ == '.' && !point))) {
      if (*p_ == '.') point = true;
      else digits = true;
      take();
    }
    if (digits && p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      take();
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) take();
      while (digit()) take();
    }
    text[n] = '\0';
    char *stop = text;
    double x = n ? strtod(text, &stop) : 0;
    if (n == 0 || *stop != '\0') {
      *v = 0;
      return fail();
    }
    if (x == HUGE_VAL || x == -HUGE_VAL) {
      *v = x > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
      return fail();
    }
    *v = x;
    return true;
  }

 private:
  bool skip_blanks() {
    while (p_ < end_ && isspace(static_cast<unsigned char>(*p_))) p_++;
    return p_ < end_;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  const char *p_;
  const char *end_;
  bool failed_ = false;
};

AccelProfile parse_accel(const char *text, size_t len) {
  AccelProfile p;
  Words in(text, len);
  const char *key, *v;
  size_t kn, vn;
  while (in.word(&key, &kn)) {
    if (in.is(key, kn, "chip") && in.word(&v, &vn)) {
      p.chip = in.is(v, vn, "bma150") ? AccelChip::Bma150 : in.is(v, vn, "none") ? AccelChip::None : AccelChip::Bma250;
    } else if (in.is(key, kn, "mode") && in.word(&v, &vn)) {
      p.mode = in.is(v, vn, "drive")   ? AccelMode::Drive
               : in.is(v, vn, "fail")  ? AccelMode::Fail
               : in.is(v, vn, "route") ? AccelMode::Route
                                       : AccelMode::Still;
    } else if (in.is(key, kn, "impact")) {
      in.integer(&p.impact[0]) && in.integer(&p.impact[1]) && in.integer(&p.impact[2]) && in.integer(&p.impact_reads);
    }
  }
  return p;
}

AccelProfile parse_accel(const std::string &text) { return parse_accel(text.data(), text.size()); }

// The profile file's text into `buf`; its length.
size_t format_accel(const AccelProfile &p, char *buf, size_t cap) {
  int n = snprintf(buf, cap, "chip %s\nmode %s\nimpact %d %d %d %d\n", accel_chip_name(p.chip), accel_mode_name(p.mode),
                   p.impact[0], p.impact[1], p.impact[2], p.impact_reads);
  return n < 0 ? 0 : static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

std::string format_accel(const AccelProfile &p) {
  char buf[160];
  return std::string(buf, format_accel(p, buf, sizeof buf));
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
  return m == AccelMode::Drive ? "drive" : m == AccelMode::Fail ? "fail" : m == AccelMode::Route ? "route" : "still";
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
  const bool driving =
      p->mode == AccelMode::Drive || (p->mode == AccelMode::Route && route_moving(static_cast<int64_t>(now_ms)));
  // The jolt is seen alone, so that the counts of an impact read back exactly as they were sent.
  if (driving && p->impact_reads == 0 && (now_ms / 100) % 2 == 1) out[0] += kAccelDriveStep;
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
  // The profile the board writes fits the buffer; a longer file is read whole.
  char text[512];
  ssize_t len = f.read_start(text, sizeof text);
  AccelProfile p = len >= 0 && static_cast<size_t>(len) < sizeof text ? parse_accel(text, static_cast<size_t>(len))
                                                                      : parse_accel(f.read());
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
  if (pending != p.impact_reads) f.write(text, format_accel(p, text, sizeof text));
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
    // "Z", or the offset of the zone the time was written in: "+02:00", "-0530", "+01".
    int64_t offset_min = 0;
    if (*q == 'Z') {
      q++;
    } else if (*q == '+' || *q == '-') {
      int sign = *q == '-' ? -1 : 1, oh = 0, om = 0, k = 0;
      if (sscanf(q + 1, "%2d:%2d%n", &oh, &om, &k) == 2 || sscanf(q + 1, "%2d%2d%n", &oh, &om, &k) == 2 ||
          (om = 0, sscanf(q + 1, "%2d%n", &oh, &k) == 1)) {
        if (oh > 14 || om > 59) return false;
        offset_min = sign * (oh * 60 + om);
        q += 1 + k;
      } else {
        return false;
      }
    }
    while (*q == ' ' || *q == '\t' || *q == '\r') q++;
    if (*q) return false;
    *ms = ((int64_t)timegm(&tm) - offset_min * 60) * 1000 + (int64_t)(frac * 1000);
    return true;
  }
  char *end;
  errno = 0;
  double v = strtod(p, &end);
  while (*end == ' ' || *end == '\t' || *end == '\r') end++;
  // Seconds since 1970, within what a 64-bit millisecond count holds (no "nan", no "inf").
  if (end == p || *end || errno || !std::isfinite(v) || fabs(v) > 9e12) return false;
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

// The fastest a route may go, km/h (a car, with room to spare; a speed beyond it is a fault of
// the file and would not fit the receiver's sentences).
constexpr double kMaxRouteKmh = 1000;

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

// The value of attribute `name` inside [from, to), "" when absent. Looks only inside the range
// (a search through the rest of a large file for each point would take quadratic time).
std::string attr(const std::string &t, size_t from, size_t to, const char *name) {
  std::string key = std::string(name) + "=";
  const std::string_view tag(t.data() + from, to - from);
  for (size_t p = tag.find(key); p != std::string_view::npos; p = tag.find(key, p + 1)) {
    if (p > 0 && tag[p - 1] != ' ' && tag[p - 1] != '\t' && tag[p - 1] != '\n' && tag[p - 1] != '\r') continue;
    size_t q = p + key.size();
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
    size_t e = tag.find(tag[q], q + 1);
    if (e == std::string_view::npos) return "";
    return std::string(tag.substr(q + 1, e - q - 1));
  }
  return "";
}

// The text of the first element `name` inside [from, to), "" when absent.
std::string element(const std::string &t, size_t from, size_t to, const char *name) {
  std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
  const std::string_view in(t.data() + from, to - from);
  size_t p = in.find(open);
  if (p == std::string_view::npos) return "";
  size_t e = in.find(close, p);
  if (e == std::string_view::npos) return "";
  return std::string(in.substr(p + open.size(), e - p - open.size()));
}

// Track points (<trkpt>) or route points (<rtept>), whichever the file holds, in file order; the
// line of each point in `lines`.
bool parse_gpx(const std::string &t, std::vector<GpsPoint> *out, std::vector<int> *lines, std::string *err) {
  const char *kind = t.find("<trkpt") != std::string::npos ? "trkpt" : "rtept";
  const std::string open = std::string("<") + kind, close = std::string("</") + kind + ">";
  std::vector<bool> has_speed;
  int line = 1;
  size_t counted = 0;  // lines are counted up to here
  for (size_t p = t.find(open); p != std::string::npos; p = t.find(open, p + 1)) {
    line += static_cast<int>(std::count(t.begin() + static_cast<long>(counted), t.begin() + static_cast<long>(p), '\n'));
    counted = p;
    const std::string where = "line " + std::to_string(line) + ": ";
    size_t tag_end = t.find('>', p);
    if (tag_end == std::string::npos) {
      *err = where + "a <" + kind + "> is not closed";
      return false;
    }
    size_t end = t[tag_end - 1] == '/' ? tag_end : t.find(close, tag_end);
    if (end == std::string::npos) {
      *err = where + "a <" + kind + "> is not closed";
      return false;
    }
    GpsPoint g{};
    std::string ts = element(t, tag_end, end, "time"), sp = element(t, tag_end, end, "speed");
    if (!parse_num(attr(t, p, tag_end, "lat"), &g.lat) || !parse_num(attr(t, p, tag_end, "lon"), &g.lon)) {
      *err = where + "a <" + kind + "> without a lat and lon";
      return false;
    }
    if (!parse_time(ts, &g.t_ms)) {
      *err = where + "a <" + kind + "> without a <time> (YYYY-MM-DDTHH:MM:SS with Z or a zone offset)";
      return false;
    }
    double ms = 0;
    bool speed = !sp.empty();
    if (speed && !parse_num(sp, &ms)) {
      *err = where + "a <speed> that is not a number (m/s)";
      return false;
    }
    g.kmh = ms * 3.6;
    out->push_back(g);
    lines->push_back(line);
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

bool parse_csv(const std::string &t, std::vector<GpsPoint> *out, std::vector<int> *lines, std::string *err) {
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
    lines->push_back(no);
  }
  return true;
}

// Degrees as NMEA degrees and minutes, "ddmm.mmmm,N" (lat, 2 digits) or "dddmm.mmmm,E" (lon, 3),
// into `buf` (32 bytes).
void nmea_angle(double deg, int digits, char hemisphere, char *buf) {
  long long units = llround(fabs(deg) * 60 * 10000);  // 1/10000 minute
  long long d = units / 600000, rem = units % 600000;
  snprintf(buf, 32, "%0*lld%02lld.%04lld,%c", digits, d, rem / 10000, rem % 10000, hemisphere);
}

// Appends "$BODY*CS\r\n" to the `*len` bytes of `out` (`cap` bytes); *len counts what it needs
// even when it does not fit.
void sentence(char *out, size_t cap, size_t *len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void sentence(char *out, size_t cap, size_t *len, const char *fmt, ...) {
  char body[160];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof body) {  // longer than any NMEA sentence
    *len = cap;
    return;
  }
  size_t at = *len < cap ? *len : cap;
  int w = snprintf(out + at, cap - at, "$%s*%02X\r\n", body, nmea_checksum(body, static_cast<size_t>(n)));
  *len += w < 0 ? cap : static_cast<size_t>(w);
}

struct Feeder {
  int master = -1;
  int wake = -1;  // an eventfd: a close ends the feeder's wait at once
  std::atomic<bool> stop{false};
  std::thread th;
  // The route as last read, with the file's identity then: read again only when the file changed.
  std::vector<GpsPoint> route;
  std::string text;
  GpsMode mode = GpsMode::Off;
  int64_t start = 0;
  bool read_once = false;
  struct stat seen {};
};

std::mutex g_tty_mutex;
std::map<int, std::unique_ptr<Feeder>> g_tty;

int read_gps_file(GpsMode *mode, std::vector<GpsPoint> *route, int64_t *start_ms, std::string *text);

// True when the GPS file is the one read last (same file, size and change times).
bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void feed_second(Feeder *f, int64_t now_ms) {
  char path[PATH_MAX];
  struct stat now_st;
  bool known = private_path(path, sizeof path, "gps") && stat(path, &now_st) == 0;
  if (!known || !f->read_once || !same_file(now_st, f->seen)) {
    // The identity is taken before the read: a change during the read is read next second.
    if (read_gps_file(&f->mode, &f->route, &f->start, &f->text) != 0) return;
    f->read_once = known;
    if (known) f->seen = now_st;
  }
  if (f->mode == GpsMode::Off) return;
  GpsPoint p{};
  bool fix = f->mode == GpsMode::Route && gps_position(f->route, f->start, now_ms, &p);
  if (!fix) p.t_ms = now_ms;
  char s[512];
  size_t n = gps_sentences(p, fix, s, sizeof s);
  if (n >= sizeof s) return;  // cannot happen: two sentences of at most 82 characters each
  // A reader that does not keep up loses sentences, as on a real line.
  if (::write(f->master, s, n) < 0) return;
}

// Sends the sentences of each board second as it begins, and throws away what the receiver is
// sent (it takes no commands). Between seconds it sleeps until the next one is due, waking for
// bytes from the receiver's user or a close; at most a quarter second of PC time, so that a set
// or a speed change of the board's clock is followed within that.
void feeder_main(Feeder *f) {
  int64_t last_sec = -1;
  char drain[256];
  while (!f->stop.load()) {
    while (read(f->master, drain, sizeof drain) > 0) {
    }
    int64_t now = now_us() / 1000;
    if (now / 1000 != last_sec) {
      last_sec = now / 1000;
      feed_second(f, now);
    }
    double real_ms = (1000 - now % 1000) / speed();
    const int ms = real_ms < 1 ? 1 : real_ms > 250 ? 250 : static_cast<int>(real_ms + 0.999);
    struct pollfd p[2] = {{f->master, POLLIN, 0}, {f->wake, POLLIN, 0}};
    // A line nobody holds open hangs up at once: then only the close can end the wait early.
    if (poll(p, 2, ms) > 0 && (p[0].revents & (POLLHUP | POLLERR))) poll(&p[1], 1, ms);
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
  std::vector<int> lines;
  bool gpx = text.find("<gpx") != std::string::npos || text.find("<trkpt") != std::string::npos ||
             text.find("<rtept") != std::string::npos;
  bool ok = gpx ? parse_gpx(text, out, &lines, err) : parse_csv(text, out, &lines, err);
  if (!ok) return false;
  if (out->empty()) {
    *err = gpx ? "no points (neither <trkpt> nor <rtept>)" : "no points";
    return false;
  }
  for (size_t i = 0; i < out->size(); i++) {
    const GpsPoint &g = (*out)[i];
    const std::string where = "line " + std::to_string(lines[i]) + " (point " + std::to_string(i + 1) + "): ";
    if (!(g.lat >= -90 && g.lat <= 90 && g.lon >= -180 && g.lon <= 180)) {
      *err = where + "latitude or longitude out of range";
      return false;
    }
    if (!(g.kmh >= 0 && g.kmh <= kMaxRouteKmh)) {
      *err = where + "speed out of range (0 to " + std::to_string(static_cast<int>(kMaxRouteKmh)) + " km/h)";
      return false;
    }
    if (i > 0 && g.t_ms <= (*out)[i - 1].t_ms) {
      *err = where + "times must increase";
      return false;
    }
  }
  return true;
}

int gps_set(GpsMode mode, const std::vector<GpsPoint> &route) {
  LockedFile f("gps");
  if (!f.ok()) return -1;
  const int64_t start = now_us() / 1000;
  std::string s = std::string("mode ") + gps_mode_name(mode) + "\nstart " + std::to_string(start) + "\n";
  char buf[128];
  for (const GpsPoint &g : route) {
    snprintf(buf, sizeof buf, "point %lld %.7f %.7f %.3f\n", (long long)g.t_ms, g.lat, g.lon, g.kmh);
    s += buf;
  }
  std::string spans;
  if (mode == GpsMode::Route) {
    for (const auto &sp : route_moving_spans(route, start)) {
      int64_t pair[2] = {sp.first, sp.second};
      spans.append(reinterpret_cast<const char *>(pair), sizeof pair);
    }
  }
  // Written beside and renamed, so the sensor never reads half a list.
  std::string moving = private_path("gps_moving"), tmp = moving + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool whole = ::write(fd, spans.data(), spans.size()) == static_cast<ssize_t>(spans.size());
  if (close(fd) != 0 || !whole || rename(tmp.c_str(), moving.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return f.write(s);
}

std::vector<std::pair<int64_t, int64_t>> route_moving_spans(const std::vector<GpsPoint> &r, int64_t start_ms) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (r.empty()) return out;
  const double v = kRouteDriveKmh;
  // Route time t is played at board time start_ms + (t - r[0].t_ms).
  auto add = [&](double from_t, double to_t) {
    int64_t a = start_ms + static_cast<int64_t>(std::floor(from_t - static_cast<double>(r[0].t_ms)));
    int64_t b = to_t >= static_cast<double>(INT64_MAX) / 2
                    ? INT64_MAX
                    : start_ms + static_cast<int64_t>(std::ceil(to_t - static_cast<double>(r[0].t_ms)));
    if (b <= a) return;
    if (!out.empty() && a <= out.back().second) out.back().second = std::max(out.back().second, b);
    else out.emplace_back(a, b);
  };
  if (r.size() == 1) {  // a single point is held with its own speed for ever
    if (r[0].kmh > v) add(static_cast<double>(r[0].t_ms), static_cast<double>(INT64_MAX));
    return out;
  }
  // Between two points the speed changes linearly (gps_position); after the last one it is 0.
  for (size_t i = 0; i + 1 < r.size(); i++) {
    const double t0 = static_cast<double>(r[i].t_ms), t1 = static_cast<double>(r[i + 1].t_ms);
    const double a = r[i].kmh, b = r[i + 1].kmh;
    if (a > v && b > v) add(t0, t1);
    else if (a <= v && b > v) add(t0 + (v - a) / (b - a) * (t1 - t0), t1);
    else if (a > v && b <= v) add(t0, t0 + (a - v) / (a - b) * (t1 - t0));
  }
  return out;
}

bool route_moving(int64_t now_ms) {
  char path[PATH_MAX];
  if (!private_path(path, sizeof path, "gps_moving")) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool moving = false;
  if (fstat(fd, &st) == 0) {
    // Binary search over the spans (16 bytes each: from, to), a few small reads.
    int64_t lo = 0, hi = st.st_size / 16;
    while (lo < hi) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t span[2];
      if (pread(fd, span, sizeof span, mid * 16) != static_cast<ssize_t>(sizeof span)) break;
      if (now_ms < span[0]) {
        hi = mid;
      } else if (now_ms >= span[1]) {
        lo = mid + 1;
      } else {
        moving = true;
        break;
      }
    }
  }
  close(fd);
  return moving;
}

namespace {

// The GPS file as gps_set writes it, read with `text` as room for its text.
int read_gps_file(GpsMode *mode, std::vector<GpsPoint> *route, int64_t *start_ms, std::string *text) {
  LockedFile f("gps");
  if (!f.ok()) return -1;
  f.read(text);
  Words in(text->data(), text->size());
  *mode = GpsMode::Off;
  route->clear();
  *start_ms = 0;
  const char *key, *v = "";
  size_t kn, vn;
  while (in.word(&key, &kn)) {
    if (in.is(key, kn, "mode")) {
      if (!in.word(&v, &vn)) vn = 0;
      *mode = in.is(v, vn, "route") ? GpsMode::Route : in.is(v, vn, "nofix") ? GpsMode::NoFix : GpsMode::Off;
    } else if (in.is(key, kn, "start")) {
      long long t = 0;
      in.integer(&t);
      *start_ms = t;
    } else if (in.is(key, kn, "point")) {
      long long t = 0;
      GpsPoint g{};
      in.integer(&t) && in.number(&g.lat) && in.number(&g.lon) && in.number(&g.kmh);
      g.t_ms = t;
      route->push_back(g);
    }
  }
  return 0;
}

}  // namespace

int gps_read(GpsMode *mode, std::vector<GpsPoint> *route, int64_t *start_ms) {
  std::string text;
  return read_gps_file(mode, route, start_ms, &text);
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

size_t gps_sentences(const GpsPoint &p, bool fix, char *out, size_t cap) {
  time_t s = (time_t)(p.t_ms / 1000);
  struct tm tm;
  gmtime_r(&s, &tm);
  char hms[48], dmy[40];
  snprintf(hms, sizeof hms, "%02d%02d%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(p.t_ms % 1000));
  snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  size_t len = 0;
  if (cap > 0) out[0] = '\0';
  if (!fix) {
    sentence(out, cap, &len, "GPRMC,%s,V,,,,,,,%s,,,N", hms, dmy);
    sentence(out, cap, &len, "GPGGA,%s,,,,,0,00,99.99,,,,,,", hms);
    return len;
  }
  char lat[32], lon[32], mv[48];
  nmea_angle(p.lat, 2, p.lat < 0 ? 'S' : 'N', lat);
  nmea_angle(p.lon, 3, p.lon < 0 ? 'W' : 'E', lon);
  snprintf(mv, sizeof mv, "%.1f,%.1f", p.kmh / 1.852, p.course);
  sentence(out, cap, &len, "GPRMC,%s,A,%s,%s,%s,%s,,,A", hms, lat, lon, mv, dmy);
  sentence(out, cap, &len, "GPGGA,%s,%s,%s,1,08,0.9,50.0,M,0.0,M,,", hms, lat, lon);
  return len;
}

std::string gps_sentences(const GpsPoint &p, bool fix) {
  char buf[512];
  size_t n = gps_sentences(p, fix, buf, sizeof buf);
  if (n < sizeof buf) return std::string(buf, n);
  std::string big(n + 1, '\0');
  n = gps_sentences(p, fix, &big[0], big.size());
  big.resize(n);
  return big;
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
  f->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
  uint64_t one = 1;
  if (f->wake >= 0 && write(f->wake, &one, sizeof one) < 0) {
    // Nothing to do: the feeder's wait ends by itself within a quarter second.
  }
  f->th.join();
  close(f->master);
  if (f->wake >= 0) close(f->wake);
}

}  // namespace board
