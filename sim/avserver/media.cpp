// The simulated AV server's media: loading and reshaping the build's FFmpeg loops.
#include "media.h"

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/board.h"

#ifndef ROADLENS_MEDIA_DIR
// Last choice of media_dir(); the empty default lets the file compile when the build names no
// folder.
#define ROADLENS_MEDIA_DIR ""
#endif

// Replaces the content of `out` once the file is open. A file that cannot be opened leaves `out`
// as it was; a read error returns false with the part read so far in it.
bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before fclose.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// NAL units of an Annex B stream (without start codes).
static std::vector<std::pair<size_t, size_t>> split_nals(const std::vector<uint8_t> &in) {
  std::vector<std::pair<size_t, size_t>> nals;  // begin, end
  const size_t n = in.size();
  // SIZE_MAX means that no start code has been seen yet, so bytes in front of the first one belong
  // to no unit.
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= n) {
    // Looks for the 3-byte code only. In 0 0 0 1 the match comes at the second zero, which leaves
    // the first zero at the end of the previous unit, to be trimmed below.
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && in[end - 1] == 0) end--;  // zero_byte of a 4-byte start code
        nals.emplace_back(start, end);
      }
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start != SIZE_MAX && start < n) nals.emplace_back(start, n);
  return nals;
}

static void put_nal(std::vector<uint8_t> *out, const uint8_t *p, size_t len) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStart, kStart + 4);
  out->insert(out->end(), p, p + len);
}

// Walks the units in stream order and remembers the latest SPS and PPS. Each slice unit becomes a
// frame of its own, so the input must have one slice per picture. Fills only `header` and
// `frames`; load_clip() adds name, rate and bit rate. After a failure the clip may hold some
// frames.
bool video_from_annexb(const std::vector<uint8_t> &in, VideoClip *clip, std::string *err) {
  std::vector<uint8_t> sps, pps;
  clip->frames.clear();
  clip->header.clear();
  for (const auto &r : split_nals(in)) {
    // Two start codes in a row give an empty unit, which has no type byte to read.
    if (r.second <= r.first) continue;
    const uint8_t *p = in.data() + r.first;
    const size_t len = r.second - r.first;
    // The low five bits of the first byte are the unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR
    // slice), 0x41 gives 1 (other slice).
    const int type = p[0] & 0x1f;
    if (type == 7) {
      sps.assign(p, p + len);
    } else if (type == 8) {
      pps.assign(p, p + len);
    } else if (type == 1 || type == 5) {
      MediaFrame f;
      f.key = type == 5;
      if (f.key) {
        if (sps.empty() || pps.empty()) {
          *err = "IDR frame without SPS/PPS";
          return false;
        }
        put_nal(&f.bytes, sps.data(), sps.size());
        put_nal(&f.bytes, pps.data(), pps.size());
        // The clip's header comes from the first IDR frame; later parameter sets reach only the
        // frames they precede.
        if (clip->header.empty()) {
          put_nal(&clip->header, sps.data(), sps.size());
          put_nal(&clip->header, pps.data(), pps.size());
        }
      }
      put_nal(&f.bytes, p, len);
      clip->frames.push_back(std::move(f));
    }
    // SEI (6), access unit delimiters (9), end of sequence/stream (10, 11) and filler (12) are
    // not part of what the camera's encoder delivers.
  }
  if (clip->frames.empty() || !clip->frames.front().key) {
    *err = "no frames, or the stream does not begin with an IDR frame";
    return false;
  }
  return true;
}

bool audio_from_adts(const std::vector<uint8_t> &in, AudioClip *clip, std::string *err) {
  static const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  clip->frames.clear();
  size_t i = 0;
  while (i < in.size()) {
    // The length test comes first so that the header bytes read below lie inside the input. The
    // sync word is 12 set bits: 0xff and the high half of the next byte.
    if (i + 7 > in.size() || in[i] != 0xff || (in[i + 1] & 0xf0) != 0xf0) {
      *err = "broken ADTS header at byte " + std::to_string(i);
      return false;
    }
    // The bit means "no CRC": when it is 0, two CRC bytes follow the 7-byte header.
    const bool crc = (in[i + 1] & 0x01) == 0;
    // The header stores the object type less one, so a stored 1 means 2, AAC-LC.
    const int object = ((in[i + 2] >> 6) & 3) + 1;
    const int sfi = (in[i + 2] >> 2) & 0xf;
    const int ch = ((in[i + 2] & 1) << 2) | (in[i + 3] >> 6);
    // The 13-bit length counts the header too and is spread over three bytes as 2 + 8 + 3 bits. A
    // 3-byte payload has length 10: 1 in the middle byte and 2 in the top bits of the last, 1 * 8
    // + 2.
    const size_t flen = (static_cast<size_t>(in[i + 3] & 3) << 11) | (in[i + 4] << 3) | (in[i + 5] >> 5);
    const size_t hlen = crc ? 9 : 7;
    // Refusing a length that leaves no payload also makes sure that `i` moves forward on every
    // pass.
    if (flen <= hlen || i + flen > in.size()) {
      *err = "truncated ADTS frame at byte " + std::to_string(i);
      return false;
    }
    if (object != 2) {
      *err = "not AAC-LC";
      return false;
    }
    if (clip->frames.empty()) {
      clip->sample_rate = kRates[sfi];
      clip->channels = ch;
      // Five bits of object type, four of rate index, four of channels, then three zero bits.
      // Index 11 (8000 Hz) with one channel gives 0x1000 + 0x580 + 0x08 = 0x1588, stored high byte
      // first.
      const unsigned asc = (2u << 11) | (static_cast<unsigned>(sfi) << 7) | (static_cast<unsigned>(ch) << 3);
      clip->config = {static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc & 0xff)};
    }
    MediaFrame f;
    f.key = true;
    f.bytes.assign(in.begin() + static_cast<long>(i + hlen), in.begin() + static_cast<long>(i + flen));
    clip->frames.push_back(std::move(f));
    i += flen;
  }
  if (clip->frames.empty()) {
    *err = "no ADTS frames";
    return false;
  }
  return true;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
static bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string media_dir() {
  const char *env = getenv("ROADLENS_MEDIA");
  // A set variable wins without a check that the folder exists; an empty one counts as unset.
  if (env != nullptr && *env != '\0') return env;
  if (!board::root().empty()) {
    std::string p = board::private_path("media");
    if (is_dir(p)) return p;
  }
  return ROADLENS_MEDIA_DIR;
}

// `fps` is taken from the caller, not read from the stream, and the bit rate is computed from it.
static bool load_clip(const std::string &dir, const std::string &name, int fps, VideoClip *clip,
                      std::string *err) {
  std::vector<uint8_t> bytes;
  if (!read_file(dir + "/" + name, &bytes)) {
    *err = "cannot read " + dir + "/" + name;
    return false;
  }
  if (!video_from_annexb(bytes, clip, err)) return false;
  size_t total = 0;
  for (const MediaFrame &f : clip->frames) total += f.bytes.size();
  clip->name = name;
  clip->fps = fps;
  // Kilobits divided by the loop's length in seconds: 1,000,000 bytes in 60 frames at 30 fps are
  // 8000 kbit in 2 s, so 4000 kbit/s. The frame count cannot be zero here, as video_from_annexb()
  // refuses an empty clip.
  clip->kbps = static_cast<double>(total) * 8.0 / 1000.0 /
               (static_cast<double>(clip->frames.size()) / fps);
  return true;
}

// Loads each matching file in full, because the bit rate is measured from the frames and not taken
// from the name. A folder that cannot be opened gives an empty list.
std::vector<VideoVariant> video_variants(const std::string &dir, const std::string &res,
                                         const std::string &profile, int fps) {
  const std::string prefix = "h264_" + res + "_" + profile + "_" + std::to_string(fps) + "_";
  std::vector<VideoVariant> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) == 0 && n.size() > 5 &&
        n.compare(n.size() - 5, 5, ".h264") == 0)
      names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the choice between equally near loops repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    VideoClip c;
    std::string e;
    // One unusable file is reported and left out, so the other loops can still serve.
    if (!load_clip(dir, n, fps, &c, &e)) {
      fprintf(stderr, "av_server.out: skipping media %s: %s\n", n.c_str(), e.c_str());
      continue;
    }
    out.push_back({n, c.kbps});
  }
  return out;
}

int nearest_variant(const std::vector<VideoVariant> &v, double kbps) {
  int best = -1;
  double best_dist = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // The logarithm makes distance a matter of ratio: for 4000, both 2000 and 8000 are a factor of
    // two away. Raising the request to at least 1 keeps the division and logarithm defined for
    // zero or negative values.
    const double dist = fabs(log(v[i].kbps / std::max(kbps, 1.0)));
    // The strict comparison keeps the earlier entry on a tie.
    if (best < 0 || dist < best_dist) {
      best = static_cast<int>(i);
      best_dist = dist;
    }
  }
  return best;
}

bool load_video(const std::string &dir, const std::string &res, const std::string &profile,
                int fps, double kbps, VideoClip *clip, std::string *err) {
  std::vector<VideoVariant> v = video_variants(dir, res, profile, fps);
  int i = nearest_variant(v, kbps);
  if (i < 0) {
    *err = "no usable media h264_" + res + "_" + profile + "_" + std::to_string(fps) + "_*.h264 in " + dir;
    return false;
  }
  // Reads the chosen file again, since the variant list keeps only names and bit rates.
  if (!load_clip(dir, v[static_cast<size_t>(i)].name, fps, clip, err)) {
    *err = dir + "/" + v[static_cast<size_t>(i)].name + ": " + *err;
    return false;
  }
  return true;
}

bool load_audio(const std::string &path, AudioClip *clip, std::string *err) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes)) {
    *err = "cannot read " + path;
    return false;
  }
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole path becomes the
  // name.
  clip->name = path.substr(path.rfind('/') + 1);
  if (!audio_from_adts(bytes, clip, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

bool load_jpegs(const std::string &dir, std::vector<MediaFrame> *pictures, std::string *err) {
  pictures->clear();
  for (int i = 1;; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "/jpeg_%03d.jpg", i);
    MediaFrame f;
    f.key = true;
    // The first number that cannot be read ends the list, so pictures after a gap in the numbering
    // are not loaded.
    if (!read_file(dir + name, &f.bytes)) break;
    pictures->push_back(std::move(f));
  }
  if (pictures->empty()) {
    *err = "no live-view pictures (jpeg_001.jpg) in " + dir;
    return false;
  }
  return true;
}
