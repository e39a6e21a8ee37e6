// cardexport: the drive on a copy of the camera's card as files that map and data tools read.
//
//   cardexport CARD_DIR --gpx|--geojson|--csv|--accel [--day YYYYMMDD | --recording NAME] [-o OUT]
//
// The track (from the ".gps" position files) as GPX 1.1, GeoJSON or CSV, or the acceleration (from
// the ".3gf" files) as CSV with UTC times and values in g; for the whole card, one day, or one
// recording. The card is only read.
//
// Exit status: 0 written, 1 input or output failed, 2 wrong usage, 3 not a card, 4 nothing to export.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/bb_config.h"
#include "common/zone_table.h"
#include "side_export.h"
#include "side_read.h"

namespace {

enum { EXIT_WRITTEN = 0, EXIT_IO = 1, EXIT_USAGE = 2, EXIT_NOT_CARD = 3, EXIT_NOTHING = 4 };

constexpr size_t kMaxSideFile = 64u << 20;  // bytes: far above a 3-minute recording's side files

const char kUsage[] =
    "usage: cardexport CARD_DIR --gpx|--geojson|--csv|--accel [--day YYYYMMDD | --recording NAME] [-o OUT]\n"
    "Exports the drive recorded on a copy of the camera's card (CARD_DIR holds the Roadlens folder).\n"
    "  --gpx          the track as GPX 1.1 (one track per recording)\n"
    "  --geojson      the track as GeoJSON (one feature per recording)\n"
    "  --csv          the track as CSV: UTC date and time, lat, lon, altitude (m), speed (km/h), ...\n"
    "  --accel        the acceleration as CSV: UTC time, ms into the recording, x, y, z in g\n"
    "  --day DAY      only the recordings started on DAY (YYYYMMDD, the camera's local date)\n"
    "  --recording N  only recording N (its name, e.g. 20240501_100000_N)\n"
    "  -o OUT         write to OUT instead of standard output\n";

int usage(const char *why) {
  fprintf(stderr, "cardexport: %s\n%s", why, kUsage);
  return EXIT_USAGE;
}

// The camera's zone from the card's config.ini, read by the camera's own parser (so a value out of
// range is the zone the camera uses too); "" when the card has no config.ini.
std::string card_zone(const std::string &record_dir) {
  std::string text;
  const std::string roadlens = record_dir.substr(0, record_dir.find_last_of('/'));
  for (const char *name : {"/Config/config.ini", "/config/config.ini", "/CONFIG/CONFIG.INI"}) {
    if (SIDE_ReadFile(roadlens + name, 1 << 20, &text) == 0) break;
    text.clear();
  }
  if (text.empty()) return "";
  FILE *f = fmemopen(&text[0], text.size(), "r");
  if (f == nullptr) return "";
  BBConfig cfg, defs;
  const ConfigEnv quiet = {false, nullptr, nullptr, nullptr, nullptr};  // no mixer, no network, no trace
  const int rc = config_parse_stream(f, &cfg, &defs, &quiet);
  fclose(f);
  const char *z = rc == 0 ? zone_name(cfg.time_zone_index) : nullptr;
  return z ? z : "";
}

// Local time minus UTC (ms) in `zone` at local time `local_s`.
int64_t zone_offset_ms(const std::string &zone, int64_t local_s) {
  if (zone.empty()) return 0;
  setenv("TZ", (":" + zone).c_str(), 1);
  tzset();
  time_t t = static_cast<time_t>(local_s);
  struct tm tm;
  gmtime_r(&t, &tm);  // the local wall time's fields
  tm.tm_isdst = -1;
  time_t utc = mktime(&tm);
  return (local_s - static_cast<int64_t>(utc)) * 1000;
}

int write_out(const std::string &path, const std::string &text) {
  if (path.empty() || path == "-") {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      fprintf(stderr, "cardexport: cannot write the export: %s\n", strerror(errno));
      return EXIT_IO;
    }
    return EXIT_WRITTEN;
  }
  // Written beside, then renamed: a failed export never leaves a cut file under the name asked for.
  const std::string tmp = path + ".part";
  FILE *fp = fopen(tmp.c_str(), "wb");
  if (!fp) {
    fprintf(stderr, "cardexport: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
    return EXIT_IO;
  }
  bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  ok = fflush(fp) == 0 && ok;
  ok = fsync(fileno(fp)) == 0 && ok;
  int e = errno;
  ok = fclose(fp) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    fprintf(stderr, "cardexport: cannot write %s: %s\n", path.c_str(), strerror(e));
    unlink(tmp.c_str());
    return EXIT_IO;
  }
  return EXIT_WRITTEN;
}

}  // namespace

int main(int argc, char **argv) {
  std::string card, out, day, one;
  int format = -1;  // SIDE_FORMAT, or 3 for the acceleration
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    int f = a == "--gpx" ? SIDE_FORMAT_GPX : a == "--geojson" ? SIDE_FORMAT_GEOJSON : a == "--csv" ? SIDE_FORMAT_CSV
            : a == "--accel" ? 3 : -1;
    if (f >= 0) {
      if (format >= 0) return usage("give one of --gpx, --geojson, --csv, --accel");
      format = f;
    } else if (a == "--day" || a == "--recording" || a == "-o") {
      if (i + 1 >= argc) return usage((a + " needs a value").c_str());
      (a == "--day" ? day : a == "--recording" ? one : out) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return EXIT_WRITTEN;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage(("unknown option " + a).c_str());
    } else if (card.empty()) {
      card = a;
    } else {
      return usage("give one CARD_DIR");
    }
  }
  if (card.empty()) return usage("no CARD_DIR given");
  if (format < 0) return usage("give one of --gpx, --geojson, --csv, --accel");
  SideName probe;
  if (!day.empty() && (day.size() != 8 || SIDE_ParseName((day + "_000000_N").c_str(), &probe) != 0))
    return usage("--day takes a date YYYYMMDD");
  if (!one.empty() && (one.size() != 17 || SIDE_ParseName(one.c_str(), &probe) != 0))
    return usage("--recording takes a recording's name YYYYMMDD_HHMMSS_K");
  if (!day.empty() && !one.empty()) return usage("give --day or --recording, not both");

  std::string record_dir, err;
  if (SIDE_FindRecordDir(card, &record_dir, &err) != 0) {
    fprintf(stderr, "cardexport: %s\n", err.c_str());
    return EXIT_NOT_CARD;
  }
  std::vector<SideRecording> recs;
  if (SIDE_ListRecordings(record_dir, &recs, &err) != 0) {
    fprintf(stderr, "cardexport: %s\n", err.c_str());
    return EXIT_IO;
  }
  std::vector<SideRecording> chosen;
  for (const SideRecording &r : recs)
    if ((day.empty() || r.base.compare(0, 8, day) == 0) && (one.empty() || r.base == one)) chosen.push_back(r);
  const std::string scope = !one.empty() ? "recording " + one : !day.empty() ? "day " + day : "the card";
  if (chosen.empty()) {
    fprintf(stderr, "cardexport: no recording on %s\n", scope == "the card" ? "the card" : ("the card for " + scope).c_str());
    return EXIT_NOTHING;
  }

  const std::string zone = card_zone(record_dir);
  std::string text;
  size_t written = 0, skipped = 0;
  if (format == 3) {
    std::vector<SideAccelTrack> tracks;
    for (const SideRecording &r : chosen) {
      if (r.accel.empty()) continue;
      std::string bytes;
      if (SIDE_ReadFile(record_dir + "/" + r.accel, kMaxSideFile, &bytes) != 0) {
        fprintf(stderr, "cardexport: cannot read %s: %s\n", r.accel.c_str(), strerror(errno));
        return EXIT_IO;
      }
      SideAccelTrack t{r.base, 0, {}};
      size_t trailing = 0;
      SIDE_3GF_Parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &t.samples, &trailing);
      if (trailing) skipped++;
      // The first sample was taken with the recording's first frame: the MP4 header's start (local
      // ms), else the name's second; to UTC by the offset the position file shows, else the zone.
      const uint64_t local_ms = SIDE_RecordingStart(record_dir, r);
      int64_t offset = zone_offset_ms(zone, static_cast<int64_t>(local_ms / 1000));
      if (!r.gps.empty()) {
        std::string g;
        std::vector<SideFix> fixes;
        if (SIDE_ReadFile(record_dir + "/" + r.gps, kMaxSideFile, &g) == 0) {
          SIDE_GPS_Parse(g.data(), g.size(), &fixes, nullptr);
          SIDE_OffsetFromFixes(fixes, &offset);
        }
      }
      t.start_utc_ms = static_cast<int64_t>(local_ms) - offset;
      tracks.push_back(t);
    }
    written = SIDE_WriteAccelCsv(tracks, &text);
    if (written == 0) {
      fprintf(stderr, "cardexport: no acceleration samples (.3gf) for %s\n", scope.c_str());
      return EXIT_NOTHING;
    }
  } else {
    std::vector<SideTrack> tracks;
    for (const SideRecording &r : chosen) {
      if (r.gps.empty()) continue;
      std::string g;
      if (SIDE_ReadFile(record_dir + "/" + r.gps, kMaxSideFile, &g) != 0) {
        fprintf(stderr, "cardexport: cannot read %s: %s\n", r.gps.c_str(), strerror(errno));
        return EXIT_IO;
      }
      SideTrack t{r.base, r.name.kind, {}};
      SideGpsStats st;
      SIDE_GPS_Parse(g.data(), g.size(), &t.fixes, &st);
      skipped += st.bad_checksum + st.malformed;
      tracks.push_back(t);
    }
    written = SIDE_WriteTrack(static_cast<SIDE_FORMAT>(format), tracks, &text);
    if (written == 0) {
      fprintf(stderr, "cardexport: no position with a fix (.gps) for %s\n", scope.c_str());
      return EXIT_NOTHING;
    }
  }
  if (skipped) fprintf(stderr, "cardexport: %zu damaged lines or records skipped\n", skipped);
  int rc = write_out(out, text);
  if (rc == EXIT_WRITTEN && !out.empty() && out != "-")
    fprintf(stderr, "cardexport: %zu %s from %zu recordings written to %s\n", written,
            format == 3 ? "samples" : "points", chosen.size(), out.c_str());
  return rc;
}
