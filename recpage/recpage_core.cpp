// The recordings page's program (see recpage_core.h).
#include "recpage_core.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "common/bb_config.h"
#include "side_export.h"
#include "side_read.h"

namespace {

constexpr size_t kMaxSideFile = 16u << 20;  // bytes of a side file read at most
// The camera judges an impact by the change of a sample from each of those of the last 2 s (per
// axis, against that axis's threshold), not by the acceleration itself: the page draws it so.
constexpr unsigned kImpactWindowMs = 2000;
constexpr size_t kChunk = 64u << 10;        // bytes sent at a time
// An open range ("bytes=A-", what a player asks for) is answered with at most this many bytes; the
// player asks again for the rest. A player that reads on slowly, or seeks, then never holds a
// program (and the card) busy for a whole recording.
constexpr uint64_t kOpenRangeMax = 2u << 20;

struct Answer {
  FILE *out;
  bool head;  // HEAD: headers only
};

int error(const Answer &a, int status, const char *reason, const std::string &msg) {
  std::string body = "{\"error\":\"" + SIDE_JsonEscape(msg) + "\"}\n";
  fprintf(a.out, "Status: %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
          "Cache-Control: no-store\r\n\r\n", status, reason, body.size());
  if (!a.head) fwrite(body.data(), 1, body.size(), a.out);
  fflush(a.out);
  return status;
}

int send_text(const Answer &a, const char *type, const std::string &body, const std::string &download = "") {
  fprintf(a.out, "Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n", type,
          body.size());
  if (!download.empty()) fprintf(a.out, "Content-Disposition: attachment; filename=\"%s\"\r\n", download.c_str());
  fputs("\r\n", a.out);
  if (!a.head) fwrite(body.data(), 1, body.size(), a.out);
  fflush(a.out);
  return 200;
}

// The query's parameters; false when it is too long, repeats a key or holds a character that no
// parameter of ours has.
bool parse_query(const std::string &q, std::map<std::string, std::string> *p) {
  if (q.size() > RECPAGE_QUERY_MAX) return false;
  size_t at = 0;
  while (at <= q.size()) {
    size_t amp = q.find('&', at);
    if (amp == std::string::npos) amp = q.size();
    std::string kv = q.substr(at, amp - at);
    at = amp + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    for (char c : k + v)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
        return false;
    if (p->count(k)) return false;
    (*p)[k] = v;
  }
  return true;
}

const SideRecording *find(const std::vector<SideRecording> &recs, const std::string &base) {
  // The list is in name order.
  auto it = std::lower_bound(recs.begin(), recs.end(), base,
                             [](const SideRecording &r, const std::string &b) { return r.base < b; });
  return it != recs.end() && it->base == base ? &*it : nullptr;
}

bool is_name(const std::string &s) {
  SideName n;
  return s.size() == 17 && SIDE_ParseName(s.c_str(), &n) == 0;
}

uint64_t start_local_ms(const std::string &dir, const SideRecording &r) { return SIDE_RecordingStart(dir, r); }

// The byte counts of a recording's files (the listing has only their names); a name that is not a
// regular file (a link planted on the card) is dropped.
void fill_sizes(const std::string &dir, SideRecording *r) {
  for (auto f : {std::make_pair(&r->mp4, &r->mp4_bytes), std::make_pair(&r->accel, &r->accel_bytes),
                 std::make_pair(&r->gps, &r->gps_bytes)}) {
    struct stat st;
    if (f.first->empty()) continue;
    if (lstat((dir + "/" + *f.first).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      f.first->clear();
      *f.second = 0;
    } else {
      *f.second = static_cast<uint64_t>(st.st_size);
    }
  }
}

// What the page shows of a recording: its start, length and whether its video can be played.
struct Examined {
  uint64_t start_ms = 0;   // local time
  uint64_t length_ms = 0;  // 0 unknown
  const char *state = "none";  // "whole", "recording" (being written), "cut" (no index yet), "none" (no video)
};

// Examines one recording (sizes filled): its MP4's head and box headers, a few small reads.
// `newest`: it is the newest recording of its kind, the one the camera may be writing now.
Examined examine(const std::string &dir, const SideRecording &r, bool newest, int64_t now_s) {
  Examined e;
  e.start_ms = static_cast<uint64_t>(r.name.local_s) * 1000;
  if (!r.mp4.empty()) {
    int fd = open((dir + "/" + r.mp4).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    SideMp4Info info;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && SIDE_MP4Probe(fd, static_cast<uint64_t>(st.st_size), &info) == 0) {
      // The header's start when it agrees with the name (it carries the milliseconds).
      if (info.has_start && info.start_local_ms >= e.start_ms && info.start_local_ms < e.start_ms + 2000)
        e.start_ms = info.start_local_ms;
      if (info.indexed) {
        e.state = "whole";
        e.length_ms = info.length_ms;
      } else {
        e.state = newest && now_s - static_cast<int64_t>(st.st_mtime) <= RECPAGE_WRITING_S ? "recording" : "cut";
      }
    } else {
      e.state = "cut";
    }
    if (fd >= 0) close(fd);
  }
  if (e.length_ms == 0 && r.accel_bytes >= SIDE_3GF_RECORD) e.length_ms = (r.accel_bytes / SIDE_3GF_RECORD) * 100;
  return e;
}

std::vector<SideFix> read_fixes(const std::string &dir, const SideRecording &r) {
  std::vector<SideFix> fixes;
  std::string g;
  if (!r.gps.empty() && SIDE_ReadFile(dir + "/" + r.gps, kMaxSideFile, &g) == 0)
    SIDE_GPS_Parse(g.data(), g.size(), &fixes, nullptr);
  return fixes;
}

// The newest recording of each kind: the one that may be being written.
std::map<char, std::string> newest_of_kind(const std::vector<SideRecording> &recs) {
  std::map<char, std::string> n;
  for (const SideRecording &r : recs) n[r.name.kind] = r.base;  // oldest first: the last one stays
  return n;
}

// The days (newest first) with their counts per kind, and the recordings of one day in full.
int list(const Answer &a, const std::string &dir, const std::vector<SideRecording> &recs, const std::string &want,
         int64_t now_s) {
  std::map<std::string, std::map<char, unsigned>> days;
  for (const SideRecording &r : recs) {
    if (days.empty() || days.rbegin()->first.compare(0, 8, r.base, 0, 8) != 0) days[r.base.substr(0, 8)];
    days.rbegin()->second[r.name.kind]++;  // in name order: a day's recordings come together
  }
  std::string day = want;
  if (day.empty() && !days.empty()) day = days.rbegin()->first;
  if (!want.empty() && !days.count(want)) return error(a, 404, "Not Found", "no recording on " + want);
  std::string j = "{\"days\":[";
  char buf[512];
  bool first = true;
  for (auto d = days.rbegin(); d != days.rend(); ++d) {
    snprintf(buf, sizeof buf, "%s\n{\"day\":\"%s\",\"normal\":%u,\"event\":%u,\"parking\":%u,\"manual\":%u}",
             first ? "" : ",", d->first.c_str(), d->second['N'], d->second['E'], d->second['P'], d->second['M']);
    j += buf;
    first = false;
  }
  j += "\n],\"day\":\"" + day + "\",\"recordings\":[";
  const std::map<char, std::string> newest = newest_of_kind(recs);
  first = true;
  // The day's recordings: a run of the list, which is in name order.
  auto from = std::lower_bound(recs.begin(), recs.end(), day,
                               [](const SideRecording &r, const std::string &d) { return r.base.compare(0, 8, d) < 0; });
  for (auto it = from; it != recs.end() && it->base.compare(0, 8, day) == 0; ++it) {
    SideRecording r = *it;
    fill_sizes(dir, &r);
    if (r.mp4.empty() && r.accel.empty() && r.gps.empty()) continue;
    const Examined e = examine(dir, r, newest.at(r.name.kind) == r.base, now_s);
    snprintf(buf, sizeof buf,
             "%s\n{\"name\":\"%s\",\"kind\":\"%s\",\"day\":\"%.8s\",\"start\":\"%04d-%02d-%02d %02d:%02d:%02d\","
             "\"start_ms\":%llu,\"length_ms\":%llu,\"mp4\":%s,\"state\":\"%s\",\"bytes\":%llu,\"accel\":%s,"
             "\"gps\":%s}",
             first ? "" : ",", r.base.c_str(), SIDE_KindName(r.name.kind), r.base.c_str(), r.name.year, r.name.month,
             r.name.day, r.name.hour, r.name.minute, r.name.second, static_cast<unsigned long long>(e.start_ms),
             static_cast<unsigned long long>(e.length_ms), r.mp4.empty() ? "false" : "true", e.state,
             static_cast<unsigned long long>(r.mp4_bytes + r.accel_bytes + r.gps_bytes),
             r.accel.empty() ? "false" : "true", r.gps.empty() ? "false" : "true");
    j += buf;
    first = false;
  }
  j += "\n]}\n";
  return send_text(a, "application/json", j);
}

// "bytes=A-B", "bytes=A-" or "bytes=-N" against a file of `size` bytes. 1 a range, 0 none asked
// (or one we do not serve: several ranges), -1 not satisfiable.
int parse_range(const std::string &h, uint64_t size, uint64_t *from, uint64_t *to) {
  if (h.empty()) return 0;
  if (h.compare(0, 6, "bytes=") != 0 || h.find(',') != std::string::npos) return 0;
  std::string r = h.substr(6);
  size_t dash = r.find('-');
  if (dash == std::string::npos || r.size() > 41) return -1;
  std::string a = r.substr(0, dash), b = r.substr(dash + 1);
  auto digits = [](const std::string &s) { return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos; };
  if (a.empty()) {
    if (!digits(b)) return -1;
    uint64_t n = strtoull(b.c_str(), nullptr, 10);
    if (n == 0 || size == 0) return -1;
    *from = n >= size ? 0 : size - n;
    *to = size - 1;
    return 1;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return -1;
  *from = strtoull(a.c_str(), nullptr, 10);
  *to = b.empty() ? size - 1 : strtoull(b.c_str(), nullptr, 10);
  if (*from >= size || *to < *from) return -1;
  if (b.empty() && *to - *from >= kOpenRangeMax) *to = *from + kOpenRangeMax - 1;
  if (*to >= size) *to = size - 1;
  return 1;
}

int serve_file(const Answer &a, const std::string &dir, const std::string &file, const std::string &range, bool dl) {
  // Opened once: what is sent comes from this descriptor, even when the recording is deleted
  // meanwhile (the card space manager makes room while someone watches).
  int fd = open((dir + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return error(a, 404, "Not Found", "no such recording file: " + file);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t from = 0, to = size ? size - 1 : 0;
  int r = parse_range(range, size, &from, &to);
  if (r < 0) {
    close(fd);
    fprintf(a.out, "Status: 416 Range Not Satisfiable\r\nContent-Range: bytes */%llu\r\nContent-Length: 0\r\n\r\n",
            static_cast<unsigned long long>(size));
    fflush(a.out);
    return 416;
  }
  const char *type = strcasecmp(file.c_str() + file.size() - 4, ".mp4") == 0 ? "video/mp4"
                     : strcasecmp(file.c_str() + file.size() - 4, ".gps") == 0 ? "text/plain; charset=us-ascii"
                                                                                 : "application/octet-stream";
  const uint64_t len = size ? to - from + 1 : 0;
  fprintf(a.out, "Status: %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\nAccept-Ranges: bytes\r\n",
          r ? "206 Partial Content" : "200 OK", type, static_cast<unsigned long long>(len));
  if (r)
    fprintf(a.out, "Content-Range: bytes %llu-%llu/%llu\r\n", static_cast<unsigned long long>(from),
            static_cast<unsigned long long>(to), static_cast<unsigned long long>(size));
  if (dl) fprintf(a.out, "Content-Disposition: attachment; filename=\"%s\"\r\n", file.c_str());
  fputs("\r\n", a.out);
  if (!a.head) {
    std::vector<char> buf(kChunk);
    uint64_t at = from, left = len;
    while (left > 0) {
      ssize_t n = pread(fd, buf.data(), left < kChunk ? static_cast<size_t>(left) : kChunk, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // cut short (a failing card): the client sees fewer bytes than announced
      if (fwrite(buf.data(), 1, static_cast<size_t>(n), a.out) != static_cast<size_t>(n)) break;  // client gone
      at += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }
  close(fd);
  fflush(a.out);
  return r ? 206 : 200;
}

int accel_json(const Answer &a, const std::string &dir, const SideRecording &r, const std::string &config_ini) {
  std::string bytes;
  if (r.accel.empty() || SIDE_ReadFile(dir + "/" + r.accel, kMaxSideFile, &bytes) != 0)
    return error(a, 404, "Not Found", "no acceleration file for " + r.base);
  std::vector<SideAccel> s;
  SIDE_3GF_Parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &s, nullptr);
  BBConfig cfg, def;
  config_load_defaults(&cfg);
  if (FILE *f = fopen(config_ini.c_str(), "r")) {
    ConfigEnv env{};
    config_parse_stream(f, &cfg, &def, &env);
    fclose(f);
  }
  const bool parking = r.name.kind == 'P';
  char buf[160];
  snprintf(buf, sizeof buf,
           "{\"name\":\"%s\",\"start_ms\":%llu,\"window_ms\":%u,\"threshold_g\":[%.5f,%.5f,%.5f],\"samples\":[",
           r.base.c_str(), static_cast<unsigned long long>(start_local_ms(dir, r)), kImpactWindowMs,
           (parking ? cfg.g3_modsensitivity_x : cfg.g3_sensitivity_x) / SIDE_COUNTS_PER_G,
           (parking ? cfg.g3_modsensitivity_y : cfg.g3_sensitivity_y) / SIDE_COUNTS_PER_G,
           (parking ? cfg.g3_modsensitivity_z : cfg.g3_sensitivity_z) / SIDE_COUNTS_PER_G);
  std::string j = buf;
  for (size_t i = 0; i < s.size(); i++) {
    snprintf(buf, sizeof buf, "%s[%u,%.4f,%.4f,%.4f]", i ? "," : "", s[i].t_ms, s[i].x / SIDE_COUNTS_PER_G,
             s[i].y / SIDE_COUNTS_PER_G, s[i].z / SIDE_COUNTS_PER_G);
    j += buf;
  }
  j += "]}\n";
  return send_text(a, "application/json", j);
}

int track_json(const Answer &a, const std::string &dir, const SideRecording &r) {
  if (r.gps.empty()) return error(a, 404, "Not Found", "no position file for " + r.base);
  std::vector<SideFix> fixes = read_fixes(dir, r);
  const uint64_t start = start_local_ms(dir, r);
  char buf[200];
  snprintf(buf, sizeof buf, "{\"name\":\"%s\",\"start_ms\":%llu,\"points\":[", r.base.c_str(),
           static_cast<unsigned long long>(start));
  std::string j = buf;
  bool first = true;
  for (const SideFix &f : fixes) {
    if (!f.valid) continue;
    // Time into the recording: the block's label and the start are both the camera's local time.
    const long long t = static_cast<long long>(f.label_ms) - static_cast<long long>(start);
    snprintf(buf, sizeof buf, "%s[%lld,%.7f,%.7f,%.1f,%.1f]", first ? "" : ",", t, f.lat, f.lon, f.kmh,
             f.has_alt ? f.alt_m : 0.0);
    j += buf;
    first = false;
  }
  j += "]}\n";
  return send_text(a, "application/json", j);
}

int export_file(const Answer &a, const std::string &dir, std::vector<SideRecording> &recs,
                const std::map<std::string, std::string> &p) {
  const std::string &fmt = p.at("export");
  const auto rec = p.find("recording"), day = p.find("day");
  if (rec != p.end() && day != p.end()) return error(a, 400, "Bad Request", "recording or day, not both");
  if (rec != p.end() && !is_name(rec->second)) return error(a, 400, "Bad Request", "not a recording's name");
  if (day != p.end() && (day->second.size() != 8 || !is_name(day->second + "_000000_N")))
    return error(a, 400, "Bad Request", "day is YYYYMMDD");
  std::vector<const SideRecording *> chosen;
  for (SideRecording &r : recs)
    if ((rec == p.end() || r.base == rec->second) && (day == p.end() || r.base.compare(0, 8, day->second) == 0)) {
      fill_sizes(dir, &r);
      chosen.push_back(&r);
    }
  if (chosen.empty()) return error(a, 404, "Not Found", "no such recording on the card");
  const std::string stem = rec != p.end() ? rec->second : day != p.end() ? day->second : "roadlens";
  std::string text;
  if (fmt == "accel") {
    std::vector<SideAccelTrack> tracks;
    for (const SideRecording *r : chosen) {
      std::string bytes;
      if (r->accel.empty() || SIDE_ReadFile(dir + "/" + r->accel, kMaxSideFile, &bytes) != 0) continue;
      SideAccelTrack t{r->base, 0, {}};
      SIDE_3GF_Parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &t.samples, nullptr);
      // UTC from the camera's own zone (this program runs on it), or from the fixes beside it.
      const uint64_t local = start_local_ms(dir, *r);
      time_t s = static_cast<time_t>(local / 1000);
      struct tm tm;
      gmtime_r(&s, &tm);
      tm.tm_isdst = -1;
      int64_t offset = (static_cast<int64_t>(local / 1000) - static_cast<int64_t>(mktime(&tm))) * 1000;
      SIDE_OffsetFromFixes(read_fixes(dir, *r), &offset);
      t.start_utc_ms = static_cast<int64_t>(local) - offset;
      tracks.push_back(t);
    }
    if (SIDE_WriteAccelCsv(tracks, &text) == 0) return error(a, 404, "Not Found", "no acceleration samples");
    return send_text(a, "text/csv", text, stem + "_accel.csv");
  }
  SIDE_FORMAT f;
  const char *type, *ext;
  if (fmt == "gpx") f = SIDE_FORMAT_GPX, type = "application/gpx+xml", ext = ".gpx";
  else if (fmt == "geojson") f = SIDE_FORMAT_GEOJSON, type = "application/geo+json", ext = ".geojson";
  else if (fmt == "csv") f = SIDE_FORMAT_CSV, type = "text/csv", ext = "_track.csv";
  else return error(a, 400, "Bad Request", "export is gpx, geojson, csv or accel");
  std::vector<SideTrack> tracks;
  for (const SideRecording *r : chosen) tracks.push_back({r->base, r->name.kind, read_fixes(dir, *r)});
  if (SIDE_WriteTrack(f, tracks, &text) == 0) return error(a, 404, "Not Found", "no position with a fix");
  return send_text(a, type, text, stem + ext);
}


// ---- A day's event recordings as one ZIP file (stored, not compressed: video does not shrink) ----

uint32_t crc_table[256];
void crc_init() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}
uint32_t crc_update(uint32_t crc, const char *p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = crc_table[(crc ^ static_cast<uint8_t>(p[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
void le16(std::string *s, unsigned v) { s->push_back(static_cast<char>(v)), s->push_back(static_cast<char>(v >> 8)); }
void le32(std::string *s, uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); }

struct ZipMember {
  std::string name;
  int fd;
  uint32_t size, crc, offset;
  uint16_t dos_time, dos_date;
};

// The members' bytes follow their local headers; each member's CRC, known only once it is sent,
// comes in a data descriptor behind it, so the answer streams and its length is known up front.
int events_zip(const Answer &a, const std::string &dir, const std::vector<SideRecording> &recs,
               const std::string &day, int64_t now_s) {
  if (day.size() != 8 || !is_name(day + "_000000_N")) return error(a, 400, "Bad Request", "events is YYYYMMDD");
  const std::map<char, std::string> newest = newest_of_kind(recs);
  std::vector<ZipMember> members;
  uint64_t total = 22, local_bytes = 0;  // the whole answer; the members with their headers
  auto close_all = [&]() {
    for (ZipMember &m : members) close(m.fd);
  };
  for (const SideRecording &listed : recs) {
    if (listed.base.compare(0, 8, day) != 0 || listed.name.kind == 'N') continue;
    SideRecording r = listed;
    fill_sizes(dir, &r);
    // Only what is finished: a video still being written or not yet repaired would not play.
    if (!r.mp4.empty() && strcmp(examine(dir, r, newest.at(r.name.kind) == r.base, now_s).state, "whole") != 0)
      continue;
    for (const std::string *f : {&r.mp4, &r.accel, &r.gps}) {
      if (f->empty()) continue;
      int fd = open((dir + "/" + *f).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= 0xFFFFFFFFll) {
        if (fd >= 0) close(fd);
        continue;
      }
      ZipMember m{*f, fd, static_cast<uint32_t>(st.st_size), 0, 0, 0, 0};
      m.dos_time = static_cast<uint16_t>(r.name.hour << 11 | r.name.minute << 5 | r.name.second / 2);
      m.dos_date = static_cast<uint16_t>((r.name.year - 1980) << 9 | r.name.month << 5 | r.name.day);
      m.offset = static_cast<uint32_t>(local_bytes);
      local_bytes += 30 + m.name.size() + m.size + 16;
      total += 30 + m.name.size() + m.size + 16 + 46 + m.name.size();
      members.push_back(m);
      if (total >= 0xFFFFFFFFull) {
        close_all();
        return error(a, 413, "Payload Too Large", "the day's events exceed 4 GB: download them one by one");
      }
    }
  }
  if (members.empty()) return error(a, 404, "Not Found", "no finished event recording on " + day);
  fprintf(a.out,
          "Status: 200 OK\r\nContent-Type: application/zip\r\nContent-Length: %llu\r\nCache-Control: no-store\r\n"
          "Content-Disposition: attachment; filename=\"%s_events.zip\"\r\n\r\n",
          static_cast<unsigned long long>(total), day.c_str());
  if (a.head) {
    close_all();
    fflush(a.out);
    return 200;
  }
  crc_init();
  std::vector<char> buf(kChunk);
  for (ZipMember &m : members) {
    std::string h;
    le32(&h, 0x04034b50), le16(&h, 20), le16(&h, 8), le16(&h, 0), le16(&h, m.dos_time), le16(&h, m.dos_date);
    le32(&h, 0), le32(&h, 0), le32(&h, 0), le16(&h, static_cast<unsigned>(m.name.size())), le16(&h, 0);
    h += m.name;
    fwrite(h.data(), 1, h.size(), a.out);
    uint32_t at = 0, crc = 0;
    while (at < m.size) {
      const size_t want = m.size - at < kChunk ? m.size - at : kChunk;
      ssize_t n = pread(m.fd, buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) memset(buf.data(), 0, want), n = static_cast<ssize_t>(want);  // a failing card: zeros, CRC tells
      crc = crc_update(crc, buf.data(), static_cast<size_t>(n));
      if (fwrite(buf.data(), 1, static_cast<size_t>(n), a.out) != static_cast<size_t>(n)) {
        close_all();
        return 200;  // the client went away
      }
      at += static_cast<uint32_t>(n);
    }
    m.crc = crc;
    std::string d;
    le32(&d, 0x08074b50), le32(&d, m.crc), le32(&d, m.size), le32(&d, m.size);
    fwrite(d.data(), 1, d.size(), a.out);
  }
  std::string c;
  for (const ZipMember &m : members) {
    le32(&c, 0x02014b50), le16(&c, 20), le16(&c, 20), le16(&c, 8), le16(&c, 0), le16(&c, m.dos_time);
    le16(&c, m.dos_date), le32(&c, m.crc), le32(&c, m.size), le32(&c, m.size);
    le16(&c, static_cast<unsigned>(m.name.size())), le16(&c, 0), le16(&c, 0), le16(&c, 0), le16(&c, 0);
    le32(&c, 0), le32(&c, m.offset);
    c += m.name;
  }
  const uint32_t cd_at = static_cast<uint32_t>(total - 22 - c.size());
  const uint32_t cd_size = static_cast<uint32_t>(c.size());
  le32(&c, 0x06054b50), le16(&c, 0), le16(&c, 0), le16(&c, static_cast<unsigned>(members.size()));
  le16(&c, static_cast<unsigned>(members.size())), le32(&c, cd_size), le32(&c, cd_at), le16(&c, 0);
  fwrite(c.data(), 1, c.size(), a.out);
  close_all();
  fflush(a.out);
  return 200;
}

// ---- The login ----

int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : c == '/' ? 63 : -1;
}
// "Basic BASE64(id:password)" into its two parts; false when it is not that.
bool basic_login(const std::string &h, std::string *id, std::string *pw) {
  if (h.size() < 6 || strncasecmp(h.c_str(), "Basic ", 6) != 0 || h.size() > 512) return false;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  size_t i = 6;
  while (i < h.size() && h[i] == ' ') i++;
  for (; i < h.size() && h[i] != '='; i++) {
    int v = b64(h[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  size_t colon = out.find(':');
  if (colon == std::string::npos) return false;
  *id = out.substr(0, colon);
  *pw = out.substr(colon + 1);
  return true;
}
// Compares without stopping at the first difference (the time says nothing of the password).
bool same(const std::string &a, const std::string &b) {
  unsigned d = a.size() != b.size();
  for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned>(a[i] ^ b[i < b.size() ? i : 0]);
  return d == 0;
}

// The failed logins so far: "FAILURES LAST_FAILURE_S REFUSED_UNTIL_S", kept under a lock.
struct LoginState {
  int fd = -1;
  long failures = 0;
  long long last = 0, until = 0;
};
void state_open(const std::string &path, LoginState *s) {
  if (path.empty()) return;
  s->fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s->fd < 0) return;
  flock(s->fd, LOCK_EX);
  char buf[96] = "";
  ssize_t n = pread(s->fd, buf, sizeof buf - 1, 0);
  if (n > 0 && sscanf(buf, "%ld %lld %lld", &s->failures, &s->last, &s->until) != 3) s->failures = s->last = s->until = 0;
  if (s->failures < 0) s->failures = 0;
}
void state_save(LoginState *s) {
  if (s->fd < 0) return;
  char buf[96];
  int n = snprintf(buf, sizeof buf, "%ld %lld %lld\n", s->failures, s->last, s->until);
  if (ftruncate(s->fd, 0) == 0 && pwrite(s->fd, buf, static_cast<size_t>(n), 0) == n) {}
}
void state_close(LoginState *s) {
  if (s->fd >= 0) close(s->fd);  // the lock goes with it
  s->fd = -1;
}

void log_line(const RecPageRequest &req, const std::string &what) {
  if (!req.log) return;
  std::string from;
  for (char c : req.remote.substr(0, 64))
    if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':') from += c;
  std::string line = "[recpage]EOUT_WEB_LOGIN " + what + " from " + (from.empty() ? "?" : from) + "\n";
  req.log(line.c_str());
}

int refuse(const Answer &a, const char *msg, long long retry_s) {
  std::string body = std::string("{\"error\":\"") + msg + "\"}\n";
  fprintf(a.out, "Status: 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Roadlens camera\", charset=\"UTF-8\"\r\n");
  if (retry_s > 0) fprintf(a.out, "Retry-After: %lld\r\n", retry_s);
  fprintf(a.out, "Content-Type: application/json\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n\r\n", body.size());
  if (!a.head) fwrite(body.data(), 1, body.size(), a.out);
  fflush(a.out);
  return 401;
}

// 0 when the request carries the camera's login; else the 401 sent.
int check_login(const Answer &a, const RecPageRequest &req, int64_t now) {
  std::string id, pw;
  if (req.authorization.empty()) {
    log_line(req, "no login");
    return refuse(a, "the camera's web login is needed", 0);
  }
  LoginState st;
  state_open(req.login_state, &st);
  if (st.failures > 0 && now - st.last > RECPAGE_LOGIN_FORGET_S) st.failures = 0, st.until = 0;
  if (now < st.until) {
    // Refused unchecked: a guess made now tells nothing, so guessing goes no faster than the wait.
    const long long wait = st.until - now;
    state_close(&st);
    log_line(req, "login refused unchecked after " + std::to_string(st.failures) + " failures (" +
                      std::to_string(wait) + " s to wait)");
    return refuse(a, "too many wrong logins: try again later", wait);
  }
  const bool ok = basic_login(req.authorization, &id, &pw) && !req.login_id.empty() &&
                  same(id, req.login_id) & same(pw, req.login_pw);
  if (ok) {
    if (st.failures != 0 || st.until != 0) {
      st.failures = 0, st.until = 0;
      state_save(&st);
    }
    state_close(&st);
    return 0;
  }
  st.failures++;
  st.last = now;
  long long wait = 0;
  if (st.failures >= RECPAGE_LOGIN_FREE_TRIES) {
    const long extra = st.failures - RECPAGE_LOGIN_FREE_TRIES;
    wait = extra >= 6 ? RECPAGE_LOGIN_WAIT_MAX_S : std::min<long long>(1ll << extra, RECPAGE_LOGIN_WAIT_MAX_S);
    st.until = now + wait;
  }
  state_save(&st);
  state_close(&st);
  log_line(req, "wrong login (" + std::to_string(st.failures) + " in a row)");
  return refuse(a, "wrong login", wait);
}

}  // namespace

int recpage_handle(const RecPageRequest &req, FILE *out) {
  Answer a{out, req.method == "HEAD"};
  const int64_t now = req.now_s ? req.now_s : static_cast<int64_t>(time(nullptr));
  if (int refused = check_login(a, req, now)) return refused;
  if (req.method != "GET" && req.method != "HEAD") {
    fputs("Status: 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n\r\n", out);
    fflush(out);
    return 405;
  }
  if (req.query.size() > RECPAGE_QUERY_MAX) return error(a, 414, "URI Too Long", "request too long");
  std::map<std::string, std::string> p;
  if (!parse_query(req.query, &p)) return error(a, 400, "Bad Request", "malformed request");
  std::string dir = req.record_dir, err;
  std::vector<SideRecording> recs;
  // Names only: a card of many thousands of recordings is listed without opening them; what a
  // request needs of one recording is read for that one.
  if (dir.empty() || SIDE_ListRecordingNames(dir, &recs, &err) != 0)
    return error(a, 503, "Service Unavailable", "no card in the camera");
  if (p.count("list")) {
    const std::string day = p.count("day") ? p["day"] : "";
    if (!day.empty() && (day.size() != 8 || !is_name(day + "_000000_N")))
      return error(a, 400, "Bad Request", "day is YYYYMMDD");
    return list(a, dir, recs, day, now);
  }
  if (p.count("file")) {
    const std::string &f = p["file"];
    if (f.size() != 21 || !is_name(f.substr(0, 17))) return error(a, 400, "Bad Request", "not a recording's file");
    const SideRecording *found = find(recs, f.substr(0, 17));
    SideRecording r;
    if (found) r = *found, fill_sizes(dir, &r);
    const char *ext = f.c_str() + 17;
    const bool video = strcasecmp(ext, ".mp4") == 0;
    const std::string *name = !found ? nullptr
                              : video ? &r.mp4
                              : strcasecmp(ext, ".3gf") == 0 ? &r.accel
                              : strcasecmp(ext, ".gps") == 0 ? &r.gps
                                                             : nullptr;
    if (!name || name->empty()) return error(a, 404, "Not Found", "no such recording file: " + f);
    if (video) {
      const Examined e = examine(dir, r, newest_of_kind(recs).at(r.name.kind) == r.base, now);
      if (strcmp(e.state, "recording") == 0)
        return error(a, 409, "Conflict", "still being recorded: it plays once the camera has finished it");
      if (strcmp(e.state, "cut") == 0)
        return error(a, 409, "Conflict", "cut off without its index and not yet repaired: the camera repairs it after it starts");
    }
    return serve_file(a, dir, *name, req.range, p.count("dl") != 0);
  }
  for (const char *what : {"accel", "track"}) {
    if (!p.count(what)) continue;
    if (!is_name(p[what])) return error(a, 400, "Bad Request", "not a recording's name");
    const SideRecording *found = find(recs, p[what]);
    if (!found) return error(a, 404, "Not Found", "no such recording: " + p[what]);
    SideRecording r = *found;
    fill_sizes(dir, &r);
    return what[0] == 'a' ? accel_json(a, dir, r, req.config_ini) : track_json(a, dir, r);
  }
  if (p.count("export")) return export_file(a, dir, recs, p);
  if (p.count("events")) return events_zip(a, dir, recs, p["events"], now);
  return error(a, 400, "Bad Request", "unknown request");
}
