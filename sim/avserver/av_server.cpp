// av_server.out for the simulated board: stands in for the camera's AV server process.
//
// It answers the control queue (key 0x12345) and the audio queue (key 0x31), keeps encoded frames
// of four streams in the board's frame area (the CMEM device file, mapped at the physical address
// it announces), serves H.264, AAC and JPEG loops encoded by FFmpeg at build time at the board
// clock's pace, writes live-view pictures into the three shared segments (keys 17891-17893) and
// sends motion reports (queue key 200) when the board is told there is motion in front of the lens.
// What it was told is kept in the board's "avserver.state" file for boardctl and tests. When the
// board's "avserver.served" file exists (boardctl av served on), every main-stream video frame a
// client locks is appended to it as "STAMP SERIAL KEY" (wall-clock ms, low 32 bits; 1 on a key
// frame): the frames the recorder took, which a test compares with the frames on the card.
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av_options.h"
#include "frame_store.h"
#include "media.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "vidra_msg.h"

namespace {

const char *const kProg = "av_server.out";

std::atomic<bool> g_stop{false};
std::atomic<int> g_qid{-1};

void on_signal(int) {
  g_stop.store(true);
  // Wakes the control loop out of its blocking receive.
  int q = g_qid.load();
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
}

const char *stream_name(int fmt) {
  static const char *const kNames[FMT_MAX_NUM] = {"mjpeg", "main", "second", "audio"};
  return fmt >= 0 && fmt < FMT_MAX_NUM ? kNames[fmt] : "?";
}

// Nearest of the frame rates the encoder supports (15 and 30 per second) to fps x 1000.
int video_fps(int milli) { return milli <= 22500 ? 15 : 30; }

std::string lower_res(const std::string &r) {
  if (r == "1080P") return "1080p";
  if (r == "720P") return "720p";
  return "d1";
}

struct Stream {
  bool active = false;
  double period_ms = 0;   // board ms between frames
  double next_due = 0;    // board monotonic ms
  size_t index = 0;       // next frame of the loop
  uint64_t skipped = 0;   // frames never made because the producer stalled
  uint64_t stalls = 0;    // how often the producer stalled
  double largest_stall_ms = 0;  // board ms of the longest stall
  int width = 0, height = 0;
  int64_t first_stamp = -1;     // board wall-clock ms of the first frame made, -1 none yet
};

class Server {
 public:
  explicit Server(const AvOptions &o) : opt_(o) {}
  int run();

 private:
  bool open_area();
  bool load_media();
  bool load_main(int fps, int bitrate, int profile, std::string *err);
  bool load_second(int fps, int bitrate, std::string *err);
  void write_header(int fmt, const std::vector<uint8_t> &h);
  void open_live_view();
  void producer();
  void audio_loop();
  void produce(int fmt, uint64_t now_wall_ms);
  void write_live_view(const std::vector<uint8_t> &pic, uint64_t stamp);
  void handle(MSG_BUF *m);
  bool handle_setter(int cmd, const MsgBody_t &b, int *ret);
  void reply(MSG_BUF *m, int ret);
  void send_motion(uint32_t data);
  void poll_motion_requests();
  void mark_dirty() { dirty_ = true; }
  void write_state(const char *state);
  void start_streams();
  bool wait_streams();
  void reloader();

  // What the clients last set for the main and the second stream; the reloader thread loads a
  // stream again when it differs from what runs.
  struct Wanted {
    int fps = 0, bitrate = 0;
  };
  std::mutex reload_mu_;
  std::condition_variable reload_cv_;
  Wanted want_main_, want_second_;
  std::thread reload_;

  AvOptions opt_;
  // Set once the media are loaded and the stream threads run (or loading failed): requests other
  // than the frame area's address wait for it.
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool loaded_ = false, load_failed_ = false;
  std::thread prod_, aud_;
  std::string media_;
  std::mutex mu_;
  uint8_t *area_ = nullptr;
  std::unique_ptr<StreamRing> rings_[FMT_MAX_NUM];
  Stream streams_[FMT_MAX_NUM];
  VideoClip main_, second_;
  AudioClip tone_, silence_;
  std::vector<MediaFrame> jpegs_;
  int main_fps_ = 30, main_bitrate_ = 0, main_profile_ = 1;
  int second_fps_ = 30, second_bitrate_ = 1500000;
  bool voice_off_ = false;
  int latest_audio_serial_ = -1;
  bool motion_enabled_ = false, motion_first_sent_ = false;
  uint32_t motion_sent_ = 0;
  std::map<int, std::string> setters_;  // command -> last value as text
  std::vector<std::pair<int, int>> waits_;  // (stream, client id) waiting for a new frame
  std::atomic<bool> dirty_{true};
  int qid_ = -1, audqid_ = -1, motqid_ = -1;
  int shmid_[VIDRA_LIVE_SHM_COUNT] = {-1, -1, -1};
  uint8_t *shm_[VIDRA_LIVE_SHM_COUNT] = {};
  uint64_t live_stamp_ = 0;
  int live_next_ = 0;
  size_t dropped_[FMT_MAX_NUM] = {};
  int served_fd_ = -1;  // the served-frame log, or -1 when the board keeps none
};

bool Server::open_area() {
  int fd = plat_open("/dev/cmem", O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open /dev/cmem: %s\n", kProg, strerror(errno));
    return false;
  }
  struct stat st;
  const off_t need = static_cast<off_t>(AVS_AREA_PHYS) + AVS_AREA_SIZE;
  if (fstat(fd, &st) != 0 || (st.st_size < need && plat_ftruncate(fd, need) != 0)) {
    fprintf(stderr, "%s: cannot size /dev/cmem: %s\n", kProg, strerror(errno));
    plat_close(fd);
    return false;
  }
  void *p = mmap(nullptr, AVS_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, AVS_AREA_PHYS);
  plat_close(fd);
  if (p == MAP_FAILED) {
    fprintf(stderr, "%s: cannot map the frame area: %s\n", kProg, strerror(errno));
    return false;
  }
  area_ = static_cast<uint8_t *>(p);
  for (int s = 0; s < FMT_MAX_NUM; ++s)
    rings_[s].reset(new StreamRing(area_, kStreamLayout[s].offset, kStreamLayout[s].size, s));
  return true;
}

void Server::write_header(int fmt, const std::vector<uint8_t> &h) {
  const size_t n = std::min(h.size(), static_cast<size_t>(AVS_HEADER_SLOT));
  memcpy(area_ + fmt * AVS_HEADER_SLOT, h.data(), n);
}

bool Server::load_main(int fps, int bitrate, int profile, std::string *err) {
  VideoClip c;
  if (!load_video(media_, lower_res(opt_.resolution), profile == 0 ? "baseline" : "high", fps,
                  bitrate / 1000.0, &c, err))
    return false;
  c.width = opt_.width;
  c.height = opt_.height;
  std::lock_guard<std::mutex> g(mu_);
  main_ = std::move(c);
  main_fps_ = fps;
  main_bitrate_ = bitrate;
  main_profile_ = profile;
  Stream &s = streams_[FMT_MPEG4];
  s.period_ms = 1000.0 / fps;
  s.index = 0;  // the next frame is an IDR frame
  s.width = main_.width;
  s.height = main_.height;
  write_header(FMT_MPEG4, main_.header);
  printf("%s: main stream %s (%.0f kbit/s measured, %d kbit/s asked)\n", kProg, main_.name.c_str(),
         main_.kbps, bitrate / 1000);
  mark_dirty();
  return true;
}

bool Server::load_second(int fps, int bitrate, std::string *err) {
  VideoClip c;
  if (!load_video(media_, "d1", "baseline", fps, bitrate / 1000.0, &c, err)) return false;
  c.width = 720;
  c.height = 480;
  std::lock_guard<std::mutex> g(mu_);
  second_ = std::move(c);
  second_fps_ = fps;
  second_bitrate_ = bitrate;
  Stream &s = streams_[FMT_MPEG4_EXT];
  s.period_ms = 1000.0 / fps;
  s.index = 0;
  s.width = 720;
  s.height = 480;
  write_header(FMT_MPEG4_EXT, second_.header);
  mark_dirty();
  return true;
}

bool Server::load_media() {
  media_ = media_dir();
  std::string err;
  if (opt_.codec != "H264")
    printf("%s: codec %s is not available here; the main stream is H.264\n", kProg,
           opt_.codec.c_str());
  if (!load_main(30, opt_.bitrate, opt_.profile, &err) || !load_second(30, second_bitrate_, &err)) {
    fprintf(stderr, "%s: %s\n", kProg, err.c_str());
    return false;
  }
  if (!load_audio(media_ + "/aac_tone.aac", &tone_, &err) ||
      !load_audio(media_ + "/aac_silence.aac", &silence_, &err) || !load_jpegs(media_, &jpegs_, &err)) {
    fprintf(stderr, "%s: %s\n", kProg, err.c_str());
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  write_header(FMT_AUDIO, tone_.config);
  streams_[FMT_MPEG4].active = true;
  streams_[FMT_MPEG4_EXT].active = true;
  Stream &j = streams_[FMT_MJPEG];
  j.active = true;
  j.period_ms = 1000.0 / opt_.mjpeg_rate;
  j.width = 640;
  j.height = 360;
  Stream &a = streams_[FMT_AUDIO];
  a.active = opt_.audio;
  a.period_ms = 1024.0 * 1000.0 / tone_.sample_rate;  // one AAC frame is 1024 samples
  return true;
}

void Server::open_live_view() {
  for (int k = 0; k < VIDRA_LIVE_SHM_COUNT; ++k) {
    shmid_[k] = shmget(VIDRA_LIVE_SHM_KEY0 + k, VIDRA_LIVE_SHM_SIZE, IPC_CREAT | 0666);
    if (shmid_[k] < 0) {
      fprintf(stderr, "%s: live-view segment %d: %s\n", kProg, VIDRA_LIVE_SHM_KEY0 + k,
              strerror(errno));
      continue;
    }
    void *p = shmat(shmid_[k], nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
      fprintf(stderr, "%s: live-view segment %d: %s\n", kProg, VIDRA_LIVE_SHM_KEY0 + k,
              strerror(errno));
      shm_[k] = nullptr;
      continue;
    }
    shm_[k] = static_cast<uint8_t *>(p);
  }
}

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// Picture first, stamp last: a reader takes a picture only once its stamp has grown.
void Server::write_live_view(const std::vector<uint8_t> &pic, uint64_t stamp) {
  uint8_t *seg = shm_[live_next_];
  live_next_ = (live_next_ + 1) % VIDRA_LIVE_SHM_COUNT;
  if (seg == nullptr || pic.size() > VIDRA_LIVE_MAX_PICTURE) return;
  put_be(seg + 8, pic.size(), 4);
  memcpy(seg + VIDRA_LIVE_HEAD, pic.data(), pic.size());
  // The segment starts on a page, so the stamp is one aligned 64-bit word: stored at once, after
  // the picture.
  __atomic_store_n(reinterpret_cast<uint64_t *>(seg), htobe64(stamp), __ATOMIC_RELEASE);
}

// One frame of a stream into its ring (called with mu_ held).
void Server::produce(int fmt, uint64_t now_wall_ms) {
  Stream &s = streams_[fmt];
  const MediaFrame *mf = nullptr;
  switch (fmt) {
    case FMT_MPEG4: mf = &main_.frames[s.index % main_.frames.size()]; break;
    case FMT_MPEG4_EXT: mf = &second_.frames[s.index % second_.frames.size()]; break;
    case FMT_MJPEG: mf = &jpegs_[s.index % jpegs_.size()]; break;
    default: {
      const AudioClip &c = voice_off_ ? silence_ : tone_;
      mf = &c.frames[s.index % c.frames.size()];
    }
  }
  s.index++;
  FrameInfo_t fi;
  memset(&fi, 0, sizeof(fi));
  fi.width = s.width;
  fi.height = s.height;
  fi.flags = mf->key ? 1 : 0;
  fi.frameType = mf->key ? 0 : 1;
  fi.timestamp = static_cast<uint32_t>(now_wall_ms & 0xffffffffu);
  if (fmt == FMT_MPEG4 || fmt == FMT_MPEG4_EXT) fi.ref_serial[3] = latest_audio_serial_;
  const int serial = rings_[fmt]->put(mf->bytes.data(), static_cast<uint32_t>(mf->bytes.size()), fi);
  if (serial < 0) {
    if (dropped_[fmt]++ % 100 == 0)
      fprintf(stderr, "%s: %s frame dropped: no room beside pinned frames\n", kProg, stream_name(fmt));
    return;
  }
  if (fmt == FMT_AUDIO) latest_audio_serial_ = serial;
  if (s.first_stamp < 0) {
    s.first_stamp = static_cast<int64_t>(now_wall_ms);
    mark_dirty();
  }
  if (fmt == FMT_MJPEG) {
    live_stamp_ = std::max(live_stamp_ + 1, now_wall_ms);
    write_live_view(mf->bytes, live_stamp_);
  }
  // Answer the clients waiting for a new frame of this stream.
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->first != fmt) {
      ++it;
      continue;
    }
    MSG_BUF r;
    memset(&r, 0, sizeof(r));
    r.Des = it->second;
    r.body.cmd = MSG_CMD_GET_NEW_FRAME;
    r.body.Src = it->second;
    rings_[fmt]->current(&r.body.frame_info);
    msgsnd(qid_, &r, VIDRA_MSG_BODY, IPC_NOWAIT);
    it = waits_.erase(it);
  }
}

void Server::send_motion(uint32_t data) {
  VidraMotionMsg_t m;
  m.msgid = VIDRA_MOTION_MSG_TYPE;
  m.body.data = data;
  m.body.option = 0;
  if (motqid_ < 0 || msgsnd(motqid_, &m, sizeof(m.body), IPC_NOWAIT) != 0) {
    fprintf(stderr, "%s: motion report not sent: %s\n", kProg, strerror(errno));
    return;
  }
  motion_sent_++;
  mark_dirty();
}

// boardctl's "motion N" adds N to the board's request counter; each request is one report when
// detection is on (and is dropped when it is off: the camera is not looking).
void Server::poll_motion_requests() {
  int fd = open(board::private_path("avserver.motion").c_str(), O_RDWR);
  if (fd < 0) return;
  long n = 0;
  if (flock(fd, LOCK_EX) == 0) {
    char buf[32] = {0};
    ssize_t r = pread(fd, buf, sizeof(buf) - 1, 0);
    if (r > 0) n = strtol(buf, nullptr, 10);
    if (n != 0 && ftruncate(fd, 0) != 0) n = 0;
    flock(fd, LOCK_UN);
  }
  close(fd);
  if (n <= 0) return;
  std::lock_guard<std::mutex> g(mu_);
  if (!motion_enabled_) {
    printf("%s: motion seen but detection is off (%ld ignored)\n", kProg, n);
    return;
  }
  for (long i = 0; i < n; ++i) send_motion(motion_sent_ + 1);
}

void Server::producer() {
  uint64_t now = plat_monotonic_ms();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (Stream &s : streams_) s.next_due = static_cast<double>(now);
  }
  uint64_t next_motion_poll = now;
  while (!g_stop.load()) {
    now = plat_monotonic_ms();
    // Frames are stamped on the board's wall clock at the moment they were due: their monotonic
    // due time plus the offset between the clocks, read at one instant (it moves only when the
    // board's clock is set). Two separate reads of the clocks would let a busy PC put time
    // between them and bunch the stamps.
    const int64_t wall_offset = board::wall_minus_monotonic_us() / 1000;
    double wait = 10;  // board ms
    {
      std::lock_guard<std::mutex> g(mu_);
      // Audio first, so that a video frame of the same moment names the newest audio serial.
      for (int fmt : {FMT_AUDIO, FMT_MPEG4, FMT_MPEG4_EXT, FMT_MJPEG}) {
        Stream &s = streams_[fmt];
        if (!s.active) continue;
        // After a long stall (a stopped process), start afresh instead of a burst of frames.
        // The frames of the stall are never made; they are counted (state "frames_skipped_*"),
        // so that a test can tell frames the camera never made from frames a client lost.
        // The line names the stamps of the first frame not made and of the next frame made.
        const double behind_ms = static_cast<double>(now) - s.next_due;
        if (behind_ms > 2000) {
          const auto missed = static_cast<uint64_t>(behind_ms / s.period_ms);
          s.skipped += missed;
          s.stalls++;
          s.largest_stall_ms = std::max(s.largest_stall_ms, behind_ms);
          printf("%s: stalled %.0f board ms, %llu frames of stream %d skipped (stamps %lld to %lld): "
                 "the PC does not keep up with clock speed %g\n", kProg,
                 behind_ms, static_cast<unsigned long long>(missed), fmt,
                 static_cast<long long>(static_cast<int64_t>(s.next_due) + wall_offset),
                 static_cast<long long>(static_cast<int64_t>(now) + wall_offset), board::speed());
          s.next_due = static_cast<double>(now);
          mark_dirty();
        }
        // Each frame is stamped with the moment it was due, as a camera stamps a frame when it
        // is captured: a producer that wakes late (a busy PC) does not bunch the stamps.
        while (static_cast<double>(now) >= s.next_due) {
          produce(fmt, static_cast<uint64_t>(static_cast<int64_t>(s.next_due) + wall_offset));
          s.next_due += s.period_ms;
        }
        wait = std::min(wait, s.next_due - static_cast<double>(now));
      }
    }
    if (now >= next_motion_poll) {
      poll_motion_requests();
      next_motion_poll = now + 50;
    }
    if (dirty_.exchange(false)) write_state("running");
    if (wait >= 1) plat_sleep_ms(static_cast<uint64_t>(wait));
  }
}

void Server::audio_loop() {
  AudMsgBuf_t a;
  while (!g_stop.load()) {
    ssize_t r = msgrcv(audqid_, &a, sizeof(a.body), VIDRA_AUD_REQ_TYPE, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // queue removed: shutting down
    }
    if (a.body.msg == VIDRA_AUD_START || a.body.msg == VIDRA_AUD_END) {
      {
        std::lock_guard<std::mutex> g(mu_);
        setters_[1000 + a.body.msg] = "1";
        mark_dirty();
      }
      AudMsgBuf_t rep = a;
      rep.mtype = VIDRA_AUD_REPLY_TYPE;
      msgsnd(audqid_, &rep, sizeof(rep.body), IPC_NOWAIT);
    } else {
      printf("%s: unknown audio notice %d ignored\n", kProg, a.body.msg);
    }
  }
}

std::string ints_text(const uint8_t *p, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    int32_t v;
    memcpy(&v, p + 4 * i, 4);
    if (i) s += ",";
    s += std::to_string(v);
  }
  return s;
}

// Keeps a setter's value; some also change what the server produces. false for no setter.
bool Server::handle_setter(int cmd, const MsgBody_t &b, int *ret) {
  const int value = static_cast<int32_t>(b.mem_info.addr);
  std::string text;
  switch (cmd) {
    case MSG_CMD_SET_MOTION: {
      VidraMotionPrm p;
      memcpy(&p, b.prm, sizeof(p));
      text = ints_text(b.prm, 5);
      std::lock_guard<std::mutex> g(mu_);
      motion_enabled_ = p.bMotionEnable != 0;
      break;
    }
    case MSG_CMD_SET_DYNRANGE: text = ints_text(b.prm, 3); break;
    case MSG_CMD_SET_DATETIMEPRM: text = ints_text(b.prm, 4); break;
    case MSG_CMD_SET_FDETECT: text = ints_text(b.prm, 12); break;
    case MSG_CMD_SET_ADVCODECPRM1: case MSG_CMD_SET_ADVCODECPRM2: case MSG_CMD_SET_ADVCODECPRM3:
      text = ints_text(b.prm, 7);
      break;
    case MSG_CMD_SET_ROIPRM1: case MSG_CMD_SET_ROIPRM2: case MSG_CMD_SET_ROIPRM3:
      text = std::to_string(b.prm[0]) + ";" + ints_text(b.prm + 4, 12);
      break;
    case MSG_CMD_SET_OSDPRM1: case MSG_CMD_SET_OSDPRM2: case MSG_CMD_SET_OSDPRM3: {
      OSDPrm p;
      memcpy(&p, b.prm, sizeof(p));
      text = ints_text(b.prm, 7) + ";" + std::string(p.text, strnlen(p.text, sizeof(p.text)));
      break;
    }
    case MSG_CMD_SET_OSDTEXT: case MSG_CMD_SET_CLICKNAME: {
      int32_t len;
      memcpy(&len, b.prm, 4);
      if (len < 0) len = 0;
      if (len > static_cast<int32_t>(VIDRA_TEXT_MAX)) len = VIDRA_TEXT_MAX;
      text.assign(reinterpret_cast<const char *>(b.prm + 4), static_cast<size_t>(len));
      break;
    }
    case MSG_CMD_SET_FRAMERATE1: case MSG_CMD_SET_FRAMERATE2: case MSG_CMD_SET_BITRATE1:
    case MSG_CMD_SET_BITRATE2: {
      if (value <= 0) {
        *ret = -1;
        return true;
      }
      // Answered at once, as the encoder takes a new setting: the stream is loaded again on the
      // reloader's thread (a load takes longer than a client waits for an answer on a busy PC).
      {
        std::lock_guard<std::mutex> g(reload_mu_);
        if (cmd == MSG_CMD_SET_FRAMERATE1) want_main_.fps = video_fps(value);
        if (cmd == MSG_CMD_SET_BITRATE1) want_main_.bitrate = value;
        if (cmd == MSG_CMD_SET_FRAMERATE2) want_second_.fps = video_fps(value);
        if (cmd == MSG_CMD_SET_BITRATE2) want_second_.bitrate = value;
        reload_cv_.notify_all();
      }
      text = std::to_string(value);
      break;
    }
    case MSG_CMD_SET_FRAMERATE3: {
      if (value <= 0) {
        *ret = -1;
        return true;
      }
      std::lock_guard<std::mutex> g(mu_);
      const int fps = std::max(1, std::min(30, value / 1000));
      streams_[FMT_MJPEG].period_ms = 1000.0 / fps;
      text = std::to_string(value);
      break;
    }
    case MSG_CMD_SET_IFRAME: {
      std::lock_guard<std::mutex> g(mu_);
      streams_[FMT_MPEG4].index = 0;
      streams_[FMT_MPEG4_EXT].index = 0;
      text = std::to_string(value);
      break;
    }
    case MSG_CMD_SET_OSD_VOICE: {
      std::lock_guard<std::mutex> g(mu_);
      voice_off_ = value != 0;
      text = std::to_string(value);
      break;
    }
    case MSG_CMD_ENABLE_MOTION_DETECT: {
      std::lock_guard<std::mutex> g(mu_);
      motion_enabled_ = value != 0;
      text = std::to_string(value);
      break;
    }
    default:
      if (cmd < MSG_CMD_SET_DAY_NIGHT || cmd >= MSG_CMD_END || cmd == MSG_CMD_POLLING) return false;
      text = std::to_string(value);
  }
  // Texts from clients may hold line ends or other control bytes: one entry per line of the state.
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::lock_guard<std::mutex> g(mu_);
  setters_[cmd] = text;
  *ret = 0;
  mark_dirty();
  // The detector's first analysis after it is switched on reports at once; the recorder takes
  // that first report to turn detection off again outside parking mode.
  if (motion_enabled_ && !motion_first_sent_) {
    motion_first_sent_ = true;
    send_motion(0);
  }
  return true;
}

void Server::reply(MSG_BUF *m, int ret) {
  m->body.ret = ret;
  if (m->body.Src <= 0) return;  // nobody to answer
  m->Des = m->body.Src;
  if (msgsnd(qid_, m, VIDRA_MSG_BODY, 0) != 0 && errno != EIDRM && errno != EINVAL)
    fprintf(stderr, "%s: reply to %d lost: %s\n", kProg, m->body.Src, strerror(errno));
}

void Server::handle(MSG_BUF *m) {
  MsgBody_t &b = m->body;
  const int fmt = b.frame_info.format;
  const bool fmt_ok = fmt >= 0 && fmt < FMT_MAX_NUM;
  int ret = 0;
  switch (b.cmd) {
    case MSG_CMD_QUIT:
      printf("%s: quit\n", kProg);
      g_stop.store(true);
      return;
    case MSG_CMD_GET_MEM:
      b.mem_info.addr = AVS_AREA_PHYS;
      b.mem_info.size = AVS_AREA_SIZE;
      return reply(m, 0);
    case MSG_CMD_UNLOCK_FRAME:
      if (fmt_ok) {
        std::lock_guard<std::mutex> g(mu_);
        rings_[fmt]->unlock(b.frame_info.serial_no);
      }
      return;  // no reply
    case MSG_CMD_LOCK_FRAME: {
      if (!fmt_ok) return reply(m, VIDRA_RET_ERROR_OP);
      const int serial = b.frame_info.serial_no;
      FrameInfo_t fi;
      memset(&fi, 0, sizeof(fi));
      {
        std::lock_guard<std::mutex> g(mu_);
        ret = rings_[fmt]->lock(serial, &fi);
      }
      if (ret == 0) {
        b.frame_info = fi;
        if (served_fd_ >= 0 && fmt == FMT_MPEG4) {
          // One write(2) per line in append mode: whole lines even when the process is killed.
          char line[64];
          const int n = snprintf(line, sizeof line, "%u %d %d\n", fi.timestamp, fi.serial_no, fi.flags & 1);
          if (write(served_fd_, line, static_cast<size_t>(n)) != n) {
            close(served_fd_);
            served_fd_ = -1;
          }
        }
      }
      return reply(m, ret);
    }
    case MSG_CMD_GET_CUR_FRAME: {
      if (!fmt_ok) return reply(m, -1);
      std::lock_guard<std::mutex> g(mu_);
      ret = rings_[fmt]->current(&b.frame_info) ? 0 : -1;
      break;
    }
    case MSG_CMD_GET_NEW_FRAME: {
      std::lock_guard<std::mutex> g(mu_);
      if (!fmt_ok || !streams_[fmt].active) {
        ret = -1;
        break;
      }
      waits_.emplace_back(fmt, b.Src);  // answered with the stream's next frame
      return;
    }
    case MSG_CMD_GET_AND_LOCK_IFRAME: {
      if (!fmt_ok) return reply(m, VIDRA_RET_ERROR_OP);
      std::lock_guard<std::mutex> g(mu_);
      ret = rings_[fmt]->lock_newest_key(&b.frame_info) ? 0 : -1;
      break;
    }
    case MSG_CMD_GET_VOL: {
      if (!fmt_ok) return reply(m, -1);
      std::lock_guard<std::mutex> g(mu_);
      const std::vector<uint8_t> *h = nullptr;
      if (fmt == FMT_MPEG4) h = &main_.header;
      if (fmt == FMT_MPEG4_EXT) h = &second_.header;
      if (fmt == FMT_AUDIO) h = &tone_.config;
      b.frame_info.offset = static_cast<int32_t>(fmt * AVS_HEADER_SLOT);
      b.frame_info.size = h ? static_cast<uint32_t>(std::min(h->size(), size_t{AVS_HEADER_SLOT})) : 0;
      break;
    }
    case MSG_CMD_GET_MEDIA_INFO: {
      // Bit n set: stream n is producing frames.
      std::lock_guard<std::mutex> g(mu_);
      ret = 0;
      for (int s = 0; s < FMT_MAX_NUM; ++s)
        if (streams_[s].active) ret |= 1 << s;
      break;
    }
    case MSG_CMD_START: case MSG_CMD_SET_MEM: case MSG_CMD_PRINT_MEM: case MSG_CMD_POLLING:
    case MSG_CMD_INIT_PTZ: case MSG_CMD_SWITCH_2A: case MSG_CMD_SET_LIVE:
      ret = 0;
      if (b.cmd != MSG_CMD_POLLING) {
        std::lock_guard<std::mutex> g(mu_);
        setters_[b.cmd] = std::to_string(static_cast<int32_t>(b.mem_info.addr));
        mark_dirty();
      }
      break;
    default:
      if (!handle_setter(b.cmd, b, &ret)) {
        printf("%s: unknown command %d\n", kProg, b.cmd);
        ret = -1;
      }
  }
  reply(m, ret);
}

void Server::write_state(const char *state) {
  std::string s;
  {
    std::lock_guard<std::mutex> g(mu_);
    s += "pid=" + std::to_string(getpid()) + "\n";
    s += std::string("state=") + state + "\n";
    s += "platform=" + opt_.platform + "\n";
    s += "resolution=" + opt_.resolution + "\n";
    s += "width=" + std::to_string(opt_.width) + "\nheight=" + std::to_string(opt_.height) + "\n";
    s += "codec=" + opt_.codec + "\n";
    s += "bitrate=" + std::to_string(main_bitrate_) + "\n";
    s += "peak_bitrate=" + std::to_string(opt_.peak_bitrate) + "\n";
    s += "profile=" + std::to_string(main_profile_) + "\n";
    s += "rate_control=" + opt_.rate_control + "\n";
    s += "framerate=" + std::to_string(main_fps_) + "\n";
    s += "media_main=" + main_.name + "\n";
    char kb[32];
    snprintf(kb, sizeof(kb), "%.0f", main_.kbps);
    s += std::string("media_main_kbps=") + kb + "\n";
    s += "second_framerate=" + std::to_string(second_fps_) + "\n";
    s += "second_bitrate=" + std::to_string(second_bitrate_) + "\n";
    s += "audio=" + std::to_string(opt_.audio ? 1 : 0) + "\n";
    s += "audio_rate=" + std::to_string(opt_.audio_rate) + "\n";
    s += "audio_bitrate=" + std::to_string(opt_.audio_bitrate) + "\n";
    s += "voice_off=" + std::to_string(voice_off_ ? 1 : 0) + "\n";
    s += "mjpeg_rate=" + std::to_string(opt_.mjpeg_rate) + "\n";
    s += std::string("menu=") + (opt_.menu ? "on" : "off") + "\n";
    s += "motion_enabled=" + std::to_string(motion_enabled_ ? 1 : 0) + "\n";
    s += "motion_sent=" + std::to_string(motion_sent_) + "\n";
    s += "frames_skipped_main=" + std::to_string(streams_[FMT_MPEG4].skipped) + "\n";
    s += "frames_skipped_audio=" + std::to_string(streams_[FMT_AUDIO].skipped) + "\n";
    s += "stalls_main=" + std::to_string(streams_[FMT_MPEG4].stalls) + "\n";
    // The stamp (board ms since 1970) of the first main-stream frame: when the camera began to see.
    s += "first_stamp_main=" + std::to_string(streams_[FMT_MPEG4].first_stamp) + "\n";
    char stall[32];
    snprintf(stall, sizeof stall, "%.0f", streams_[FMT_MPEG4].largest_stall_ms);
    s += std::string("largest_stall_ms_main=") + stall + "\n";
    s += "area_phys=" + std::to_string(AVS_AREA_PHYS) + "\narea_size=" + std::to_string(AVS_AREA_SIZE) + "\n";
    for (const auto &kv : setters_) {
      if (kv.first == 1000 + VIDRA_AUD_START) s += "audio_start_notice=1\n";
      else if (kv.first == 1000 + VIDRA_AUD_END) s += "audio_end_notice=1\n";
      else s += std::string(vidra_cmd_name(kv.first)) + "=" + kv.second + "\n";
    }
  }
  const std::string path = board::private_path("avserver.state");
  const std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  fwrite(s.data(), 1, s.size(), f);
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

int Server::run() {
  // Queues first: the launcher's client attaches right after starting this process.
  qid_ = msgget(VIDRA_MSG_KEY, IPC_CREAT | 0666);
  audqid_ = msgget(VIDRA_AUD_MSG_KEY, IPC_CREAT | 0666);
  motqid_ = msgget(VIDRA_MOTION_MSG_KEY, IPC_CREAT | 0666);
  if (qid_ < 0 || audqid_ < 0) {
    fprintf(stderr, "%s: cannot open the message queues: %s\n", kProg, strerror(errno));
    return 1;
  }
  g_qid.store(qid_);
  // A stop request (killall) from now on ends the process through the clean-up below.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;  // no SA_RESTART: the receive below returns
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Replies still queued from an earlier AV server (one that was killed) belong to nobody now; a
  // client would take them for answers to its own requests. Requests (type 1) are kept: a client
  // may have asked before this process came up.
  MSG_BUF stale;
  int dropped = 0;
  while (msgrcv(qid_, &stale, VIDRA_MSG_BODY, VIDRA_SERVER_ID, IPC_NOWAIT | MSG_EXCEPT | MSG_NOERROR) >= 0)
    dropped++;
  if (dropped > 0) printf("%s: dropped %d stale replies\n", kProg, dropped);
  {
    const std::string served = board::private_path("avserver.served");
    if (access(served.c_str(), F_OK) == 0) served_fd_ = open(served.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (!open_area()) {
    msgctl(qid_, IPC_RMID, nullptr);
    msgctl(audqid_, IPC_RMID, nullptr);
    return 1;
  }
  // The launcher's client asks for the frame area right after starting this process and nobody
  // retries: that answer must not wait for the media, which take a while to load on a busy PC. The
  // media load on a thread of their own (which then starts the stream threads); only this thread
  // takes the stop signals.
  sigset_t stop_signals, old;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
  std::thread loader([this] { start_streams(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  MSG_BUF m;
  while (!g_stop.load()) {
    ssize_t r = msgrcv(qid_, &m, VIDRA_MSG_BODY, VIDRA_SERVER_ID, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!g_stop.load()) fprintf(stderr, "%s: control queue: %s\n", kProg, strerror(errno));
      break;
    }
    if (static_cast<size_t>(r) != VIDRA_MSG_BODY) {
      fprintf(stderr, "%s: ignoring a %zd-byte message\n", kProg, r);
      continue;
    }
    if (m.body.cmd != MSG_CMD_GET_MEM && !wait_streams()) break;
    handle(&m);
  }
  g_stop.store(true);
  loader.join();
  // Removing the queues wakes the audio thread and makes late requests fail at once instead of
  // waiting for an answer that will never come.
  g_qid.store(-1);
  msgctl(qid_, IPC_RMID, nullptr);
  msgctl(audqid_, IPC_RMID, nullptr);
  if (reload_.joinable()) reload_.join();
  if (prod_.joinable()) prod_.join();
  if (aud_.joinable()) aud_.join();
  for (int k = 0; k < VIDRA_LIVE_SHM_COUNT; ++k) {
    if (shm_[k] != nullptr) shmdt(shm_[k]);
    if (shmid_[k] >= 0) shmctl(shmid_[k], IPC_RMID, nullptr);
  }
  write_state("stopped");
  for (auto &r : rings_) r.reset();
  munmap(area_, AVS_AREA_SIZE);
  area_ = nullptr;
  printf("%s: stopped\n", kProg);
  return load_failed_ ? 1 : 0;
}

void Server::start_streams() {
  if (!load_media()) {
    std::lock_guard<std::mutex> g(ready_mu_);
    load_failed_ = true;
    ready_cv_.notify_all();
    kill(getpid(), SIGTERM);  // ends the control loop
    return;
  }
  open_live_view();
  {
    std::lock_guard<std::mutex> g(mu_), w(reload_mu_);
    want_main_ = {main_fps_, main_bitrate_};
    want_second_ = {second_fps_, second_bitrate_};
  }
  reload_ = std::thread([this] { reloader(); });
  prod_ = std::thread([this] { producer(); });
  aud_ = std::thread([this] { audio_loop(); });
  write_state("running");
  printf("%s: ready (frame area %#x, %u bytes)\n", kProg, AVS_AREA_PHYS, AVS_AREA_SIZE);
  fflush(stdout);
  std::lock_guard<std::mutex> g(ready_mu_);
  loaded_ = true;
  ready_cv_.notify_all();
}

// Loads the main or second stream again whenever a client has set another frame rate or bit
// rate for it; a setting that cannot be loaded is said on the console and the stream goes on as
// it was.
void Server::reloader() {
  while (!g_stop.load()) {
    Wanted m, sec;
    {
      std::unique_lock<std::mutex> g(reload_mu_);
      reload_cv_.wait_for(g, std::chrono::milliseconds(100));
      m = want_main_;
      sec = want_second_;
    }
    int fps_main, bit_main, fps_second, bit_second, profile;
    {
      std::lock_guard<std::mutex> g(mu_);
      fps_main = main_fps_;
      bit_main = main_bitrate_;
      fps_second = second_fps_;
      bit_second = second_bitrate_;
      profile = main_profile_;
    }
    std::string err;
    if ((m.fps != fps_main || m.bitrate != bit_main) && !load_main(m.fps, m.bitrate, profile, &err)) {
      fprintf(stderr, "%s: main stream at %d fps, %d bit/s: %s; it goes on as it was\n", kProg, m.fps, m.bitrate,
              err.c_str());
      std::lock_guard<std::mutex> g(reload_mu_);
      want_main_ = {fps_main, bit_main};
    }
    if ((sec.fps != fps_second || sec.bitrate != bit_second) && !load_second(sec.fps, sec.bitrate, &err)) {
      fprintf(stderr, "%s: second stream at %d fps, %d bit/s: %s; it goes on as it was\n", kProg, sec.fps,
              sec.bitrate, err.c_str());
      std::lock_guard<std::mutex> g(reload_mu_);
      want_second_ = {fps_second, bit_second};
    }
  }
}

// Waits until the streams run: true, or false when loading failed or a stop came first.
bool Server::wait_streams() {
  std::unique_lock<std::mutex> g(ready_mu_);
  while (!loaded_ && !load_failed_ && !g_stop.load()) ready_cv_.wait_for(g, std::chrono::milliseconds(100));
  return loaded_ && !g_stop.load();
}

}  // namespace

int main(int argc, char **argv) {
  plat_init(kProg);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  AvOptions o = parse_av_options(args);
  printf("%s: %s\n", kProg, describe_av_options(o).c_str());
  Server s(o);
  return s.run();
}
