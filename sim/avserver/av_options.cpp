// The simulated AV server's command line.
#include "av_options.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

// Accepts a whole decimal string from 0 to 2000000000 and leaves *out untouched on failure, so a
// caller's default survives a bad word.
static bool to_int(const std::string &s, int *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  // errno catches a number too big for long, *end catches trailing text such as "10x", and the
  // upper limit keeps the cast to a 32-bit int in range.
  if (errno != 0 || *end != '\0' || v < 0 || v > 2000000000L) return false;
  *out = static_cast<int>(v);
  return true;
}

// Exact, case-sensitive match. The parser uses it to tell a missing value from a wrong one.
static bool is_keyword(const std::string &w) {
  static const char *const kWords[] = {"AUDIO", "AAC",  "G711",  "AEWB",  "1080P",  "720P", "D1", "H264",
                                       "MPEG4", "VBR",  "CBR",   "AUTO",  "MJPEG",  "MENUOFF",
                                       "MENUON", "&"};
  for (const char *k : kWords)
    if (w == k) return true;
  return false;
}

AvOptions parse_av_options(const std::vector<std::string> &args) {
  AvOptions o;
  size_t i = 0;
  // Reads the value at args[i] into *out if it lies in lo..hi; otherwise *out keeps its default
  // and a problem is recorded. With "H264 MJPEG 10" both the bit rate and the profile are reported
  // as bad, yet MJPEG is left in place for the main loop to handle.
  auto next = [&](const char *what, int *out, int lo, int hi) {
    int v;
    if (i < args.size() && to_int(args[i], &v) && v >= lo && v <= hi) {
      *out = v;
      ++i;
    } else {
      o.problems.push_back(std::string("bad ") + what +
                           (i < args.size() ? " \"" + args[i] + "\"" : " (missing)"));
      // A bad value is consumed unless it is the next keyword.
      if (i < args.size() && !is_keyword(args[i])) ++i;
    }
  };
  // The platform counts only as the first word; later on it would land in ignored.
  if (i < args.size() && (args[i] == "DM368" || args[i] == "DM365")) o.platform = args[i++];
  bool bitrate_seen = false, peak_seen = false;
  while (i < args.size()) {
    const std::string w = args[i++];
    if (w == "&") continue;
    if (w == "AUDIO") {
      o.audio = true;
      next("audio sample rate", &o.audio_rate, 8000, 48000);
      if (i < args.size() && (args[i] == "AAC" || args[i] == "G711")) {
        o.audio_codec = args[i++];
        next("audio bit rate", &o.audio_bitrate, 8000, 320000);
      }
    } else if (w == "AEWB") {
      if (i < args.size()) o.aewb = args[i++];
    } else if (w == "1080P" || w == "720P" || w == "D1") {
      o.resolution = w;
      if (w == "1080P") { o.width = 1920; o.height = 1080; }
      if (w == "720P") { o.width = 1280; o.height = 720; }
      if (w == "D1") { o.width = 720; o.height = 480; }
      // The codec is optional after a resolution: "720P VBR" changes the picture size and keeps
      // the default codec, bit rate and profile.
      if (i < args.size() && (args[i] == "H264" || args[i] == "MPEG4")) {
        o.codec = args[i++];
        next("bit rate", &o.bitrate, 64000, 50000000);
        bitrate_seen = true;
        next("profile", &o.profile, 0, 1);
      }
    } else if (w == "VBR" || w == "CBR") {
      o.rate_control = w;
    } else if (w == "AUTO") {
      o.mode = w;
      // The peak is optional, so a bare AUTO must not call next(), which would report a missing
      // value.
      if (i < args.size() && !args[i].empty() && isdigit(static_cast<unsigned char>(args[i][0]))) {
        next("peak bit rate", &o.peak_bitrate, 64000, 60000000);
        peak_seen = true;
      }
    } else if (w == "MJPEG") {
      next("MJPEG rate", &o.mjpeg_rate, 1, 30);
    } else if (w == "MENUOFF" || w == "MENUON") {
      o.menu = w == "MENUON";
    } else {
      o.ignored.push_back(w);
    }
  }
  // Without a given peak, allow 10% above the target: 10000000 gives 11000000. This waits until
  // all words are read because AUTO may come before or after the resolution. The largest target,
  // 50000000, gives 55000000, which still fits an int.
  if (bitrate_seen && !peak_seen) o.peak_bitrate = o.bitrate + o.bitrate / 10;
  return o;
}

std::string describe_av_options(const AvOptions &o) {
  std::string s = o.platform + " video " + o.resolution + " " + std::to_string(o.width) + "x" +
                  std::to_string(o.height) + " " + o.codec + " " + std::to_string(o.bitrate) +
                  " bit/s (peak " + std::to_string(o.peak_bitrate) + ", " + o.rate_control + ") " +
                  (o.profile == 0 ? "baseline" : "high") + " profile; audio ";
  s += o.audio ? o.audio_codec + " " + std::to_string(o.audio_rate) + " Hz " +
                     std::to_string(o.audio_bitrate) + " bit/s"
               : std::string("off");
  s += "; 2A " + (o.aewb.empty() ? std::string("default") : o.aewb);
  s += "; MJPEG " + std::to_string(o.mjpeg_rate) + "/s; menu " + (o.menu ? "on" : "off");
  for (const std::string &w : o.ignored) s += "; ignored \"" + w + "\"";
  for (const std::string &p : o.problems) s += "; " + p + " (default kept)";
  return s;
}
