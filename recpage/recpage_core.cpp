// The recordings page's program (see recpage_core.h).
#include "recpage_core.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "common/bb_config.h"
#include "side_export.h"
#include "side_read.h"

namespace {

constexpr size_t kMaxSideFile = 16u << 20;  // bytes of a side file read at most
constexpr size_t kMp4Tail = 256u << 10;     // bytes of its end searched for its length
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
  for (const SideRecording &r : recs)
    if (r.base == base) return &r;
  return nullptr;
}

bool is_name(const std::string &s) {
  SideName n;
  return s.size() == 17 && SIDE_ParseName(s.c_str(), &n) == 0;
}

uint64_t start_local_ms(const std::string &dir, const SideRecording &r) { return SIDE_RecordingStart(dir, r); }

// A recording's length (ms): its MP4's, else its acceleration file's span; 0 unknown.
uint64_t length_ms(const std::string &dir, const SideRecording &r) {
  if (!r.mp4.empty() && r.mp4_bytes > 0) {
    int fd = open((dir + "/" + r.mp4).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      size_t n = r.mp4_bytes < kMp4Tail ? static_cast<size_t>(r.mp4_bytes) : kMp4Tail;
      std::string tail(n, '\0');
      ssize_t got = pread(fd, &tail[0], n, static_cast<off_t>(r.mp4_bytes - n));
      close(fd);
      uint64_t ms;
      if (got > 0 && SIDE_MP4Length(reinterpret_cast<const uint8_t *>(tail.data()), static_cast<size_t>(got), &ms) == 0)
        return ms;
    }
  }
  if (r.accel_bytes >= SIDE_3GF_RECORD) return (r.accel_bytes / SIDE_3GF_RECORD) * 100;
  return 0;
}

std::vector<SideFix> read_fixes(const std::string &dir, const SideRecording &r) {
  std::vector<SideFix> fixes;
  std::string g;
  if (!r.gps.empty() && SIDE_ReadFile(dir + "/" + r.gps, kMaxSideFile, &g) == 0)
    SIDE_GPS_Parse(g.data(), g.size(), &fixes, nullptr);
  return fixes;
}

int list(const Answer &a, const std::string &dir, const std::vector<SideRecording> &recs) {
  std::string j = "{\"recordings\":[";
  char buf[512];
  for (size_t i = 0; i < recs.size(); i++) {
    const SideRecording &r = recs[i];
    snprintf(buf, sizeof buf,
             "%s\n{\"name\":\"%s\",\"kind\":\"%s\",\"day\":\"%.8s\",\"start\":\"%04d-%02d-%02d %02d:%02d:%02d\","
             "\"start_ms\":%llu,\"length_ms\":%llu,\"mp4\":%s,\"bytes\":%llu,\"accel\":%s,\"gps\":%s}",
             i ? "," : "", r.base.c_str(), SIDE_KindName(r.name.kind), r.base.c_str(), r.name.year, r.name.month,
             r.name.day, r.name.hour, r.name.minute, r.name.second,
             static_cast<unsigned long long>(start_local_ms(dir, r)),
             static_cast<unsigned long long>(length_ms(dir, r)), r.mp4.empty() ? "false" : "true",
             static_cast<unsigned long long>(r.mp4_bytes + r.accel_bytes + r.gps_bytes),
             r.accel.empty() ? "false" : "true", r.gps.empty() ? "false" : "true");
    j += buf;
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
  snprintf(buf, sizeof buf, "{\"name\":\"%s\",\"start_ms\":%llu,\"threshold_g\":[%.5f,%.5f,%.5f],\"samples\":[",
           r.base.c_str(), static_cast<unsigned long long>(start_local_ms(dir, r)),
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

int export_file(const Answer &a, const std::string &dir, const std::vector<SideRecording> &recs,
                const std::map<std::string, std::string> &p) {
  const std::string &fmt = p.at("export");
  const auto rec = p.find("recording"), day = p.find("day");
  if (rec != p.end() && day != p.end()) return error(a, 400, "Bad Request", "recording or day, not both");
  if (rec != p.end() && !is_name(rec->second)) return error(a, 400, "Bad Request", "not a recording's name");
  if (day != p.end() && (day->second.size() != 8 || !is_name(day->second + "_000000_N")))
    return error(a, 400, "Bad Request", "day is YYYYMMDD");
  std::vector<const SideRecording *> chosen;
  for (const SideRecording &r : recs)
    if ((rec == p.end() || r.base == rec->second) && (day == p.end() || r.base.compare(0, 8, day->second) == 0))
      chosen.push_back(&r);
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

}  // namespace

int recpage_handle(const RecPageRequest &req, FILE *out) {
  Answer a{out, req.method == "HEAD"};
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
  if (dir.empty() || SIDE_ListRecordings(dir, &recs, &err) != 0)
    return error(a, 503, "Service Unavailable", "no card in the camera");
  if (p.count("list")) return list(a, dir, recs);
  if (p.count("file")) {
    const std::string &f = p["file"];
    if (f.size() != 21 || !is_name(f.substr(0, 17))) return error(a, 400, "Bad Request", "not a recording's file");
    const SideRecording *r = find(recs, f.substr(0, 17));
    const char *ext = f.c_str() + 17;
    const std::string *name = !r ? nullptr
                              : strcasecmp(ext, ".mp4") == 0 ? &r->mp4
                              : strcasecmp(ext, ".3gf") == 0 ? &r->accel
                              : strcasecmp(ext, ".gps") == 0 ? &r->gps
                                                             : nullptr;
    if (!name || name->empty()) return error(a, 404, "Not Found", "no such recording file: " + f);
    return serve_file(a, dir, *name, req.range, p.count("dl") != 0);
  }
  for (const char *what : {"accel", "track"}) {
    if (!p.count(what)) continue;
    if (!is_name(p[what])) return error(a, 400, "Bad Request", "not a recording's name");
    const SideRecording *r = find(recs, p[what]);
    if (!r) return error(a, 404, "Not Found", "no such recording: " + p[what]);
    return what[0] == 'a' ? accel_json(a, dir, *r, req.config_ini) : track_json(a, dir, *r);
  }
  if (p.count("export")) return export_file(a, dir, recs, p);
  return error(a, 400, "Bad Request", "unknown request");
}
