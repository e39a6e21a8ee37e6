// The whole recording path as one process, for a side-by-side run with FFmpeg: frames of an
// H.264 Annex B file and an ADTS AAC file are served the way the AV server serves them (an
// in-process stand-in for GetAVData), taken by the recorder's frame intake into the frame ring
// buffer, read back in order as the recording thread reads them, and written by the MP4 writer to
// a file on the board's card. Prints what scripts/bench_mp4.sh compares: CPU time, peak memory,
// write calls, bytes written per media byte and heap allocations per frame in steady state.
//
// usage: mp4_path_bench VIDEO.h264 AUDIO.aac DEVICE_PATH.mp4 [direct]   (ROADLENS_ROOT names a board)
// "direct" writes with writev(2) on the file instead of the platform's card calls, which on the
// simulated board look up the board state on every call; it shows what the firmware's own code
// allocates.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "av_data.h"
#include "file_format.h"
#include "globals.h"
#include "mp4_writer.h"
#include "platform/plat.h"
#include "video_capture.h"

// ---- heap allocations, counted ---------------------------------------------------------------

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

static std::atomic<uint64_t> g_allocs{0};
extern "C" void *malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t k) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, k);
}
extern "C" void *realloc(void *p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }

namespace {

constexpr unsigned kVideoKbps = 7500;
constexpr size_t kMaxFrame = 2 * 1024 * 1024;  // bytes: far above any 1080p frame at 7.5 Mbit/s
constexpr int kKept = 4;                        // frames a stream keeps readable (the intake holds one)

// Reads the access units of an Annex B stream one at a time (all NAL units up to a slice).
class AnnexBReader {
 public:
  explicit AnnexBReader(FILE *f) : f_(f) { buf_ = static_cast<unsigned char *>(__libc_malloc(kBuf)); }
  ~AnnexBReader() { __libc_free(buf_); }
  // Copies the next access unit (start codes kept) into out; its size, 0 at the end.
  size_t next(unsigned char *out, bool *key) {
    size_t n = 0;
    *key = false;
    while (true) {
      size_t start, end;
      if (!next_nal(&start, &end)) return n;
      int type = buf_[start] & 0x1F;
      static const unsigned char sc[4] = {0, 0, 0, 1};
      size_t len = end - start;
      if (n + 4 + len > kMaxFrame) return 0;
      memcpy(out + n, sc, 4);
      memcpy(out + n + 4, buf_ + start, len);
      n += 4 + len;
      consume(end);
      if (type == 5) *key = true;
      if (type == 1 || type == 5) return n;
    }
  }

 private:
  static constexpr size_t kBuf = 8 * 1024 * 1024;
  bool fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    size_t r = fread(buf_ + len_, 1, kBuf - len_, f_);
    if (r == 0) eof_ = true;
    len_ += r;
    return r > 0;
  }
  // Finds the NAL unit at pos_ (after its start code): [start, end) up to the next start code.
  bool next_nal(size_t *start, size_t *end) {
    while (true) {
      size_t i = pos_;
      i = find_sc(i);
      if (i + 3 > len_) {
        if (!fill()) return false;
        continue;
      }
      size_t s = i + 3;
      size_t j = s;
      j = find_sc(j);
      if (j + 3 <= len_ && j > s && buf_[j - 1] == 0) j--;  // a 4-byte start code
      if (j + 3 > len_ && !eof_) {
        size_t before = len_;
        fill();
        if (len_ != before || pos_ == 0) continue;
      }
      if (j + 3 > len_) j = len_;
      *start = s;
      *end = j;
      return s < j;
    }
  }
  void consume(size_t end) { pos_ = end; }
  // Position of the next 00 00 01 at or after `from`, or len_ when none: memchr finds the 01s.
  size_t find_sc(size_t from) const {
    size_t k = from + 2;
    while (k < len_) {
      const void *hit = memchr(buf_ + k, 1, len_ - k);
      if (!hit) return len_;
      k = static_cast<size_t>(static_cast<const unsigned char *>(hit) - buf_);
      if (buf_[k - 1] == 0 && buf_[k - 2] == 0) return k - 2;
      k++;
    }
    return len_;
  }
  FILE *f_;
  unsigned char *buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Reads raw AAC frames from an ADTS stream.
size_t next_adts(FILE *f, unsigned char *out) {
  unsigned char h[9];
  if (fread(h, 1, 7, f) != 7 || h[0] != 0xFF) return 0;
  bool crc = !(h[1] & 1);
  size_t len = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
  size_t hl = crc ? 9 : 7;
  if (crc && fread(h + 7, 1, 2, f) != 2) return 0;
  if (len < hl || len - hl > kMaxFrame) return 0;
  return fread(out, 1, len - hl, f) == len - hl ? len - hl : 0;
}

// The stand-in AV server: serial numbers from 0, wall-clock stamps, frames made on demand.
struct Source {
  AnnexBReader *video = nullptr;
  FILE *audio = nullptr;
  unsigned char *vbuf[kKept], *abuf[kKept];
  size_t vsize[kKept] = {}, asize[kKept] = {};
  bool vkey[kKept] = {};
  int vnext = 0, anext = 0;  // serial of the next frame to make
  bool video_end = false;
  uint64_t base_ms = 0;
  uint32_t vts(int s) const { return static_cast<uint32_t>(base_ms + static_cast<uint64_t>(s) * 1000 / 30); }
  uint32_t ats(int s) const { return static_cast<uint32_t>(base_ms + 20 + static_cast<uint64_t>(s) * 128); }
  bool make_video() {
    bool key;
    size_t n = video->next(vbuf[vnext % kKept], &key);
    if (n == 0) { video_end = true; return false; }
    vsize[vnext % kKept] = n;
    vkey[vnext % kKept] = key;
    vnext++;
    return true;
  }
  // Audio is made as its time comes: never ahead of the video made so far.
  bool make_audio() {
    if (vnext == 0 || ats(anext) > vts(vnext - 1)) return false;
    size_t n = next_adts(audio, abuf[anext % kKept]);
    if (n == 0) return false;
    asize[anext % kKept] = n;
    anext++;
    return true;
  }
};
Source g_src;

}  // namespace

int GetAVData(unsigned int code, int serial, AV_DATA *out) {
  Source &s = g_src;
  switch (code) {
    case AVD_CURRENT_MAIN:
      if (s.vnext == 0 && !s.make_video()) return AVD_ERR_NOT_YET;
      out->serial = static_cast<uint32_t>(s.vnext - 1);
      out->timestamp = s.vts(s.vnext - 1);
      out->width = 1920;
      out->height = 1080;
      return 0;
    case AVD_LOCK_MAIN:
      if (serial < 0) return AVD_ERR_SERIAL;
      if (serial < s.vnext - kKept) return AVD_ERR_102;
      if (serial >= s.vnext && (serial > s.vnext || !s.make_video())) {
        if (s.video_end) power_status_flag = 1;  // the stream is over: end the intake's wait
        return AVD_ERR_NOT_YET;
      }
      out->serial = static_cast<uint32_t>(serial);
      out->size = static_cast<uint32_t>(s.vsize[serial % kKept]);
      out->flags = s.vkey[serial % kKept] ? 1 : 0;
      out->timestamp = s.vts(serial);
      out->ref_serial[3] = s.anext - 1;
      out->ptr = s.vbuf[serial % kKept];
      return 0;
    case AVD_CURRENT_AUDIO:
      if (s.anext == 0 && !s.make_audio()) return AVD_ERR_NOT_YET;
      out->serial = static_cast<uint32_t>(s.anext - 1);
      out->timestamp = s.ats(s.anext - 1);
      return 0;
    case AVD_LOCK_AUDIO:
      if (serial < 0) return AVD_ERR_SERIAL;
      if (serial < s.anext - kKept) return AVD_ERR_103;
      if (serial >= s.anext && (serial > s.anext || !s.make_audio())) return AVD_ERR_NOT_YET;
      out->serial = static_cast<uint32_t>(serial);
      out->size = static_cast<uint32_t>(s.asize[serial % kKept]);
      out->timestamp = s.ats(serial);
      out->ptr = s.abuf[serial % kKept];
      return 0;
    case AVD_UNLOCK_MAIN:
    case AVD_UNLOCK_AUDIO:
      return 0;
    case AVD_HEADER_MAIN:
      out->size = 0;
      return 0;
    default:
      return AVD_ERR_UNKNOWN_CODE;
  }
}

namespace {

// Counts the writer's calls on the way to the card file.
class CountingSink : public ML_MP4_SINK {
 public:
  CountingSink(const int *fd, bool direct) : inner_(fd), fd_(fd), direct_(direct) {}
  ssize_t Writev(const struct iovec *iov, int n) override {
    calls++;
    ssize_t w = direct_ ? ::writev(*fd_, iov, n) : inner_.Writev(iov, n);
    if (w > 0) bytes += static_cast<uint64_t>(w);
    return w;
  }
  ssize_t Pwrite(const void *b, size_t n, uint64_t off) override {
    calls++;
    return direct_ ? ::pwrite(*fd_, b, n, static_cast<off_t>(off)) : inner_.Pwrite(b, n, off);
  }
  uint64_t calls = 0, bytes = 0;

 private:
  ML_MP4_FdSink inner_;
  const int *fd_;
  bool direct_;
};

}  // namespace

int main(int argc, char **argv) {
  const bool direct = argc == 5 && strcmp(argv[4], "direct") == 0;
  if (argc != 4 && !direct) {
    fprintf(stderr, "usage: mp4_path_bench VIDEO.h264 AUDIO.aac DEVICE_PATH.mp4 [direct]\n");
    return 2;
  }
  plat_init("mp4_path_bench");
  FILE *vf = fopen(argv[1], "rb");
  FILE *af = fopen(argv[2], "rb");
  if (!vf || !af) {
    fprintf(stderr, "mp4_path_bench: cannot open the input streams\n");
    return 1;
  }
  AnnexBReader vr(vf);
  g_src.video = &vr;
  g_src.audio = af;
  for (int i = 0; i < kKept; i++) {
    g_src.vbuf[i] = static_cast<unsigned char *>(__libc_malloc(kMaxFrame));
    g_src.abuf[i] = static_cast<unsigned char *>(__libc_malloc(kMaxFrame));
  }
  g_src.base_ms = plat_now_ms();

  capture_aud_enable = 1;
  if (BB_BUFFER_Create(&g_pBufferInst, kVideoKbps * 1000 + CAPTURE_AUDIO_BPS, CAPTURE_BUFFER_SECONDS) != 0) return 1;
  static BBFileFormat f;
  f.curr_fp = plat_open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (f.curr_fp < 0) {
    fprintf(stderr, "mp4_path_bench: cannot create %s: %s\n", argv[3], strerror(errno));
    return 1;
  }
  CountingSink sink(&f.curr_fp, direct);
  f.pSink = &sink;
  f.unMaxRecordTime = 190;
  if (ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_H264, 1920, 1080, 0, 0, 0, 66, 1, 0, 30) != 0 ||
      ML_MP4_SetStream(&f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30) != 0)
    return 1;

  // Intake and recording side in turns: each intake step takes a video and an audio frame, the
  // reader then writes everything new. The same work as the two threads of the recorder.
  BB_BUFFER *prev = nullptr;
  bool open = false;
  uint64_t video = 0, audio = 0, media = 0;
  uint64_t steady_allocs_start = 0, steady_frames_start = 0, steady_allocs = 0, steady_frames = 0;
  const uint64_t kWarmup = 300;  // video frames before the steady state is measured
  WaitVideoStart();
  while (power_status_flag.load() == 0) {
    if (video_get(nullptr) != 0) break;
    while (BB_BUFFER *b = BB_BUFFER_GetNextNode(g_pBufferInst, prev, 0)) {
      prev = b;
      bool is_video = b->StreamType == BB_STYPE_VIDEO;
      if (!open) {
        if (!is_video || b->FrameType != BB_FTYPE_I_FRAME) continue;
        SPSPPS_INFO ps;
        spspps_copy(&ps);
        ML_MP4_BeginFile(&f, b->ulTimestamp, ps.sps_data, ps.sps_len, ps.pps_data, ps.pps_len);
        open = true;
      }
      if (ML_MP4_PushSample(&f, is_video ? VIDEO_STREAM : AUDIO_STREAM,
                            reinterpret_cast<const unsigned char *>(b->pData), b->unSize, b->ulTimestamp) < 0) {
        fprintf(stderr, "mp4_path_bench: write failed\n");
        return 1;
      }
      media += b->unSize;
      if (is_video) {
        video++;
        if (video == kWarmup) {
          steady_allocs_start = g_allocs.load();
          steady_frames_start = video + audio;
        }
      } else {
        audio++;
      }
    }
    if (video >= kWarmup) {
      steady_allocs = g_allocs.load() - steady_allocs_start;
      steady_frames = video + audio - steady_frames_start;
    }
  }
  if (WriteMoovBox(&f) != 0) return 1;
  ML_MP4_ResetFile(&f);
  plat_close(f.curr_fp);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
  double sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  printf("video_frames=%llu audio_frames=%llu media_bytes=%llu file_bytes=%llu write_calls=%llu "
         "steady_frames=%llu steady_allocs=%llu user_s=%.3f sys_s=%.3f maxrss_kb=%ld\n",
         static_cast<unsigned long long>(video), static_cast<unsigned long long>(audio),
         static_cast<unsigned long long>(media), static_cast<unsigned long long>(sink.bytes),
         static_cast<unsigned long long>(sink.calls), static_cast<unsigned long long>(steady_frames),
         static_cast<unsigned long long>(steady_allocs), user, sys, ru.ru_maxrss);
  return 0;
}
