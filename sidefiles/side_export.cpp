// Track and acceleration exports (see side_export.h).
#include "side_export.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace {

// Turns per-recording lists of fixes or acceleration samples into GPX, GeoJSON or CSV text
// appended to the caller's string. The track writers skip fixes that fail usable(), and the counts
// returned are of what was written. Numbers and short pieces go through appendf, times through
// SIDE_IsoTime, and names through the escape function of the XML or JSON format. Each call writes
// its own header, so all recordings of one export belong in one call.
bool usable(const SideFix &f) { return f.valid && f.utc_ms >= 0; }

// Formats one short piece and adds it to *out. The attribute lets the compiler check the arguments
// against the format.
void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string *out, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs, not what it stored: for a result of 600 the
  // buffer holds 511 characters, and no more may be appended.
  if (n > 0) out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::string SIDE_IsoTime(int64_t utc_ms) {
  // A negative time is written as 1970-01-01T00:00:00.000Z, and 1500 as 1970-01-01T00:00:01.500Z.
  time_t s = static_cast<time_t>(utc_ms >= 0 ? utc_ms / 1000 : 0);
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(utc_ms >= 0 ? utc_ms % 1000 : 0));
  return buf;
}

std::string SIDE_XmlEscape(const std::string &s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default:
        // Control characters, tabs and line ends included, are dropped. The cast keeps UTF-8 bytes
        // from 0x80 up, which would be negative where char is signed.
        if (static_cast<unsigned char>(c) >= 0x20) o += c;
    }
  }
  return o;
}

std::string SIDE_JsonEscape(const std::string &s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += c;
    }
  }
  return o;
}

size_t SIDE_WriteTrack(SIDE_FORMAT format, const std::vector<SideTrack> &tracks, std::string *out) {
  size_t points = 0;
  if (format == SIDE_FORMAT_GPX) {
    out->append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<gpx version=\"1.1\" creator=\"Roadlens\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n");
    for (const SideTrack &t : tracks) {
      size_t n = 0;
      // Counted beforehand so that a recording without a usable fix leaves no empty track.
      for (const SideFix &f : t.fixes) n += usable(f);
      if (n == 0) continue;
      appendf(out, "<trk><name>%s</name><type>%s</type><trkseg>\n", SIDE_XmlEscape(t.name).c_str(),
              SIDE_KindName(t.kind));
      for (const SideFix &f : t.fixes) {
        if (!usable(f)) continue;
        appendf(out, "<trkpt lat=\"%.7f\" lon=\"%.7f\">", f.lat, f.lon);
        if (f.has_alt) appendf(out, "<ele>%.1f</ele>", f.alt_m);
        appendf(out, "<time>%s</time>", SIDE_IsoTime(f.utc_ms).c_str());
        // A negative value means not given, so 0 satellites is still written.
        if (f.sats >= 0) appendf(out, "<sat>%d</sat>", f.sats);
        if (f.hdop >= 0) appendf(out, "<hdop>%.1f</hdop>", f.hdop);
        out->append("</trkpt>\n");
        points++;
      }
      out->append("</trkseg></trk>\n");
    }
    out->append("</gpx>\n");
  } else if (format == SIDE_FORMAT_GEOJSON) {
    out->append("{\"type\":\"FeatureCollection\",\"features\":[");
    bool first_feature = true;
    for (const SideTrack &t : tracks) {
      // Pointers into t.fixes, which stays unchanged here. Times, speeds and coordinates are
      // written from this one list, so index i means the same fix in all three.
      std::vector<const SideFix *> v;
      for (const SideFix &f : t.fixes)
        if (usable(f)) v.push_back(&f);
      if (v.empty()) continue;
      out->append(first_feature ? "\n" : ",\n");
      first_feature = false;
      appendf(out, "{\"type\":\"Feature\",\"properties\":{\"name\":\"%s\",\"kind\":\"%s\",\"times\":[",
              SIDE_JsonEscape(t.name).c_str(), SIDE_KindName(t.kind));
      for (size_t i = 0; i < v.size(); i++) appendf(out, "%s\"%s\"", i ? "," : "", SIDE_IsoTime(v[i]->utc_ms).c_str());
      out->append("],\"speeds_kmh\":[");
      for (size_t i = 0; i < v.size(); i++) appendf(out, "%s%.1f", i ? "," : "", v[i]->kmh);
      // A single position is a point; a line needs two.
      appendf(out, "]},\"geometry\":{\"type\":\"%s\",\"coordinates\":%s", v.size() == 1 ? "Point" : "LineString",
              v.size() == 1 ? "" : "[");
      for (size_t i = 0; i < v.size(); i++) {
        // GeoJSON puts longitude first, unlike the GPX and CSV branches.
        appendf(out, "%s[%.7f,%.7f", i ? "," : "", v[i]->lon, v[i]->lat);
        if (v[i]->has_alt) appendf(out, ",%.1f", v[i]->alt_m);
        out->append("]");
        points++;
      }
      // A line has one more bracket to close than a point, the one around its list of positions.
      out->append(v.size() == 1 ? "}}" : "]}}");
    }
    out->append("\n]}\n");
  } else {
    // Any format value other than the two above ends up here as CSV.
    out->append("utc_d,utc_t,lat,lon,alt,speed_kmh,course,sat,hdop,recording\n");
    for (const SideTrack &t : tracks) {
      for (const SideFix &f : t.fixes) {
        if (!usable(f)) continue;
        std::string iso = SIDE_IsoTime(f.utc_ms);
        // Cuts the ISO text in two: from 2024-05-01T12:34:56.789Z come 2024-05-01 and, after
        // skipping 11 characters, 12:34:56.789 without the Z.
        appendf(out, "%.10s,%.12s,%.7f,%.7f,", iso.c_str(), iso.c_str() + 11, f.lat, f.lon);
        // A missing value leaves its column empty; the commas are written regardless, so the
        // columns stay in line.
        if (f.has_alt) appendf(out, "%.1f", f.alt_m);
        appendf(out, ",%.1f,", f.kmh);
        if (f.course >= 0) appendf(out, "%.1f", f.course);
        out->append(",");
        if (f.sats >= 0) appendf(out, "%d", f.sats);
        out->append(",");
        if (f.hdop >= 0) appendf(out, "%.1f", f.hdop);
        appendf(out, ",%s\n", t.name.c_str());
        points++;
      }
    }
  }
  return points;
}

size_t SIDE_WriteAccelCsv(const std::vector<SideAccelTrack> &tracks, std::string *out) {
  size_t rows = 0;
  out->append("time_utc,t_ms,x_g,y_g,z_g,recording\n");
  for (const SideAccelTrack &t : tracks) {
    for (const SideAccel &a : t.samples) {
      // A sample's time is the start plus its own offset: 1000 and 250 give second 1.250.
      appendf(out, "%s,%u,%.5f,%.5f,%.5f,%s\n", SIDE_IsoTime(t.start_utc_ms + a.t_ms).c_str(), a.t_ms,
              a.x / SIDE_COUNTS_PER_G, a.y / SIDE_COUNTS_PER_G, a.z / SIDE_COUNTS_PER_G, t.name.c_str());
      rows++;
    }
  }
  return rows;
}
