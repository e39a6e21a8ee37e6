// avdump: options, outputs, and the intake of the AV server's main video and audio streams.
#include "avdump.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/plat.h"
#include "vidra_interface.h"

// Copies live video and audio frames from the AV server to output sinks until the requested span
// is over. The options are parsed into a record, the connection is made from it, the sinks are
// opened, and the run loop then pins frames by serial number, hands them to every sink and counts
// them in the statistics. Connecting must come before running, and the statistics must start empty
// because the loop reads them back. A non-zero avdump_stop_signal ends the loop early, but pinned
// frames are still released and the sinks still finished.
std::atomic<int> avdump_stop_signal{0};

// ---- options ---------------------------------------------------------------------------------

namespace {

// Accepts a value only if the whole string is a decimal number within lo..hi, so "12x" and an
// empty string are refused. The output is left untouched on failure.
bool to_int(const char *s, int lo, int hi, int *out) {
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// One option: its name and what its value does to the record.
struct OptionDef {
  const char *name;
  const char *value_name;
  const char *help;
  // Returning false makes the parser report a bad value. This is a plain function pointer, so the
  // lambdas in the table cannot capture anything.
  bool (*apply)(const char *value, AvdumpOptions *o);
};

// Both the parser and the usage text walk this table, so a new row is enough to have an option
// recognised and listed.
const OptionDef kOptions[] = {
    {"--seconds", "N", "board seconds of stream to take (1..3600)",
     [](const char *v, AvdumpOptions *o) { return to_int(v, 1, 3600, &o->seconds); }},
    {"--h264", "FILE", "main video stream as H.264 Annex B",
     [](const char *v, AvdumpOptions *o) { o->h264 = v; return *v != '\0'; }},
    {"--aac", "FILE", "audio stream as ADTS AAC",
     [](const char *v, AvdumpOptions *o) { o->aac = v; return *v != '\0'; }},
    {"--mp4", "FILE", "one MP4 file made by the recorder's intake, frame buffer and writer",
     [](const char *v, AvdumpOptions *o) { o->mp4 = v; return *v != '\0'; }},
    {"--record", "DIR",
     "consecutive MP4 files of --seconds each (cut on a key frame), named like the recorder's, in the "
     "card folder DIR (a device path such as /mnt/mmc/Roadlens/Record), written through the board's card",
     [](const char *v, AvdumpOptions *o) { o->record = v; return *v == '/'; }},
    {"--files", "K", "with --record: end after K files (default 0: record until stopped)",
     [](const char *v, AvdumpOptions *o) { return to_int(v, 0, 1000000, &o->files); }},
    {"--proc-id", "P", "process id (reply type) to use, 1..20 (default 17, the recorder's)",
     [](const char *v, AvdumpOptions *o) { return to_int(v, 1, 20, &o->proc_id); }},
};

}  // namespace

const char *avdump_usage() {
  // The text is built on the first call and kept for the life of the program, which keeps the
  // returned pointer valid.
  static std::string u;
  if (u.empty()) {
    u = "usage: avdump --seconds N [--h264 FILE] [--aac FILE] [--mp4 FILE] [--record DIR [--files K]]\n"
        "              [--proc-id P]\n"
        "Takes the main video and audio streams of the AV server running on the board in\n"
        "$ROADLENS_ROOT, as the recorder does.\n";
    for (const OptionDef &d : kOptions)
      u += std::string("  ") + d.name + " " + d.value_name + "\t" + d.help + "\n";
  }
  return u.c_str();
}

bool avdump_parse(int argc, char **argv, AvdumpOptions *o, std::string *err) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    // Only the first equals sign splits the argument, so "--h264=a=b" gives the value "a=b".
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const OptionDef *def = nullptr;
    for (const OptionDef &d : kOptions)
      if (arg == d.name) def = &d;
    if (def == nullptr) {
      *err = "unknown option \"" + arg + "\"";
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *err = arg + " needs " + def->value_name;
        return false;
      }
      // The following argument is consumed as the value whatever it looks like, even if it starts
      // with dashes.
      value = argv[++i];
    }
    if (!def->apply(value.c_str(), o)) {
      *err = "bad value \"" + value + "\" for " + arg;
      return false;
    }
  }
  // The checks from here on concern combinations, so they wait until all arguments are read and
  // the order of options does not matter.
  if (o->seconds <= 0) {
    *err = "--seconds is required";
    return false;
  }
  if (o->h264.empty() && o->aac.empty() && o->mp4.empty() && o->record.empty()) {
    *err = "nothing to write: give --h264 and/or --aac, or --mp4, or --record";
    return false;
  }
  if (!o->mp4.empty() && (!o->h264.empty() || !o->aac.empty() || !o->record.empty())) {
    *err = "--mp4 takes the streams by itself: give it alone";
    return false;
  }
  if (!o->record.empty() && (!o->h264.empty() || !o->aac.empty())) {
    *err = "--record takes the streams by itself: give it alone";
    return false;
  }
  if (o->files > 0 && o->record.empty()) {
    *err = "--files goes with --record";
    return false;
  }
  return true;
}

// ---- outputs ---------------------------------------------------------------------------------

void adts_header(uint8_t out[7], size_t payload, int sample_rate, int channels) {
  // The position in this table is the ADTS sampling frequency index, so the order must not change;
  // 8000 Hz is index 11, which also serves for a rate not listed.
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
  int sfi = 11;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == sample_rate) sfi = i;
  // The length field counts the 7 header bytes too. Its 13 bits are split 2, 8 and 3 over out[3],
  // out[4] and out[5]: a 200-byte payload gives 207, stored as 0, 25 and 7. Payloads above 8184
  // bytes do not fit.
  const size_t len = payload + 7;
  const int profile = 1;  // AAC-LC (object type 2) - 1
  out[0] = 0xff;
  out[1] = 0xf1;  // MPEG-4, layer 0, no CRC
  // For 8000 Hz mono this is 0x40 | 0x2c | 0 = 0x6c; the low bit is the top bit of the three-bit
  // channel configuration.
  out[2] = static_cast<uint8_t>((profile << 6) | (sfi << 2) | ((channels >> 2) & 1));
  out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((len >> 11) & 3));
  out[4] = static_cast<uint8_t>((len >> 3) & 0xff);
  out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1f);  // buffer fullness 0x7ff: VBR
  // The two low bits hold the number of AAC frames minus one, so zero says that each header covers
  // a single frame.
  out[6] = 0xfc;
}

namespace {

// Owns the output file from constructor to finish(), or to the destructor if finish() is not
// reached. A failed open leaves f_ null, after which put() and finish() return false and the first
// message stays in error_.
class FileSink : public FrameSink {
 public:
  explicit FileSink(const std::string &path) : path_(path), f_(fopen(path.c_str(), "wb")) {
    if (f_ == nullptr) error_ = "cannot write " + path + ": " + strerror(errno);
  }
  ~FileSink() override {
    if (f_ != nullptr) fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  bool finish() override {
    if (f_ == nullptr) return false;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after
    // every put() succeeded. Clearing f_ next keeps the destructor from closing the file twice.
    const bool good = fclose(f_) == 0;
    f_ = nullptr;
    if (!good) error_ = "cannot write " + path_ + ": " + strerror(errno);
    return good;
  }
  std::string error() const override { return error_; }

 protected:
  bool put(const void *p, size_t n) {
    if (f_ == nullptr) return false;
    if (fwrite(p, 1, n, f_) != n) {
      error_ = "cannot write " + path_ + ": " + strerror(errno);
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  FILE *f_;
  std::string error_;
};

class H264Sink : public FileSink {
 public:
  using FileSink::FileSink;
  // The bytes are written unchanged, so the server's frames must already carry their start codes.
  bool video(const AV_DATA &f) override { return put(f.ptr, f.size); }
  // Each sink is offered both streams, and false would stop the run, so the stream it does not
  // want is accepted and dropped.
  bool audio(const AV_DATA &) override { return true; }
};

class AacSink : public FileSink {
 public:
  using FileSink::FileSink;
  bool video(const AV_DATA &) override { return true; }
  bool audio(const AV_DATA &f) override {
    uint8_t h[7];
    // The AV server is started with "AUDIO 8000 AAC": 8000 Hz, one channel.
    adts_header(h, f.size, 8000, 1);
    return put(h, sizeof(h)) && put(f.ptr, f.size);
  }
};

}  // namespace

// Returns null when the file cannot be opened. The sink's own message is lost with it, so
// avdump_make_sinks words the error from errno.
std::unique_ptr<FrameSink> make_h264_sink(const std::string &path) {
  auto s = std::make_unique<H264Sink>(path);
  if (!s->ok()) return nullptr;
  return s;
}

std::unique_ptr<FrameSink> make_aac_sink(const std::string &path) {
  auto s = std::make_unique<AacSink>(path);
  if (!s->ok()) return nullptr;
  return s;
}

// Opens one sink for each path given. On failure, sinks opened earlier stay in the caller's vector
// and close when that is destroyed.
bool avdump_make_sinks(const AvdumpOptions &o, std::vector<std::unique_ptr<FrameSink>> *sinks,
                       std::string *err) {
  const struct {
    const std::string &path;
    std::unique_ptr<FrameSink> (*make)(const std::string &);
  } outputs[] = {{o.h264, make_h264_sink}, {o.aac, make_aac_sink}};
  for (const auto &out : outputs) {
    if (out.path.empty()) continue;
    std::unique_ptr<FrameSink> s = out.make(out.path);
    if (!s) {
      *err = "cannot write " + out.path + ": " + strerror(errno);
      return false;
    }
    sinks->push_back(std::move(s));
  }
  return true;
}

// ---- statistics ------------------------------------------------------------------------------

void StreamStats::add(const AV_DATA &f, double period_ms) {
  const int serial = static_cast<int>(f.serial);
  if (frames > 0) {
    // Counts the missing serials, not the jumps: 10 followed by 14 adds 3. A repeated or lower
    // serial adds nothing.
    if (serial > last_serial + 1) serial_gaps += static_cast<uint64_t>(serial - last_serial - 1);
    const uint32_t step = f.timestamp - last_ts;  // wraps with the 32-bit clock
    if (step > largest_step_ms) largest_step_ms = step;
    // A period of 0 means it is not known yet and turns the check off. With a 40 ms period, a step
    // above 60 ms counts as one gap, however long it is.
    if (period_ms > 0 && step > period_ms * 1.5) time_gaps++;
  } else {
    first_ts = f.timestamp;
  }
  last_ts = f.timestamp;
  last_serial = serial;
  frames++;
  if (f.flags == 1) key_frames++;
  bytes += f.size;
}

std::string describe_stats(const char *name, const StreamStats &s, bool video) {
  // The time runs from the first stamp to the last, and the unsigned subtraction survives a clock
  // wrap. With a single frame it is 0, and the rate is then reported as 0 instead of dividing by
  // it.
  const double secs = static_cast<uint32_t>(s.last_ts - s.first_ts) / 1000.0;
  const double kbps = secs > 0 ? static_cast<double>(s.bytes) * 8.0 / 1000.0 / secs : 0;
  std::string r = std::string(name) + ": " + std::to_string(s.frames) + " frames";
  if (video) r += ", " + std::to_string(s.key_frames) + " key frames";
  char tail[200];
  snprintf(tail, sizeof(tail),
           ", %llu bytes (%.0f kbit/s over %.2f s), serial gaps %llu, time-stamp gaps %llu "
           "(largest step %u ms)",
           static_cast<unsigned long long>(s.bytes), kbps, secs,
           static_cast<unsigned long long>(s.serial_gaps),
           static_cast<unsigned long long>(s.time_gaps), s.largest_step_ms);
  return r + tail;
}

// ---- connecting ------------------------------------------------------------------------------

int avdump_connect(const AvdumpOptions &o, std::string *err) {
  const char *root = getenv("ROADLENS_ROOT");
  struct stat st;
  if (root == nullptr || *root == '\0' ||
      stat((std::string(root) + "/.board").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = std::string("no simulated board: ROADLENS_ROOT ") +
           (root && *root ? std::string("(") + root + ") is not a board root" : "is not set");
    return AVDUMP_UNAVAILABLE;
  }
  plat_init("avdump");
  // Without a create flag msgget only looks the queue up, so this test cannot leave a new queue
  // behind on a board with no server.
  if (msgget(VIDRA_MSG_KEY, 0) < 0) {
    *err = "no AV server is running on this board (no control queue)";
    return AVDUMP_UNAVAILABLE;
  }
  if (VidraDrvInit(o.proc_id) != 0) {
    *err = "cannot attach to the AV server (CMEM device or message queues missing)";
    return AVDUMP_UNAVAILABLE;
  }
  // Every exchange has a time limit: a queue left behind by a dead AV server fails the first
  // request instead of blocking it.
  const VidraLinkStats before = VidraGetLinkStats();
  const int mapped = func_get_mem(nullptr);
  // func_get_mem fails the same way for a silent server and for a mapping error; a rise in the
  // timeout count tells them apart. Both paths detach again, since VidraDrvInit has already
  // succeeded.
  if (mapped != 0 && VidraGetLinkStats().timeouts != before.timeouts) {
    VidraDrvExit();
    *err = "the AV server does not answer";
    return AVDUMP_UNAVAILABLE;
  }
  if (mapped != 0) {
    VidraDrvExit();
    *err = "cannot map the AV server's frame area";
    return AVDUMP_UNAVAILABLE;
  }
  return AVDUMP_OK;
}

// ---- the intake loop -------------------------------------------------------------------------

namespace {

// One stream taken in serial order, holding the current frame until the next one is taken.
struct Intake {
  unsigned lock_code, unlock_code, current_code;
  int next = -1;       // serial to take next
  int held = -1;       // serial pinned now
  bool need_key;       // skip frames until a key frame (after a gap in the video)
  bool done = false;
  AV_DATA frame;

  // Gives the pinned frame back to the server. Calling it with nothing held does nothing, so the
  // loop and the clean-up after it can both call it freely.
  void release() {
    if (held >= 0) {
      AV_DATA d;
      GetAVData(unlock_code, held, &d);
      held = -1;
    }
  }
};

// Stops at the first sink that fails, so sinks after it do not get this frame.
bool deliver(std::vector<std::unique_ptr<FrameSink>> &sinks, const AV_DATA &f, bool video,
             std::string *err) {
  for (auto &s : sinks) {
    if (!(video ? s->video(f) : s->audio(f))) {
      *err = s->error();
      return false;
    }
  }
  return true;
}

}  // namespace

int avdump_run(const AvdumpOptions &o, std::vector<std::unique_ptr<FrameSink>> &sinks,
               StreamStats *vstats, StreamStats *astats, std::string *err) {
  Intake v{AVD_LOCK_MAIN, AVD_UNLOCK_MAIN, AVD_CURRENT_MAIN};
  Intake a{AVD_LOCK_AUDIO, AVD_UNLOCK_AUDIO, AVD_CURRENT_AUDIO};
  v.need_key = true;
  a.need_key = false;
  memset(&v.frame, 0, sizeof(v.frame));
  memset(&a.frame, 0, sizeof(a.frame));

  // Start at the newest key frame; the audio starts right after the audio frame of that moment.
  AV_DATA key;
  memset(&key, 0, sizeof(key));
  int r = -1;
  const VidraLinkStats link_before = VidraGetLinkStats();
  // Only -1 is worth another try; any other result ends the search. 500 tries with 10 ms sleeps
  // allow about 5 seconds for a key frame to appear.
  for (int tries = 0; tries < 500 && avdump_stop_signal.load() == 0 &&
                     (r = GetAVData(AVD_LOCK_MAIN_KEY, 0, &key)) == -1;
       ++tries) {
    if (VidraGetLinkStats().timeouts != link_before.timeouts) {
      *err = "the AV server does not answer";
      return AVDUMP_FAILED;
    }
    plat_sleep_ms(10);
  }
  if (r != 0) {
    *err = "no key frame from the AV server (" + std::to_string(r) + ")";
    return AVDUMP_FAILED;
  }
  v.next = static_cast<int>(key.serial);
  // The search's own lock is returned here, because the loop below takes the same serial again
  // through the ordinary video lock.
  GetAVData(AVD_UNLOCK_MAIN, v.next, &key);
  a.next = key.ref_serial[3] + 1;
  const uint32_t start_ts = key.timestamp;
  const uint32_t span_ms = static_cast<uint32_t>(o.seconds) * 1000u;
  // Stays 0 until two video frames have been delivered, since the frame rate is not known
  // beforehand.
  double video_period = 0;
  const double audio_period = 1024.0 * 1000.0 / 8000.0;  // ms per AAC frame
  uint64_t idle_since = plat_monotonic_ms();

  int rc = AVDUMP_OK;
  // Each pass tries one frame from either stream, so neither can run far ahead of the other while
  // both are delivering.
  while ((!v.done || !a.done) && avdump_stop_signal.load() == 0) {
    bool progress = false;
    for (Intake *in : {&v, &a}) {
      if (in->done) continue;
      const bool video = in == &v;
      AV_DATA f;
      memset(&f, 0, sizeof(f));
      r = GetAVData(in->lock_code, in->next, &f);
      if (r == -1) continue;  // not produced yet
      if (r != 0) {
        // These two results end the run. The break leaves only the inner loop; the rc test after
        // it leaves the outer one.
        if (r == -400 || r == -104) {
          *err = "the AV server stopped answering";
          rc = AVDUMP_FAILED;
          break;
        }
        // Overwritten before it was taken: carry on from the newest frame.
        AV_DATA cur;
        if (GetAVData(in->current_code, -1, &cur) == 0) in->next = static_cast<int>(cur.serial);
        // Later video frames may depend on the lost ones, so nothing is delivered until the next
        // key frame. Audio frames decode on their own and simply continue.
        if (video) in->need_key = true;
        continue;
      }
      progress = true;
      // The old frame is released only once the next one is locked. The new one then stays pinned
      // while the sinks read its data.
      in->release();
      in->held = in->next;
      in->next++;
      // The span ends half a frame early, so that N seconds hold N x rate frames even when a
      // frame's stamp is a millisecond early.
      const double period = video ? video_period : audio_period;
      // The signed difference lets audio stamped slightly before the key frame come out as a small
      // negative number, not as a huge one that would end the stream at once.
      const int32_t since = static_cast<int32_t>(f.timestamp - start_ts);
      // With 2 seconds and a 40 ms period the limit is 1980 ms: stamps 0 to 1960 give 50 frames,
      // and one at 1999 or 2000 ends the stream without being delivered.
      if (since >= 0 && since >= static_cast<int32_t>(span_ms - period / 2)) {
        in->done = true;
        in->release();
        continue;
      }
      if (video && in->need_key) {
        // A skipped frame remains pinned until the next one is taken, and it is left out of the
        // statistics.
        if (f.flags != 1) continue;
        in->need_key = false;
      }
      StreamStats *st = video ? vstats : astats;
      // Measured once, from the first two delivered frames, and before add() overwrites last_ts.
      if (video && st->frames > 0 && video_period == 0) video_period = f.timestamp - st->last_ts;
      st->add(f, video ? video_period : audio_period);
      if (!deliver(sinks, f, video, err)) {
        rc = AVDUMP_FAILED;
        break;
      }
    }
    if (rc != AVDUMP_OK) break;
    if (progress) {
      idle_since = plat_monotonic_ms();
    } else {
      // Nothing new for 5 board seconds: the stream has stopped (the audio is off, say).
      if (plat_monotonic_ms() - idle_since > 5000) {
        // Missing video is an error, but once the video is complete, silent audio just ends the
        // run normally.
        if (!v.done) {
          *err = "the AV server stopped delivering video";
          rc = AVDUMP_FAILED;
          break;
        }
        a.done = true;
      }
      plat_sleep_ms(5);
    }
  }
  // Every way out of the loop passes here, so no frame stays pinned in the server after a failure
  // or a stop.
  v.release();
  a.release();
  if (rc == AVDUMP_OK && vstats->frames == 0) {
    *err = "no video frame came from the AV server";
    rc = AVDUMP_FAILED;
  }
  // All sinks are finished even after a failure, so their files get closed, but only the first
  // error is kept for the caller.
  for (auto &s : sinks) {
    if (!s->finish() && rc == AVDUMP_OK) {
      *err = s->error();
      rc = AVDUMP_FAILED;
    }
  }
  return rc;
}
