// Recovery of a recording cut off before its moov (see mp4_recover.h).
#include "mp4_recover.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_format.h"
#include "mp4_writer.h"

namespace {

constexpr uint32_t kHeader = 16;                   // recovery header, bytes
constexpr uint32_t kMaxSample = 64u << 20;         // larger "samples" are damage, not frames
constexpr size_t kMaxSamples = 1000000;            // far more than any recording holds
constexpr uint32_t kMaxFree = 4096;                // the writer's header is well below this
constexpr size_t kCopyChunk = 1 << 20;

uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void say(MP4R_REPORT *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(MP4R_REPORT *r, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->message, sizeof r->message, fmt, ap);
  va_end(ap);
}

// Reads exactly len bytes at off; false (errno set, EIO-like 0 for a short file) otherwise.
bool read_at(MP4R_SOURCE *in, void *buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = in->Pread(static_cast<char *>(buf) + done, len - done, off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(MP4R_DEST *out, const void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = out->Write(static_cast<const char *>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

struct StreamInfo {
  bool video = false, audio = false;
  uint16_t width = 0, height = 0;
  std::string sps, pps;
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  uint64_t start_local_ms = 0;  // sttm: the recording's start, ms since 1970 in local time (0: none)
};

// The recording's start in ms since 1970 UTC from its local start time (the sttm box), with the
// zone's offset at that instant as this system's local time gives it; 0 when unknown.
uint64_t start_utc_ms(uint64_t local_ms) {
  if (local_ms < 1000) return 0;
  time_t l = static_cast<time_t>(local_ms / 1000);
  struct tm tm;
  if (!gmtime_r(&l, &tm)) return 0;
  tm.tm_isdst = -1;  // the local rules decide
  time_t u = mktime(&tm);
  if (u == static_cast<time_t>(-1) || u <= 0) return 0;
  return static_cast<uint64_t>(u) * 1000 + local_ms % 1000;
}

// Reads mvvi / mvso from the children of mvrh (body [from, to) of `b`).
void parse_mvrh(const std::string &b, size_t from, size_t to, StreamInfo *si) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(b.data());
  size_t at = from;
  while (at + 8 <= to) {
    uint32_t size = be32(u + at);
    if (size < 8 || size > to - at) return;
    std::string type = b.substr(at + 4, 4);
    size_t end = at + size;
    if (type == "mvvi" && size >= 24 && be16(u + at + 8) == 1 && b.compare(at + 10, 4, "avc1") == 0) {
      size_t p = at + 14;
      uint16_t w = be16(u + p), h = be16(u + p + 2);
      uint16_t sl = be16(u + p + 6);
      p += 8;
      if (sl > 0 && p + sl + 2 <= end) {
        std::string sps = b.substr(p, sl);
        p += sl;
        uint16_t pl = be16(u + p);
        p += 2;
        if (pl > 0 && p + pl <= end) {
          si->video = true;
          si->width = w;
          si->height = h;
          si->sps = sps;
          si->pps = b.substr(p, pl);
        }
      }
    } else if (type == "mvso" && size >= 24 && be16(u + at + 8) == 2 && b.compare(at + 10, 4, "mp4a") == 0) {
      uint16_t ch = be16(u + at + 14), bits = be16(u + at + 16);
      uint32_t rate = be32(u + at + 18);
      if (ch >= 1 && ch <= 8 && rate >= 7350 && rate <= 96000) {
        si->audio = true;
        si->channels = ch;
        si->bits = bits;
        si->rate = rate;
      }
    }
    at = end;
  }
}

// Parameter sets carried by a video sample's own bytes: the sample is one NAL unit, or holds
// several behind Annex B start codes.
void scan_parameter_sets(const std::string &d, StreamInfo *si) {
  auto take = [&](size_t from, size_t to) {
    if (from >= to) return;
    int type = d[from] & 0x1F;
    if (type == 7 && si->sps.empty()) si->sps = d.substr(from, to - from);
    if (type == 8 && si->pps.empty()) si->pps = d.substr(from, to - from);
  };
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
  if (starts.empty()) {
    take(0, d.size());
    return;
  }
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (end > starts[k] && d[end - 1] == 0) end--;  // the zero of a 4-byte start code
    take(starts[k], end);
  }
}

struct Sample {
  uint64_t at;  // offset of its recovery header
  uint32_t size;
  uint32_t time;
  bool video, key;
};

// The writer's bytes: while the samples are pushed they are already in the input (dropped here);
// at the close the moov is kept, and patches before it are remembered for the copy.
class CaptureSink : public ML_MP4_SINK {
 public:
  bool closing = false;
  uint64_t moov_at = 0;
  std::string moov;
  std::vector<std::pair<uint64_t, std::string>> patches;  // (offset, bytes) before the moov

  ssize_t Writev(const struct iovec *iov, int iovcnt) override {
    size_t n = 0;
    for (int i = 0; i < iovcnt; i++) {
      if (closing) moov.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
      n += iov[i].iov_len;
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t Pwrite(const void *buf, size_t len, uint64_t offset) override {
    const char *b = static_cast<const char *>(buf);
    if (offset >= moov_at) {
      size_t at = static_cast<size_t>(offset - moov_at);
      if (moov.size() < at + len) moov.resize(at + len);
      moov.replace(at, len, b, len);
    } else {
      patches.emplace_back(offset, std::string(b, len));
    }
    return static_cast<ssize_t>(len);
  }
};

}  // namespace

uint64_t MP4R_FdSource::Size() {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
ssize_t MP4R_FdSource::Pread(void *buf, size_t len, uint64_t offset) {
  return pread(fd, buf, len, static_cast<off_t>(offset));
}
ssize_t MP4R_FdDest::Write(const void *buf, size_t len) { return write(fd, buf, len); }

int MP4R_Recover(MP4R_SOURCE *in, MP4R_DEST *out, MP4R_REPORT *r) {
  *r = MP4R_REPORT{};
  const uint64_t size = in->Size();
  r->input_bytes = size;

  // ---- header: ftyp, free (cprt, sttm, mvrh), mdat ----
  unsigned char h[32];
  static const unsigned char kFtyp[12] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '2'};
  size_t head = static_cast<size_t>(std::min<uint64_t>(size, sizeof h));
  if (head > 0 && !read_at(in, h, head, 0) && errno) return say(r, "cannot read: %s", strerror(errno)), MP4R_IO_ERROR;
  if (size == 0 || (head < 12 && memcmp(h, kFtyp, head) == 0)) {
    say(r, "the recording ends inside its header (%llu bytes): nothing to recover", (unsigned long long)size);
    return MP4R_NOTHING;
  }
  if (head < 12 || memcmp(h, kFtyp, 12) != 0) {
    say(r, "not a recording of this camera: it does not begin with the camera's ftyp box");
    return MP4R_NOT_RECORDING;
  }
  if (size > 0xFFFFFFFFull) {
    say(r, "not a recording of this camera: larger than 4 GiB, which the card cannot hold in one file");
    return MP4R_NOT_RECORDING;
  }
  if (size < 24 + 8 + 8) {
    say(r, "the recording ends inside its header (%llu bytes): nothing to recover", (unsigned long long)size);
    return MP4R_NOTHING;
  }
  uint32_t free_size = be32(h + 24);
  if (memcmp(h + 28, "free", 4) != 0 || free_size < 8 || free_size > kMaxFree) {
    say(r, "not a recording of this camera: no stream description (free box) after ftyp");
    return MP4R_NOT_RECORDING;
  }
  const uint64_t mdat_at = 24 + static_cast<uint64_t>(free_size);
  if (mdat_at + 8 > size) {
    say(r, "the recording ends inside its header (%llu bytes): nothing to recover", (unsigned long long)size);
    return MP4R_NOTHING;
  }
  std::string fr(free_size, '\0');
  unsigned char mh[8];
  if (!read_at(in, &fr[0], free_size, 24) || !read_at(in, mh, 8, mdat_at))
    return say(r, "cannot read: %s", strerror(errno ? errno : EIO)), MP4R_IO_ERROR;
  if (memcmp(mh + 4, "mdat", 4) != 0) {
    say(r, "not a recording of this camera: no mdat box after the stream description");
    return MP4R_NOT_RECORDING;
  }
  StreamInfo si;
  {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(fr.data());
    size_t at = 8;
    while (at + 8 <= fr.size()) {
      uint32_t bs = be32(u + at);
      if (bs < 8 || bs > fr.size() - at) break;
      if (fr.compare(at + 4, 4, "mvrh") == 0) parse_mvrh(fr, at + 8, at + bs, &si);
      if (fr.compare(at + 4, 4, "sttm") == 0 && bs == 16)
        si.start_local_ms = static_cast<uint64_t>(be32(u + at + 8)) << 32 | be32(u + at + 12);
      at += bs;
    }
  }
  r->audio_described = si.audio;
  r->width = si.width;
  r->height = si.height;

  // ---- a whole file needs nothing ----
  uint64_t limit = size;
  const uint32_t mdat_size = be32(mh);
  if (mdat_size != 0) {
    if (mdat_size < 8) {
      say(r, "not a recording of this camera: mdat box of %u bytes", mdat_size);
      return MP4R_NOT_RECORDING;
    }
    uint64_t moov_at = mdat_at + mdat_size;
    unsigned char mv[8];
    if (moov_at + 8 <= size && read_at(in, mv, 8, moov_at) && memcmp(mv + 4, "moov", 4) == 0 && be32(mv) >= 8 &&
        moov_at + be32(mv) <= size) {
      say(r, "the recording is complete (it has its moov): nothing to recover");
      return MP4R_COMPLETE;
    }
    limit = std::min<uint64_t>(size, moov_at);
  }

  // ---- the walk over the recovery headers ----
  std::vector<Sample> samples;
  uint64_t pos = mdat_at + 8;
  const char *stop = "the walk reached the end of the file";
  while (true) {
    if (pos + kHeader > limit) {
      if (pos < limit) stop = "the file ends inside a recovery header";
      break;
    }
    unsigned char rh[kHeader + 5];
    if (!read_at(in, rh, kHeader, pos)) return say(r, "cannot read: %s", strerror(errno ? errno : EIO)), MP4R_IO_ERROR;
    uint16_t kind = be16(rh), key = be16(rh + 2);
    uint32_t time = be32(rh + 4), n = be32(rh + 8), reserved = be32(rh + 12);
    if ((kind != 1 && kind != 2) || key > 1 || (kind == 2 && key) || reserved != 0 || n == 0 || n > kMaxSample) {
      stop = kind == 0 && key == 0 && n == 0 ? "zeroes follow the last whole sample" : "an invalid recovery header follows the last whole sample";
      break;
    }
    if (n > limit - pos - kHeader) {
      stop = "the file ends inside a sample";
      break;
    }
    if (samples.size() == kMaxSamples) {
      stop = "more samples than any recording holds";
      break;
    }
    Sample s{pos, n, time, kind == 1, key == 1};
    samples.push_back(s);
    pos += kHeader + n;
  }
  const uint64_t walked_end = pos;

  // ---- which samples are kept ----
  std::vector<bool> keep(samples.size(), false);
  bool started = false;
  uint32_t max_sample = 1;
  std::string first_bytes;
  for (size_t i = 0; i < samples.size(); i++) {
    Sample &s = samples[i];
    if (s.video) {
      // One NAL unit behind a 4-byte length: the length must be the rest of the sample.
      unsigned char d[5];
      if (s.size < 5 || !read_at(in, d, 5, s.at + kHeader) || be32(d) != s.size - 4) {
        r->dropped_malformed++;
        continue;
      }
      bool idr = (d[4] & 0x1F) == 5;
      if (!si.video && (si.sps.empty() || si.pps.empty()) && s.size <= 4096) {
        std::string nal(s.size - 4, '\0');
        if (read_at(in, &nal[0], nal.size(), s.at + kHeader + 4)) scan_parameter_sets(nal, &si);
      }
      if (!started && !(s.key && idr)) {
        r->dropped_before_key++;
        continue;
      }
      started = true;
      keep[i] = true;
      s.key = idr;
    } else {
      if (!started) {
        r->dropped_before_key++;
        continue;
      }
      if (!si.audio) {
        r->dropped_audio++;
        continue;
      }
      keep[i] = true;
    }
    max_sample = std::max(max_sample, s.size);
  }
  if (!si.video && !si.sps.empty() && !si.pps.empty()) si.video = true;  // sets found in the stream
  if (!started) {
    say(r, "no whole key frame survived (%zu whole samples, %s): nothing to recover", samples.size(), stop);
    return MP4R_NOTHING;
  }
  if (!si.video) {
    say(r, "the recording describes no video stream and its samples carry no parameter sets: nothing to recover");
    return MP4R_NOTHING;
  }
  if (si.sps.size() > 128 || si.pps.size() > 128 || si.sps.size() + si.pps.size() > 135) {
    say(r, "the video parameter sets (%zu + %zu bytes) are longer than a recording holds", si.sps.size(), si.pps.size());
    return MP4R_NOT_RECORDING;
  }

  uint32_t nv = 0, na = 0;
  uint64_t kept_end = 0;
  for (size_t i = 0; i < samples.size(); i++) {
    if (!keep[i]) continue;
    const Sample &s = samples[i];
    if (s.video) {
      if (nv == 0) r->first_video_ms = s.time;
      r->last_video_ms = s.time;
      nv++;
      if (s.key) r->key_frames++;
    } else {
      r->last_audio_ms = s.time;
      na++;
    }
    kept_end = s.at + kHeader + s.size;
  }
  r->video_kept = nv;
  r->audio_kept = na;
  r->kept_bytes = kept_end;
  r->tail_bytes = size - walked_end;
  if (r->tail_bytes) say(r, "cut short: %s", stop);
  if (!out) return MP4R_RECOVERED;

  // ---- the moov, made by the writer from the kept samples in their places ----
  BBFileFormat f{};
  CaptureSink sink;
  f.curr_fp = -1;
  f.pSink = &sink;
  f.unMaxRecordTime = std::max<uint32_t>(nv / ML_MP4_VIDEO_MAX_FPS, na / ML_MP4_AUDIO_MAX_FPS) + 1;
  int rc = ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_H264, si.width, si.height, 0, 0, 0, 66, 1, 0, 30);
  if (rc == 0 && na > 0)
    rc = ML_MP4_SetStream(&f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, si.rate, si.channels, si.bits, 66, 1, 0, 30);
  if (rc != 0) {
    ML_MP4_FreeStreams(&f);
    errno = ENOMEM;
    say(r, "cannot allocate the sample tables");
    return MP4R_IO_ERROR;
  }
  // Sample times are the recording's own (from its start), so that the index's creation time is
  // when the first kept sample was taken; unknown (0) without a start time.
  const uint64_t base_ms = start_utc_ms(si.start_local_ms);
  ML_MP4_BeginFile(&f, base_ms, reinterpret_cast<const unsigned char *>(si.sps.data()),
                   static_cast<uint32_t>(si.sps.size()), reinterpret_cast<const unsigned char *>(si.pps.data()),
                   static_cast<uint32_t>(si.pps.size()));
  f.bFirstIFrame = true;  // the header is the input's own
  f.unMDATStartOffset = static_cast<uint32_t>(mdat_at);
  // The writer only looks at a sample's first byte (its NAL type); the bytes themselves are in the
  // input already and are copied from there.
  std::vector<unsigned char> stand_in(max_sample, 0);
  for (size_t i = 0; i < samples.size() && rc == 0; i++) {
    if (!keep[i]) continue;
    const Sample &s = samples[i];
    f.unOffset = static_cast<uint32_t>(s.at);
    stand_in[0] = 0;
    if (s.video) stand_in[0] = s.key ? 0x65 : 0x41;
    uint32_t skip = s.video ? 4 : 0;
    rc = ML_MP4_PushSample(&f, s.video ? VIDEO_STREAM : AUDIO_STREAM, stand_in.data(), s.size - skip,
                           base_ms + s.time);
    if (rc == 0 && f.unOffset != s.at + kHeader + s.size) rc = -1;  // the writer's layout is the input's
  }
  if (rc == 0) {
    sink.closing = true;
    sink.moov_at = f.unOffset;
    rc = WriteMoovBox(&f);
  }
  ML_MP4_FreeStreams(&f);
  if (rc != 0) {
    errno = EIO;
    say(r, "the index could not be built (%d)", rc);
    return MP4R_IO_ERROR;
  }

  // ---- the output: the input up to the last kept sample, patched, then the moov ----
  std::vector<char> buf(kCopyChunk);
  for (uint64_t at = 0; at < kept_end;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, kept_end - at));
    if (!read_at(in, buf.data(), n, at)) return say(r, "cannot read: %s", strerror(errno ? errno : EIO)), MP4R_IO_ERROR;
    for (const auto &p : sink.patches)
      for (size_t k = 0; k < p.second.size(); k++)
        if (p.first + k >= at && p.first + k < at + n) buf[p.first + k - at] = p.second[k];
    if (!write_all(out, buf.data(), n)) return say(r, "cannot write: %s", strerror(errno)), MP4R_IO_ERROR;
    at += n;
  }
  if (!write_all(out, sink.moov.data(), sink.moov.size())) return say(r, "cannot write: %s", strerror(errno)), MP4R_IO_ERROR;
  return MP4R_RECOVERED;
}
