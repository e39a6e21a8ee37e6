// Side-file, name and MP4 header readers (see side_read.h).
#include "side_read.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero; taking off 399 first makes it round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0 for 1 March. For 1 January 1970 the month index is 10, which
  // gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01: for that date
  // 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An empty range counts as digits, which utc_of uses to accept a time that ends in a bare point.
bool all_digits(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Does no checking: callers run all_digits first and pass at most four digits, so the value cannot
// overflow.
int num(const char *p, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
  return v;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number of a whole field ("" reads as not given). True when it parsed.
bool field_double(const std::string &f, double *out) {
  // The length limit and the character check keep out forms strtod would take, such as leading
  // blanks, exponents, hex and "nan".
  if (f.empty() || f.size() > 32) return false;
  for (char c : f)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return false;
  char *end = nullptr;
  double v = strtod(f.c_str(), &end);
  // The whole field must be used up: in "1.2.3" strtod stops after 1.2, so the field is refused.
  if (end != f.c_str() + f.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// NMEA degrees and minutes (ddmm.mmmm or dddmm.mmmm) with its hemisphere letter.
bool field_coord(const std::string &v, const std::string &hemi, double max_deg, double *out) {
  double raw;
  // The sign comes from the hemisphere letter, so a negative number is malformed.
  if (!field_double(v, &raw) || raw < 0) return false;
  // 4807.038 splits into 48 degrees and 7.038 minutes, which is 48.1173 degrees.
  const double deg = floor(raw / 100.0), min = raw - deg * 100.0;
  if (min >= 60.0) return false;
  double d = deg + min / 60.0;
  if (d > max_deg) return false;
  if (hemi == "S" || hemi == "W") d = -d;
  else if (hemi != "N" && hemi != "E") return false;
  *out = d;
  return true;
}

// hhmmss(.sss) and ddmmyy to ms since 1970 UTC; -1 when either is malformed.
int64_t utc_of(const std::string &t, const std::string &d) {
  if (t.size() < 6 || d.size() != 6 || !all_digits(t.c_str(), 6) || !all_digits(d.c_str(), 6)) return -1;
  const int hh = num(t.c_str(), 2), mm = num(t.c_str() + 2, 2), ss = num(t.c_str() + 4, 2);
  int ms = 0;
  if (t.size() > 6) {
    if (t[6] != '.' || t.size() > 10 || !all_digits(t.c_str() + 7, t.size() - 7)) return -1;
    // Padding makes the fraction at least three digits: ".5" becomes "5000", of which the first
    // three give 500 ms.
    std::string frac = t.substr(7) + "000";
    ms = num(frac.c_str(), 3);
  }
  const int dd = num(d.c_str(), 2), mo = num(d.c_str() + 2, 2), yy = num(d.c_str() + 4, 2);
  // Second 60 is let through for a leap second.
  if (hh > 23 || mm > 59 || ss > 60 || dd < 1 || dd > 31 || mo < 1 || mo > 12) return -1;
  // Two-digit years 00 to 79 mean 2000 to 2079, and 80 to 99 mean 1980 to 1999.
  const int year = yy < 80 ? 2000 + yy : 1900 + yy;
  return (days_from_civil(year, static_cast<unsigned>(mo), static_cast<unsigned>(dd)) * 86400 + hh * 3600 +
          mm * 60 + ss) * 1000 + ms;
}

// One line "[label]$GPxxx,...*CS": the label and the sentence's fields (checksum checked and cut
// off). 1 read, 0 bad checksum, -1 not a labelled sentence.
int read_line(const char *p, size_t n, uint64_t *label, std::vector<std::string> *fields) {
  while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == ' ')) n--;
  if (n < 3 || p[0] != '[' || n > SIDE_GPS_LINE_MAX) return -1;
  size_t i = 1;
  uint64_t l = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9' && i < 21) l = l * 10 + static_cast<uint64_t>(p[i++] - '0');
  // i still at 1 means there was no digit. A label of more than 20 digits fails here too, because
  // the loop stops on a digit and not on the bracket.
  if (i == 1 || i >= n || p[i] != ']') return -1;
  i++;
  if (i >= n || p[i] != '$') return -1;
  const size_t body = i + 1;
  const char *star = static_cast<const char *>(memchr(p + body, '*', n - body));
  // Exactly two characters must follow the star and end the line; they are the checksum digits.
  if (!star || star + 3 != p + n) return -1;
  const int h = hexval(star[1]), lo = hexval(star[2]);
  if (h < 0 || lo < 0) return -1;
  unsigned x = 0;
  // The checksum is the XOR of the characters between '$' and '*', both left out.
  for (const char *c = p + body; c < star; c++) x ^= static_cast<unsigned char>(*c);
  *label = l;
  // fields is untouched on this path and may still hold the sentence before, so the caller must
  // not read it after a 0.
  if (x != static_cast<unsigned>(h * 16 + lo)) return 0;
  fields->clear();
  std::string cur;
  for (const char *c = p + body; c < star; c++) {
    // Empty fields are kept, so "A,,B" gives three and the positions stay fixed.
    if (*c == ',') {
      fields->push_back(cur);
      cur.clear();
    } else {
      cur += *c;
    }
  }
  // The last field has no comma after it. This also means a result of 1 comes with at least one
  // field, so f[0] can be read.
  fields->push_back(cur);
  return 1;
}

bool ends_with_ci(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The entry of `dir` whose name equals `name` regardless of case ("" when none).
std::string find_ci(const std::string &dir, const char *name) {
  // A folder that cannot be opened reads as one without the entry.
  DIR *d = opendir(dir.c_str());
  if (!d) return "";
  std::string found;
  while (struct dirent *e = readdir(d)) {
    if (strcasecmp(e->d_name, name) == 0) {
      // The name is returned as the card spells it, since the path built from it may be
      // case-sensitive.
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Appends to *out whatever whole records there are. A rest too short for a record is not decoded
// but reported in *trailing, and null data counts as empty.
size_t SIDE_3GF_Parse(const uint8_t *data, size_t len, std::vector<SideAccel> *out, size_t *trailing) {
  const size_t n = data ? len / SIDE_3GF_RECORD : 0;
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n; i++) {
    const uint8_t *r = data + i * SIDE_3GF_RECORD;
    SideAccel a;
    a.t_ms = static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 |
             static_cast<uint32_t>(r[2]) << 8 | r[3];
    // The bytes are big-endian and the value is signed: FF 38 is 0xFF38, which becomes -200.
    a.x = static_cast<int16_t>(static_cast<uint16_t>(r[4] << 8 | r[5]));
    a.y = static_cast<int16_t>(static_cast<uint16_t>(r[6] << 8 | r[7]));
    a.z = static_cast<int16_t>(static_cast<uint16_t>(r[8] << 8 | r[9]));
    out->push_back(a);
  }
  if (trailing) *trailing = data ? len % SIDE_3GF_RECORD : 0;
  return n;
}

// Reads line by line. An RMC sentence adds a fix, and a GGA sentence fills in details of the fix
// just added. Fixes are appended to *out and the counts are added to *stats, neither being cleared
// first.
size_t SIDE_GPS_Parse(const char *text, size_t len, std::vector<SideFix> *out, SideGpsStats *stats) {
  SideGpsStats local;
  SideGpsStats &st = stats ? *stats : local;
  size_t fixes = 0;
  bool last_has_gga = true;  // the newest fix already has its $GPGGA (or there is none)
  std::vector<std::string> f;
  size_t at = 0;
  while (text && at < len) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
    // A last line without a line feed runs to the end of the text.
    const size_t end = nl ? static_cast<size_t>(nl - text) : len;
    const size_t n = end - at;
    const char *p = text + at;
    at = end + 1;
    // Blank lines are skipped and do not count as malformed.
    if (n == 0 || (n == 1 && p[0] == '\r')) continue;
    uint64_t label = 0;
    int r = read_line(p, n, &label, &f);
    // Such lines are not counted as sentences, while those with a bad checksum are.
    if (r < 0) {
      st.malformed++;
      continue;
    }
    st.sentences++;
    if (r == 0) {
      st.bad_checksum++;
      continue;
    }
    if (f[0] == "GPRMC" || f[0] == "GNRMC") {
      SideFix x;
      x.label_ms = label;
      // The date is field 9, so ten fields are the least that can be read.
      if (f.size() < 10) {
        st.malformed++;
        continue;
      }
      x.valid = f[2] == "A";
      x.utc_ms = utc_of(f[1], f[9]);
      double knots = 0;
      bool pos = field_coord(f[3], f[4], 90, &x.lat) && field_coord(f[5], f[6], 180, &x.lon);
      // Status A without a usable position or time is marked invalid, but the fix is still added,
      // so its label is kept.
      if (x.valid && (!pos || x.utc_ms < 0)) {
        st.malformed++;
        x.valid = false;
      }
      // A knot is 1.852 km/h, so 10 knots give 18.52.
      if (field_double(f[7], &knots) && knots >= 0) x.kmh = knots * 1.852;
      double c;
      if (field_double(f[8], &c) && c >= 0 && c <= 360) x.course = c;
      out->push_back(x);
      fixes++;
      last_has_gga = false;
    } else if (f[0] == "GPGGA" || f[0] == "GNGGA") {
      // A GGA must carry the label of the newest fix, and just the first one counts. As
      // last_has_gga starts true, one that precedes this call's first RMC cannot change a fix
      // already in *out.
      if (last_has_gga || out->empty() || out->back().label_ms != label) continue;
      SideFix &x = out->back();
      // Set before the length check, so a GGA that is too short still uses up the fix's one
      // chance.
      last_has_gga = true;
      if (f.size() < 10) {
        st.malformed++;
        continue;
      }
      double v;
      if (field_double(f[6], &v) && v >= 0 && v < 10) x.quality = static_cast<int>(v);
      if (field_double(f[7], &v) && v >= 0 && v < 100) x.sats = static_cast<int>(v);
      if (field_double(f[8], &v) && v >= 0) x.hdop = v;
      // Heights below sea level are allowed down to, but not including, -1000 m.
      if (field_double(f[9], &v) && v > -1000 && v < 100000) {
        x.has_alt = true;
        x.alt_m = v;
      }
    }
  }
  return fixes;
}

// Accepts 17 characters such as 20240501_123456_N, alone or followed by a dot and any extension.
// *out is written on success alone.
int SIDE_ParseName(const char *name, SideName *out) {
  if (!name) return -1;
  const size_t n = strnlen(name, 64);
  if (n < 17 || (n > 17 && name[17] != '.')) return -1;
  if (!all_digits(name, 8) || name[8] != '_' || !all_digits(name + 9, 6) || name[15] != '_') return -1;
  const char k = name[16];
  if (k != 'N' && k != 'E' && k != 'P' && k != 'M') return -1;
  SideName s;
  s.year = num(name, 4);
  s.month = num(name + 4, 2);
  s.day = num(name + 6, 2);
  s.hour = num(name + 9, 2);
  s.minute = num(name + 11, 2);
  s.second = num(name + 13, 2);
  s.kind = k;
  if (s.year < 1970 || s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.hour > 23 || s.minute > 59 ||
      s.second > 60)
    return -1;
  // Seconds since 1970 with the name's clock time taken as it stands; no time zone is applied.
  s.local_s = days_from_civil(s.year, static_cast<unsigned>(s.month), static_cast<unsigned>(s.day)) * 86400 +
              s.hour * 3600 + s.minute * 60 + s.second;
  *out = s;
  return 0;
}

const char *SIDE_KindName(char kind) {
  switch (kind) {
    case 'N': return "normal";
    case 'E': return "event";
    case 'P': return "parking";
    case 'M': return "manual";
    default: return "unknown";
  }
}

namespace {
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Offset of the first box of type `type` whose 4-byte size field is at least `min_size`, or -1.
long find_box(const uint8_t *d, size_t len, const char *type, uint32_t min_size) {
  if (!d || len < 8) return -1;
  // Searches byte by byte and does not walk the boxes, so it finds boxes nested in others. It
  // starts at 4 because the size stands before the type.
  for (size_t i = 4; i + 4 <= len; i++) {
    if (memcmp(d + i, type, 4) != 0) continue;
    const uint32_t size = be32(d + i - 4);
    // The box must fit in the data from its size field on; letters that match by chance with an
    // impossible size are passed over.
    if (size >= min_size && size <= len - (i - 4)) return static_cast<long>(i - 4);
  }
  return -1;
}
}  // namespace

int SIDE_MP4Start(const uint8_t *data, size_t len, uint64_t *local_ms) {
  // 16 bytes are the 8 of the box header and the 8 of the time read below.
  long at = find_box(data, len, "sttm", 16);
  if (at < 0) return -1;
  const uint8_t *p = data + at + 8;
  *local_ms = static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
  return 0;
}

int SIDE_MP4Length(const uint8_t *data, size_t len, uint64_t *ms) {
  long at = find_box(data, len, "mvhd", 32);
  if (at < 0) return -1;
  const uint8_t *p = data + at + 8;
  const size_t room = len - static_cast<size_t>(at) - 8;
  uint64_t scale, dur;
  // Version 1 has 64-bit creation and modification times and duration, so the time scale moves
  // from offset 12 to 20 and the duration from 16 to 24.
  if (p[0] == 1) {
    if (room < 32) return -1;
    scale = be32(p + 20);
    dur = static_cast<uint64_t>(be32(p + 24)) << 32 | be32(p + 28);
  } else {
    if (room < 20) return -1;
    scale = be32(p + 12);
    dur = be32(p + 16);
  }
  // Keeps out a division by zero and a product beyond 64 bits. With a scale of 90000, a duration
  // of 5400000 gives 60000 ms.
  if (scale == 0 || dur > UINT64_MAX / 1000) return -1;
  *ms = dur * 1000 / scale;
  return 0;
}

// Takes the card's top folder, the Roadlens folder or the Record folder itself, tried in that
// order.
int SIDE_FindRecordDir(const std::string &card_dir, std::string *record_dir, std::string *err) {
  struct stat st;
  if (stat(card_dir.c_str(), &st) != 0) {
    *err = card_dir + ": " + strerror(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = card_dir + ": not a folder";
    return -1;
  }
  std::string roadlens = find_ci(card_dir, "Roadlens");
  if (!roadlens.empty()) {
    std::string rec = find_ci(card_dir + "/" + roadlens, "Record");
    if (!rec.empty() && is_dir(card_dir + "/" + roadlens + "/" + rec)) {
      *record_dir = card_dir + "/" + roadlens + "/" + rec;
      return 0;
    }
  }
  std::string rec = find_ci(card_dir, "Record");
  // A System entry beside Record is required, so that not just any folder holding a Record folder
  // passes.
  if (!rec.empty() && is_dir(card_dir + "/" + rec) && !find_ci(card_dir, "System").empty()) {
    *record_dir = card_dir + "/" + rec;  // the Roadlens folder itself
    return 0;
  }
  std::string base = card_dir.substr(card_dir.find_last_of('/') + 1);
  // For a path ending in a slash, such as /mnt/Record/, the last part is empty; one slash is
  // removed and the name taken again.
  if (base.empty() && card_dir.size() > 1) {
    std::string trimmed = card_dir.substr(0, card_dir.size() - 1);
    base = trimmed.substr(trimmed.find_last_of('/') + 1);
  }
  if (strcasecmp(base.c_str(), "Record") == 0) {
    *record_dir = card_dir;
    return 0;
  }
  *err = card_dir + " is not a camera card: it has no Roadlens/Record folder";
  return -1;
}

// Returns -1 for read errors alone. A file that is cut or has no index gives 0 with indexed left
// unset. pread is used throughout, so the descriptor's position does not move.
int SIDE_MP4Probe(int fd, uint64_t size, SideMp4Info *out) {
  *out = SideMp4Info();
  uint8_t head[4096];
  const size_t want = size < sizeof head ? static_cast<size_t>(size) : sizeof head;
  ssize_t got = pread(fd, head, want, 0);
  if (got < 0) return -1;
  const size_t have = static_cast<size_t>(got);
  out->has_start = SIDE_MP4Start(head, have, &out->start_local_ms) == 0;
  // The top-level boxes, header by header: ftyp, free, mdat, moov (in the head while they fit).
  uint64_t at = 0;
  // The limit of 64 boxes bounds the reads on a file with many tiny ones, and at + 8 <= size makes
  // sure a plain header is there.
  for (int boxes = 0; boxes < 64 && at + 8 <= size; boxes++) {
    uint8_t h[16];
    size_t n = 16;
    if (at + 16 <= have) {
      memcpy(h, head + at, 16);
    } else {
      // At the end of the file fewer than 16 bytes may remain; the 8 of a plain header are enough
      // unless the size is in the long form.
      if (size - at < 16) n = static_cast<size_t>(size - at);
      if (pread(fd, h, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return -1;
    }
    uint64_t box = be32(h);
    // A size of 1 means that the real one follows the type as 64 bits.
    if (box == 1) {
      if (n < 16) return 0;
      box = static_cast<uint64_t>(be32(h + 8)) << 32 | be32(h + 12);
    }
    if (box == 0) return 0;  // runs to the end: an mdat still open, no index
    // A box smaller than its own header would stall or misplace the walk, and comparing with size
    // - at avoids an overflow in at + box.
    if (box < 8 || box > size - at) return 0;  // cut inside this box
    if (memcmp(h + 4, "moov", 4) == 0) {
      // mvhd is the index's first box: a small read at its start.
      uint8_t m[256];
      const size_t mn = box < sizeof m ? static_cast<size_t>(box) : sizeof m;
      if (pread(fd, m, mn, static_cast<off_t>(at)) != static_cast<ssize_t>(mn)) return -1;
      // The 8 bytes of the moov header are skipped, so the search for mvhd starts with its
      // contents.
      out->indexed = mn > 8 && SIDE_MP4Length(m + 8, mn - 8, &out->length_ms) == 0;
      return 0;
    }
    at += box;
  }
  return 0;
}

// Works from the names alone without a stat per file, so the byte sizes stay unset;
// SIDE_ListRecordings fills those in.
int SIDE_ListRecordingNames(const std::string &record_dir, std::vector<SideRecording> *out, std::string *err) {
  DIR *d = opendir(record_dir.c_str());
  if (!d) {
    *err = record_dir + ": " + strerror(errno);
    return -1;
  }
  // The names of recordings' files, sorted: a recording's files then sit side by side.
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    // Some file systems do not report a type, so an unknown one is let through.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    const char *n = e->d_name;
    // 17 characters of base name and 4 of extension.
    if (strlen(n) != 21) continue;
    const char *ext = n + 17;
    if (strcasecmp(ext, ".mp4") != 0 && strcasecmp(ext, ".3gf") != 0 && strcasecmp(ext, ".gps") != 0) continue;
    SideName sn;
    if (SIDE_ParseName(n, &sn) == 0) names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  out->clear();
  out->reserve(names.size() / 3 + 1);  // most recordings have three files
  for (const std::string &n : names) {
    // Thanks to the sorting, a base that differs from the last entry's starts a new recording.
    if (out->empty() || out->back().base.compare(0, 17, n, 0, 17) != 0) {
      out->emplace_back();
      out->back().base = n.substr(0, 17);
      SIDE_ParseName(n.c_str(), &out->back().name);
    }
    SideRecording &r = out->back();
    const char *ext = n.c_str() + 17;
    (strcasecmp(ext, ".mp4") == 0 ? r.mp4 : strcasecmp(ext, ".3gf") == 0 ? r.accel : r.gps) = n;
  }
  return 0;
}

int SIDE_ListRecordings(const std::string &record_dir, std::vector<SideRecording> *out, std::string *err) {
  DIR *d = opendir(record_dir.c_str());
  if (!d) {
    *err = record_dir + ": " + strerror(errno);
    return -1;
  }
  std::map<std::string, SideRecording> by_base;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    SideName sn;
    if (n.size() != 21 || SIDE_ParseName(n.c_str(), &sn) != 0) continue;
    std::string base = n.substr(0, 17);
    std::string *slot = nullptr;
    uint64_t *bytes = nullptr;
    // This creates the entry if it is new, which is why the failure path below removes one that
    // still has no file.
    SideRecording &r = by_base[base];
    if (ends_with_ci(n, ".mp4")) slot = &r.mp4, bytes = &r.mp4_bytes;
    else if (ends_with_ci(n, ".3gf")) slot = &r.accel, bytes = &r.accel_bytes;
    else if (ends_with_ci(n, ".gps")) slot = &r.gps, bytes = &r.gps_bytes;
    struct stat st;
    if (!slot || stat((record_dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (r.base.empty() && r.mp4.empty() && r.accel.empty() && r.gps.empty()) by_base.erase(base);
      continue;
    }
    r.base = base;
    r.name = sn;
    *slot = n;
    *bytes = static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  out->clear();
  // The map is ordered by base name, which begins with date and time.
  for (auto &kv : by_base) out->push_back(kv.second);  // names sort as recording order
  return 0;
}

namespace {
// Reads up to `max` bytes; with `whole`, a file longer than that fails with EFBIG.
int read_upto(const std::string &path, size_t max, bool whole, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is saved and put back for the caller.
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    // A file of exactly max bytes passes even with `whole`; one byte more is an error there, and
    // otherwise the rest is cut off.
    if (out->size() + static_cast<size_t>(n) > max) {
      if (!whole) {
        out->append(buf, max - out->size());
        break;
      }
      close(fd);
      errno = EFBIG;
      return -1;
    }
    out->append(buf, static_cast<size_t>(n));
    if (!whole && out->size() == max) break;
  }
  close(fd);
  return 0;
}
}  // namespace

int SIDE_ReadFile(const std::string &path, size_t max, std::string *out) { return read_upto(path, max, true, out); }
int SIDE_ReadHead(const std::string &path, size_t n, std::string *out) { return read_upto(path, n, false, out); }

int SIDE_OffsetFromFixes(const std::vector<SideFix> &fixes, int64_t *offset_ms) {
  for (const SideFix &f : fixes) {
    // Fixes without a satellite time or with a zero label are passed over; the first one with both
    // decides the offset.
    if (f.utc_ms < 0 || f.label_ms == 0) continue;
    const int64_t d = static_cast<int64_t>(f.label_ms) - f.utc_ms;
    // The difference is rounded to the nearest quarter hour, which removes small clock errors:
    // 7203000 ms is 8 quarters and gives 7200000. Negative values are rounded by their size, as
    // division truncates toward zero.
    const int64_t q = 15 * 60 * 1000;
    *offset_ms = (d >= 0 ? (d + q / 2) / q : -((-d + q / 2) / q)) * q;
    return 0;
  }
  return -1;
}

// The name gives whole seconds and the MP4 can give milliseconds. The MP4's time is taken if it
// lies from the named second to less than 2000 ms after it; otherwise, or if it cannot be read,
// the name decides.
uint64_t SIDE_RecordingStart(const std::string &record_dir, const SideRecording &r) {
  const uint64_t named = static_cast<uint64_t>(r.name.local_s) * 1000;
  std::string head;
  uint64_t v;
  if (!r.mp4.empty() && SIDE_ReadHead(record_dir + "/" + r.mp4, 4096, &head) == 0 &&
      SIDE_MP4Start(reinterpret_cast<const uint8_t *>(head.data()), head.size(), &v) == 0 && v >= named &&
      v < named + 2000)
    return v;
  return named;
}
