// avdump --mp4 (see avdump_mp4.h).
#include "avdump_mp4.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "av_data.h"
#include "file_format.h"
#include "globals.h"
#include "mp4_writer.h"
#include "platform/plat.h"
#include "video_capture.h"
#include "vidra_interface.h"

namespace {

// Video bit rate the frame buffer is sized for (bit/s): the recorder's largest setting. The AV
// server's own rate is not known to a client; the buffer only has to hold a few seconds of it.
constexpr unsigned kBufferBps = 12 * 1000 * 1000;
// A stream that brings nothing new for this long (board ms) has stopped.
constexpr uint64_t kStallMs = 5000;
// A stream that brings nothing new for this long in PC time (not board time: a busy PC or a
// sped-up board clock must not turn a slow moment into a stop) has stopped.
constexpr uint64_t kStallRealMs = 5000;

uint64_t real_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The MP4 file, counting what goes through it: on the PC (--mp4), or on the board's card
// (--record), where the board's card faults and write-back apply.
class CountingSink : public ML_MP4_SINK {
 public:
  CountingSink(bool card, Mp4RunStats *s) : card_(card), s_(s) {}
  void set_fd(int fd) { fd_ = fd; }
  ssize_t Writev(const struct iovec *iov, int iovcnt) override {
    s_->write_calls++;
    ssize_t w = card_ ? plat_writev(fd_, iov, iovcnt) : ::writev(fd_, iov, iovcnt);
    if (w > 0) s_->file_bytes += static_cast<uint64_t>(w);
    return w;
  }
  ssize_t Pwrite(const void *buf, size_t len, uint64_t offset) override {
    s_->write_calls++;
    return card_ ? plat_pwrite(fd_, buf, len, static_cast<off_t>(offset))
                 : ::pwrite(fd_, buf, len, static_cast<off_t>(offset));
  }
  int Sync() override { return card_ ? plat_fsync(fd_) : ::fsync(fd_); }

 private:
  bool card_;
  int fd_ = -1;
  Mp4RunStats *s_;
};

// The recorder's name for a normal recording that begins at `ts_ms` (board local time).
std::string recording_name(const std::string &dir, uint64_t ts_ms) {
  time_t secs = static_cast<time_t>(ts_ms / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char name[64];
  snprintf(name, sizeof name, "/%04d%02d%02d_%02d%02d%02d_N.mp4", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return dir + name;
}

// Size of the main stream's pictures from its current frame; false when none comes.
bool picture_size(uint16_t *w, uint16_t *h) {
  uint64_t until = plat_monotonic_ms() + kStallMs;
  while (plat_monotonic_ms() < until && avdump_stop_signal.load() == 0) {
    AV_DATA d{};
    if (GetAVData(AVD_CURRENT_MAIN, -1, &d) == 0 && d.width && d.height) {
      *w = static_cast<uint16_t>(d.width);
      *h = static_cast<uint16_t>(d.height);
      return true;
    }
    plat_sleep_ms(10);
  }
  return false;
}

}  // namespace

int avdump_mp4_run(const AvdumpOptions &o, const std::string &path, Mp4RunStats *stats, std::string *err) {
  *stats = Mp4RunStats{};
  const bool record = !o.record.empty();
  uint16_t width = 0, height = 0;
  if (!picture_size(&width, &height)) {
    *err = "the AV server sends no video";
    return AVDUMP_FAILED;
  }
  CountingSink sink(record, stats);
  int fd = -1;
  std::string file = path;
  // Opens the next file (for --record named after the key frame it begins with).
  auto open_file = [&](uint64_t ts_ms) -> bool {
    if (record) {
      file = recording_name(o.record, ts_ms);
      fd = plat_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
      *err = "cannot create " + file + ": " + strerror(errno);
      return false;
    }
    sink.set_fd(fd);
    return true;
  };
  if (!record && !open_file(0)) return AVDUMP_FAILED;

  // The recorder's intake and buffer.
  closeapp_flag = 0;
  video_capture_reset();
  capture_aud_enable = 1;
  int rc = BB_BUFFER_Create(&g_pBufferInst, kBufferBps + CAPTURE_AUDIO_BPS, CAPTURE_BUFFER_SECONDS);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    *err = "cannot create the frame buffer (" + std::to_string(rc) + ")";
    return AVDUMP_FAILED;
  }

  // The writer, configured as the recording thread configures it; the tables hold the whole run.
  static BBFileFormat f;
  f = BBFileFormat{};
  f.curr_fp = fd;
  f.pSink = &sink;
  f.unMaxRecordTime = std::max<uint32_t>(190, static_cast<uint32_t>(o.seconds) + 10);
  if (ML_MP4_SetStream(&f, VIDEO_STREAM, PM_CODEC_TYPE_H264, width, height, 0, 0, 0, 66, 1, 0, 30) != 0 ||
      ML_MP4_SetStream(&f, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30) != 0) {
    ML_MP4_FreeStreams(&f);
    BB_BUFFER_Delete(g_pBufferInst);
    g_pBufferInst = nullptr;
    if (fd >= 0) ::close(fd);
    *err = "cannot allocate the sample tables";
    return AVDUMP_FAILED;
  }

  const VidraLinkStats link_before = VidraGetLinkStats();
  std::atomic<bool> done{false};
  std::atomic<bool> intake_over{false};
  std::atomic<int> intake_rc{0};
  std::string reader_err;

  // The intake, as the recorder's main thread runs it. It runs on a thread of its own here, so
  // that the file is finished while the intake waits for an AV server that stopped answering
  // (each of its requests then fails after the exchange's time limit).
  std::thread intake([&] {
    WaitVideoStart();
    while (!done.load()) {
      int r = video_get(nullptr);
      if (r != 0) {
        intake_rc = r;
        break;
      }
    }
    intake_over = true;
  });

  // Finishes the open file: moov (synced to the medium by the writer), then the descriptor.
  auto finish_file = [&]() -> bool {
    bool ok = WriteMoovBox(&f) == 0;
    ML_MP4_ResetFile(&f);
    int c = record ? plat_close(fd) : ::close(fd);
    fd = -1;
    f.curr_fp = -1;
    if (ok && c == 0) {
      stats->files++;
      if (record) printf("finished %s\n", file.c_str());
      fflush(stdout);
      return true;
    }
    if (reader_err.empty()) reader_err = "finishing " + file + " failed: " + strerror(errno);
    return false;
  };

  // The recording side: reads the buffer in order, opens a file on a key frame, hands every
  // frame of N seconds to the writer, then closes the file (--record: at the first key frame
  // after N seconds, which opens the next file).
  {
    BB_BUFFER *prev = nullptr;
    bool open = false;
    uint64_t end = 0;
    uint64_t last_news = real_ms();
    // N seconds of video hold N x rate frames: the span ends half a frame (at 30 fps) early, so a
    // frame stamped a little late is not counted twice.
    const uint64_t span = static_cast<uint64_t>(o.seconds) * 1000 - 16;
    while (avdump_stop_signal.load() == 0) {
      BB_BUFFER *b = BB_BUFFER_GetNextNode(g_pBufferInst, prev, 0);
      if (!b) {
        if (intake_over.load()) { reader_err = "the frame intake stopped (" + std::to_string(intake_rc.load()) + ")"; break; }
        if (real_ms() - last_news > kStallRealMs) { reader_err = "the AV server stopped sending frames"; break; }
        // The buffer holds 15 s: the writer need not follow each frame the moment it comes.
        stats->reader_sleeps++;
        // Until the intake's next batch is stored.
        BB_BUFFER_WaitNewNodes(g_pBufferInst, prev, capture_batch_frames(), CAPTURE_READER_WAIT_MS);
        continue;
      }
      prev = b;
      last_news = real_ms();
      bool video = b->StreamType == BB_STYPE_VIDEO;
      bool key = video && b->FrameType == BB_FTYPE_I_FRAME;
      if (open && video && b->ulTimestamp >= end) {
        if (!record) break;
        if (key) {
          open = false;
          if (!finish_file()) break;
          if (o.files > 0 && stats->files >= static_cast<uint64_t>(o.files)) break;
        }
      }
      if (!open) {
        if (!key) continue;
        if (record) {
          if (!open_file(b->ulTimestamp)) { reader_err = *err; break; }
          f.curr_fp = fd;
        }
        SPSPPS_INFO ps;
        spspps_copy(&ps);
        ML_MP4_BeginFile(&f, b->ulTimestamp, ps.sps_data, ps.sps_len, ps.pps_data, ps.pps_len);
        end = b->ulTimestamp + span;
        open = true;
      }
      if (!record && !video && b->ulTimestamp >= end) continue;  // audio beyond the span
      int r = ML_MP4_PushSample(&f, video ? VIDEO_STREAM : AUDIO_STREAM,
                                reinterpret_cast<const unsigned char *>(b->pData), b->unSize, b->ulTimestamp);
      if (r < 0) { reader_err = "writing " + file + " failed: " + strerror(errno); break; }
      if (record && key) {
        // How far the writing is behind the camera: what a power cut finds still in memory.
        printf("key frame %llu written at board time %llu\n", static_cast<unsigned long long>(b->ulTimestamp),
               static_cast<unsigned long long>(plat_now_ms()));
        fflush(stdout);
      }
      stats->media_bytes += b->unSize;
      if (video) {
        if (stats->video_frames++ == 0) stats->first_video_ms = b->ulTimestamp;
        stats->last_video_ms = b->ulTimestamp;
        if (key) stats->key_frames++;
      } else if (b->ulTimestamp >= f.ulRecordStartTime) {
        if (stats->audio_frames++ == 0) stats->first_audio_ms = b->ulTimestamp;
      }
    }
    // What was recorded is finished even when the stream broke off.
    if (open) finish_file();
  }
  done = true;
  if (closeapp_flag.load() == 0) closeapp_flag = CLOSE_NORMAL;  // ends the intake's waits

  // The intake comes back at once, or when its request to an AV server that stopped answering
  // runs out of time.
  uint64_t give_up = real_ms() + static_cast<uint64_t>(VidraExchangeLimit()) + kStallRealMs;
  while (!intake_over.load() && real_ms() < give_up) usleep(5000);
  bool intake_back = intake_over.load();
  if (intake_back) {
    intake.join();
    stats->exchanges = VidraGetLinkStats().exchanges - link_before.exchanges;
    stats->intake_sleeps = capture_counters.sleeps;
    stats->intake_video_frames = capture_counters.video_frames;
    video_close(nullptr);
  } else {
    intake.detach();  // blocked in a request; the process ends with it
    if (reader_err.empty()) reader_err = "the AV server does not answer";
  }
  ML_MP4_FreeStreams(&f);
  int close_rc = 0;
  if (fd >= 0) close_rc = record ? plat_close(fd) : ::close(fd);  // a file never begun (no key frame)
  closeapp_flag = 0;
  if (reader_err.empty() && stats->video_frames == 0) reader_err = "no video frame came from the AV server";
  if (!reader_err.empty()) {
    *err = reader_err;
    return AVDUMP_FAILED;
  }
  if (close_rc != 0) {
    *err = "closing " + file + " failed: " + strerror(errno);
    return AVDUMP_FAILED;
  }
  return AVDUMP_OK;
}

std::string describe_mp4_stats(const std::string &path, const Mp4RunStats &s) {
  char buf[768];
  double secs = s.video_frames ? (s.last_video_ms - s.first_video_ms) / 1000.0 : 0;
  long long offset = s.audio_frames ? static_cast<long long>(s.first_audio_ms - s.first_video_ms) : 0;
  snprintf(buf, sizeof buf,
           "mp4 %s: %llu video frames (%llu key), %llu audio frames (first %lld ms after the first video "
           "frame), %.3f s of video; %llu media bytes, %llu bytes written in %llu writes; intake: %llu video "
           "frames, %llu AV server requests, %llu sleeps; writer: %llu idle waits",
           path.c_str(), static_cast<unsigned long long>(s.video_frames), static_cast<unsigned long long>(s.key_frames),
           static_cast<unsigned long long>(s.audio_frames), offset, secs,
           static_cast<unsigned long long>(s.media_bytes), static_cast<unsigned long long>(s.file_bytes),
           static_cast<unsigned long long>(s.write_calls), static_cast<unsigned long long>(s.intake_video_frames),
           static_cast<unsigned long long>(s.exchanges), static_cast<unsigned long long>(s.intake_sleeps),
           static_cast<unsigned long long>(s.reader_sleeps));
  return buf;
}
