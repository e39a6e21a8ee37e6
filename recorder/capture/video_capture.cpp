// Frame intake (see video_capture.h).
#include "video_capture.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "av_data.h"
#include "globals.h"
#include "log.h"
#include "platform/plat.h"
#include "vidra_interface.h"

BB_BUFFER_INST *g_pBufferInst = nullptr;
SPSPPS_INFO spspps_info;
pthread_mutex_t spspps_mutex = PTHREAD_MUTEX_INITIALIZER;
int captureV_stop_flag = 0, captureA_stop_flag = 0;
int Audio_Serial_Start = 0, Video_Serial_Start = -1;
int IsFirst = 1;
unsigned long long timestamp_high32 = 0;
unsigned capture_aud_enable = 0;
unsigned capture_frame_rate = 30;
CAPTURE_COUNTERS capture_counters;

namespace {

constexpr uint32_t kJitterMs = 300;          // a larger step between frames is logged
constexpr uint32_t kJumpMs = 600000;         // ten minutes: a clock jump, not a frame step
constexpr uint32_t kFrameMs = 33;            // one video frame, used to bridge a clock jump
constexpr int kHistory = 5;
constexpr uint32_t kAudioFrameMs = 128;      // one AAC frame: 1024 samples at 8000 Hz
// The next frame is asked for this long after it is due, so that the AV server has stored it.
constexpr uint32_t kDueSlackMs = 2;
constexpr uint64_t kRetryMs = 1;             // short retry while a due frame is not there yet
// The AV server is taken for dead when this many requests for its current frame in a row get no
// answer (each waits the exchange's time limit): the intake then fails, and the recorder stops as
// for any other intake failure instead of asking forever until the watchdog restarts the board.
constexpr int kDeadServerTries = 3;
bool g_server_gone = false;  // the intake found the AV server dead
// Frames before the AV server's current one that the intake's first booking reaches back for
// (capture_start_early); 0: it starts at the current frame.
int g_first_booking_back = 0;
bool g_started_early = false;  // the ring and the stream settings came from capture_start_early

// State of one stream of the AV server.
struct StreamState {
  int booked = -1;        // next serial to take, -1 none
  int locked = -1;        // serial held, -1 none
  bool started = false;   // a frame was taken (high word set)
  uint32_t prev = 0;      // previous accepted 32-bit timestamp
  uint32_t last_raw = 0;  // the AV server's stamp of the last frame taken (before any correction)
  unsigned long long high = 0;
  unsigned long long hist_ts[kHistory] = {};    // last accepted timestamps, newest first
  unsigned long long hist_wall[kHistory] = {};  // wall clock when each was taken (ms)
  AV_DATA frame{};        // description of the held frame
};

StreamState g_video, g_audio;

bool stopping() {
  return closeapp_flag.load(std::memory_order_relaxed) != 0 ||
         power_status_flag.load(std::memory_order_relaxed) != 0;
}

// Milliseconds until a frame following one stamped `last` (the AV server's wall-clock stamp,
// low 32 bits) is due, `period` ms later; 0 when it is due now. A wait longer than one period
// means the wall clock was set back: the frame is taken as due rather than waited for.
uint32_t ms_until_due(uint32_t last, uint32_t period) {
  const uint32_t now = static_cast<uint32_t>(plat_now_ms() & 0xFFFFFFFFu);
  const int32_t wait = static_cast<int32_t>(last + period - now);
  if (wait <= 0 || static_cast<uint32_t>(wait) > period + kDueSlackMs) return 0;
  return static_cast<uint32_t>(wait);
}

uint32_t video_period_ms() {
  const unsigned fps = capture_frame_rate > 0 ? capture_frame_rate : 30;
  return static_cast<uint32_t>(1000 / fps);
}

void pause_ms(uint64_t ms) {
  capture_counters.sleeps++;
  plat_sleep_ms(ms);
}

void remember(StreamState &s, unsigned long long ts) {
  for (int i = kHistory - 1; i > 0; i--) {
    s.hist_ts[i] = s.hist_ts[i - 1];
    s.hist_wall[i] = s.hist_wall[i - 1];
  }
  s.hist_ts[0] = ts;
  s.hist_wall[0] = plat_now_ms();
}

// The jitter line: the gap, the frame's timestamp with the wall clock, and the last five frames.
void log_jitter(const char *func, int line, const char *code, unsigned long long gap, uint32_t c,
                const StreamState &s) {
  log_msg(LOG_AUTO,
          "[%s:%d][%llu]%s %u (%llu)\n p1:%llu (%llu) \n p2:%llu (%llu) \n p3:%llu (%llu) \n p4:%llu (%llu), "
          "p5:%llu (%llu)\n",
          func, line, gap, code, c, static_cast<unsigned long long>(plat_now_ms()), s.hist_ts[0], s.hist_wall[0],
          s.hist_ts[1], s.hist_wall[1], s.hist_ts[2], s.hist_wall[2], s.hist_ts[3], s.hist_wall[3], s.hist_ts[4],
          s.hist_wall[4]);
}

// High word for a stream's first frame: the wall clock's, plus one when the frame's low word is
// small (<= 59999 ms) while the clock's low word is large and above it: the frame was stamped just
// after the low word wrapped and the clock reading still carries the old high word.
unsigned long long first_high(uint32_t c) {
  uint32_t wall_low = AV_GetTimeStamp();
  unsigned long long h = timestamp_high32;
  if (c <= 59999 && wall_low > 60000 && wall_low > c) h++;
  return h;
}

unsigned long long video_timestamp(uint32_t c) {
  StreamState &s = g_video;
  uint32_t p = s.prev;
  if (c >= p) {
    uint32_t gap = c - p;
    if (p != 0 && gap > kJitterMs) log_jitter(__func__, __LINE__, "EOUT0-2,", gap, c, s);
    if (gap > kJumpMs) {
      log_msg(LOG_AUTO, "[%s:%d]EOUT0-2-4, %u (%llu)\n", __func__, __LINE__, c, static_cast<unsigned long long>(p));
      c = p + kFrameMs;
    }
  } else {
    unsigned long long w = static_cast<unsigned long long>(c) + 0x100000000ULL - p;
    if (w > kJitterMs) log_jitter(__func__, __LINE__, "EOUT0-2-1,", w, c, s);
    if (w <= kJumpMs - 1) {
      s.high++;  // the 32-bit clock wrapped
    } else {
      log_msg(LOG_AUTO, "[%s:%d]EOUT0-2-2, %u (%llu)\n", __func__, __LINE__, c, static_cast<unsigned long long>(p));
      if (p > 0xFFFFFFDDu) {
        c = p + kFrameMs + 1;  // wraps
        s.high++;
      } else {
        c = p + kFrameMs;
      }
    }
  }
  s.prev = c;
  return (s.high << 32) | c;
}

unsigned long long audio_timestamp(uint32_t c) {
  StreamState &s = g_audio;
  uint32_t p = s.prev;
  // A smaller stamp is the 32-bit clock wrapping only when the step across the wrap is short; a
  // small step back (a jittering stamp) must not move the stamp 2^32 ms (49 days) ahead.
  if (c < p) {
    unsigned long long w = static_cast<unsigned long long>(c) + 0x100000000ULL - p;
    if (w <= kJumpMs - 1) s.high++;
  }
  if (p != 0 && p <= 0xFFFFFFFFu - kJitterMs && c > p + kJitterMs)
    log_jitter(__func__, __LINE__, "EOUT0-1", static_cast<unsigned long long>(c) - p, c, s);
  s.prev = c;
  return (s.high << 32) | c;
}

void release(StreamState &s, unsigned code) {
  if (s.locked >= 0) {
    AV_DATA d{};
    GetAVData(code, s.locked, &d);
    s.locked = -1;
  }
}

// Stores one frame, waiting while the ring buffer refuses it. 0 stored; 1 the application is
// stopping; otherwise the stall rule's result (an errno value or -1).
int store_frame(char *data, int size, unsigned long long ts, BB_STREAM_TYPE st, BB_FRAME_TYPE ft, int &refusals) {
  const bool video = st == BB_STYPE_VIDEO;
  int card_err = 0;  // the card's error met while logging the refusals
  while (true) {
    if (stopping()) return 1;
    BB_BUFFER *slot = BB_BUFFER_GetFreeNode(g_pBufferInst, static_cast<unsigned>(size));
    if (slot) {
      if (refusals > 0) {
        int keep = errno;
        log_msg(LOG_NAND, "######[%s:%d]buffer_status not 0[stop_flag:%d][errno:%d]\n", __func__, __LINE__, refusals,
                keep);
        errno = keep;
      }
      refusals = 0;
      BB_BUFFER_PutNode(g_pBufferInst, slot, data, static_cast<unsigned>(size), ts, st, ft);
      return 0;
    }
    // The errno that decides the stall rule: the card's own error when writing the refusal to
    // the card log failed (a failing or pulled card is why the buffer does not drain), else the
    // thread's errno from before, which logging and sleeping keep.
    int keep = errno;
    log_msg(LOG_AUTO, "<< [%s:%d] BB_BUFFER_GetFreeNode NULL:%d >>\n", __func__, __LINE__, size);
    if (int card = log_last_error()) {
      // A missing log folder is no card fault; a card whose folder tree is gone is.
      if (card == EIO || card == ENODEV || (card == ENOENT && plat_access("/mnt/mmc/Roadlens", F_OK) != 0))
        card_err = card;
    }
    refusals++;
    errno = keep;
    if (refusals > CAPTURE_STALL_REFUSALS) break;
    plat_sleep_ms(1);
    errno = keep;
  }
  // Stall rule.
  int err = card_err ? card_err : errno;
  log_msg(LOG_NAND, video ? "[%s:%d][s_f:%d]EOUT0-3\n" : "[%s:%d][s_f:%d]EOUT0-6\n", __func__, __LINE__, refusals);
  if (err == EIO) {
    log_msg(LOG_NAND, video ? "[%s:%d]EOUT0-4\n" : "[%s:%d]EOUT0-7\n", __func__, __LINE__);
    closeapp_flag = CLOSE_SDEIO;
    return err;
  }
  if (err == ENOENT || err == ENODEV) {
    log_msg(LOG_NAND, video ? "[%s:%d]EOUT0-5\n" : "[%s:%d]EOUT0-8\n", __func__, __LINE__);
    closeapp_flag = CLOSE_CHECKSD;
    return err;
  }
  if (video) log_msg(LOG_NAND, "<< [%s:%d] return -1 >>\n", __func__, __LINE__);
  return -1;
}

}  // namespace

void spspps_copy(SPSPPS_INFO *out) {
  pthread_mutex_lock(&spspps_mutex);
  *out = spspps_info;
  pthread_mutex_unlock(&spspps_mutex);
}

unsigned capture_batch_frames() {
  const uint32_t period = video_period_ms();
  return period > 0 && CAPTURE_BATCH_MS > period ? CAPTURE_BATCH_MS / period : 1;
}

unsigned AV_GetTimeStamp() {
  struct timeval tv;
  plat_gettimeofday(&tv);
  unsigned long long ms = static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + tv.tv_usec / 1000;
  timestamp_high32 = ms >> 32;
  return static_cast<unsigned>(ms & 0xFFFFFFFFu);
}

int GetHeaderInfo(AV_DATA *pData) {
  if (!pData || !pData->ptr) return 0;
  const unsigned char *b = pData->ptr;
  const size_t n = pData->size;
  size_t sps = 0, pps = 0, sps_len = 0, pps_len = 0;
  bool sps_open = false, pps_open = false;
  int last_type = -1;
  size_t result = 0;
  // pos: the byte after a start code 00 00 00 01.
  for (size_t pos = 4; pos < n; pos++) {
    if (b[pos - 4] != 0 || b[pos - 3] != 0 || b[pos - 2] != 0 || b[pos - 1] != 1) continue;
    int type = b[pos] & 0x1F;
    // A parameter set ends where the next NAL unit's start code begins.
    if (sps_open) { sps_len = pos - sps - 4; sps_open = false; }
    if (pps_open) { pps_len = pos - pps - 4; pps_open = false; }
    last_type = type;
    if (type == 7) { sps = pos; sps_open = true; }
    else if (type == 8) { pps = pos; pps_open = true; }
    else if (type == 1 || type == 5) { result = pos; break; }
    pos += 3;  // the next start code cannot begin inside this one
  }
  if (last_type == 5 && (sps || pps)) {
    if (sps_len > sizeof(spspps_info.sps_data) || pps_len > sizeof(spspps_info.pps_data)) {
      log_msg(LOG_AUTO, "[%s:%d] parameter sets too long (sps %zu, pps %zu bytes): kept the previous ones\n",
              __func__, __LINE__, sps_len, pps_len);
    } else {
      pthread_mutex_lock(&spspps_mutex);
      memcpy(spspps_info.sps_data, b + sps, sps_len);
      memcpy(spspps_info.pps_data, b + pps, pps_len);
      spspps_info.sps_len = static_cast<uint32_t>(sps_len);
      spspps_info.pps_len = static_cast<uint32_t>(pps_len);
      pthread_mutex_unlock(&spspps_mutex);
    }
  }
  return static_cast<int>(result);
}

void WaitVideoStart() {
  AV_DATA d{};
  int rc = GetAVData(AVD_CURRENT_MAIN, -1, &d);
  if (Audio_Serial_Start == 1 && rc == 0)
    Video_Serial_Start = static_cast<int>(d.serial) - 30;
  else
    Video_Serial_Start = -1;
}

int GetVideoInterface(char **pAddr, int *pSize, int *IsKey, unsigned long long *ptime, int IsClean) {
  StreamState &s = g_video;
  if (IsClean) {
    release(s, AVD_UNLOCK_MAIN);
    s.booked = -1;
    IsFirst = 1;
    return 0;
  }
  if (s.booked < 0 && g_first_booking_back > 0) {
    // Started with the AV server: take the frames it already holds, from at most
    // g_first_booking_back frames back (a frame that is gone meanwhile re-books at the current one).
    AV_DATA cur{};
    if (GetAVData(AVD_CURRENT_MAIN, -1, &cur) == 0) {
      const int back = static_cast<int>(cur.serial) - g_first_booking_back;
      Video_Serial_Start = back > 0 ? back : 0;
      g_first_booking_back = 0;
    }
  }
  if (s.booked < 0) {
    if (Video_Serial_Start < 0) {
      WaitVideoStart();
    } else {
      AV_DATA h{};
      if (GetAVData(AVD_HEADER_MAIN, -1, &h) != 0) {
        printf("%s: error: Error on Get Vol data\n", __FILE__);
        return -1;
      }
    }
    s.booked = Video_Serial_Start;
  }
  AV_DATA d{};
  // The frame after the one held is produced one frame period after it was stamped: sleep until
  // then instead of asking over and over (a frame that is already there is asked for at once).
  // A sleep lasts until the last frame of a batch (CAPTURE_BATCH_MS) is due, so that the frames
  // of the batch are then taken one after the other, each already due, with one wake-up for all.
  if (s.locked >= 0 && s.booked == s.locked + 1) {
    const uint32_t period = video_period_ms();
    const uint32_t wait = ms_until_due(s.last_raw, period);
    if (wait > 0) pause_ms(wait + (capture_batch_frames() - 1) * period + kDueSlackMs);
  }
  int skipped = 0;     // frames before the first key frame
  int unanswered = 0;  // requests for the current frame in a row without an answer
  while (true) {
    if (stopping()) return -1;
    d = AV_DATA{};
    d.serial = static_cast<uint32_t>(s.booked);
    capture_counters.video_requests++;
    int rc = GetAVData(AVD_LOCK_MAIN, s.booked, &d);
    if (rc == AVD_ERR_NOT_YET) {  // due, but not stored yet: a short retry
      pause_ms(kRetryMs);
      continue;
    }
    if (rc != 0) {
      // Overwritten or otherwise lost: start again at the AV server's current frame.
      WaitVideoStart();
      AV_DATA cur{};
      if (GetAVData(AVD_CURRENT_MAIN, -1, &cur) != 0) {
        if (++unanswered >= kDeadServerTries) {
          log_msg(LOG_NAND, "[%s:%d] the AV server does not answer (%d requests): intake ends\n", __func__, __LINE__,
                  unanswered);
          g_server_gone = true;
          return -1;
        }
        pause_ms(kRetryMs);
        continue;
      }
      unanswered = 0;
      s.booked = static_cast<int>(cur.serial);
      continue;
    }
    bool key = d.flags == 1;
    if (IsFirst && !key) {
      skipped++;
      GetAVData(AVD_UNLOCK_MAIN, s.booked, &d);
      s.booked++;
      continue;
    }
    break;
  }
  if (skipped > 0)
    printf("!!!!!!!!!!!!!!!!!!!!!!! is not first I-Frame!!!!!!!!!!!! (%d frames before the first key frame skipped)\n",
           skipped);
  int h = GetHeaderInfo(&d);
  uint32_t c = d.timestamp;
  unsigned long long ts;
  if (IsFirst) {
    IsFirst = 0;
    s.high = first_high(c);
    s.started = true;
    s.prev = c;
    ts = (s.high << 32) | c;
    if (capture_aud_enable == 1) {
      Audio_Serial_Start = d.ref_serial[3] + 1;
      printf("Audio_Serial_Start = %d\n", Audio_Serial_Start);
    }
  } else {
    ts = video_timestamp(c);
  }
  remember(s, ts);
  s.last_raw = d.timestamp;
  capture_counters.video_frames++;
  release(s, AVD_UNLOCK_MAIN);
  s.locked = s.booked;
  s.frame = d;
  s.booked++;
  *pAddr = reinterpret_cast<char *>(d.ptr) + h;
  *pSize = static_cast<int>(d.size) - h;
  *IsKey = d.flags == 1 ? 1 : 0;
  *ptime = ts;
  return 0;
}

int GetAudioInterface(char **pAddr, int *pSize, unsigned long long *ptime, int IsClean) {
  StreamState &s = g_audio;
  if (IsClean) {
    release(s, AVD_UNLOCK_AUDIO);
    s.booked = -1;
    return 0;
  }
  if (s.booked < 0) {
    AV_DATA cur{};
    if (GetAVData(AVD_CURRENT_AUDIO, -1, &cur) != 0) return -1;
    fprintf(stderr, "Audio_Serial_Start = %d ", static_cast<int>(cur.serial));
    s.booked = static_cast<int>(cur.serial);
    Audio_Serial_Start = 1;
  }
  AV_DATA d{};
  int retries = 0;
  while (true) {
    d = AV_DATA{};
    d.serial = static_cast<uint32_t>(s.booked);
    capture_counters.audio_requests++;
    if (GetAVData(AVD_LOCK_AUDIO, s.booked, &d) == 0) break;
    AV_DATA cur{};
    if (GetAVData(AVD_CURRENT_AUDIO, -1, &cur) != 0) return -1;
    if (cur.serial < static_cast<uint32_t>(s.booked)) return -1;  // not produced yet
    // Skip to the current frame (the booked one was overwritten, or has just been produced). A
    // frame that still cannot be locked is tried again at the next call instead of spinning.
    if (++retries > 2) return -1;
    s.booked = static_cast<int>(cur.serial);
  }
  uint32_t c = d.timestamp;
  unsigned long long ts;
  if (!s.started) {
    s.started = true;
    s.high = first_high(c);
    s.prev = c;
    ts = (s.high << 32) | c;
  } else {
    ts = audio_timestamp(c);
  }
  remember(s, ts);
  s.last_raw = d.timestamp;
  capture_counters.audio_frames++;
  release(s, AVD_UNLOCK_AUDIO);
  s.locked = s.booked;
  s.frame = d;
  s.booked++;
  *pAddr = reinterpret_cast<char *>(d.ptr);
  *pSize = static_cast<int>(d.size);
  *ptime = ts;
  return 0;
}

int video_get(MainBB *) {
  char *data = nullptr;
  int size = 0, key = 0;
  unsigned long long ts = 0;
  int got = GetVideoInterface(&data, &size, &key, &ts, 0);
  if (got != 0 && g_server_gone) return -1;  // no frame will come any more
  if (got == 0 && size > 0) {
    int rc = store_frame(data, size, ts, BB_STYPE_VIDEO, key ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME,
                         captureV_stop_flag);
    if (rc != 0 && rc != 1) return rc;
  }
  // Audio frames come about every 128 ms: ask only once the next one can be there.
  const bool audio_due = g_audio.locked < 0 || g_audio.booked != g_audio.locked + 1 ||
                         ms_until_due(g_audio.last_raw, kAudioFrameMs) == 0;
  if (capture_aud_enable == 1 && audio_due && GetAudioInterface(&data, &size, &ts, 0) == 0 && size > 0) {
    int rc = store_frame(data, size, ts, BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED, captureA_stop_flag);
    if (rc == 1) return 0;  // refused while stopping
    if (rc != 0) return rc;
  }
  return 0;
}

void video_close(MainBB *) {
  char *data;
  int size, key;
  unsigned long long ts;
  GetVideoInterface(&data, &size, &key, &ts, 1);
  GetAudioInterface(&data, &size, &ts, 1);
  BB_BUFFER_Delete(g_pBufferInst);
  g_pBufferInst = nullptr;
}

int video_capture_setup(const VIDEO_CAPTURE_SETUP *setup) {
  if (!setup) return -1;
  SetBrightControl(setup->brightness);
  SetStreamFramerate(0, static_cast<int>(setup->frame_rate * 1000));
  SetOSDEnable(3);
  SetTStamp(setup->no_overlay_text == 1 ? 0 : 1);
  int speed = 2;
  if (setup->speed_type) {
    if (setup->gps_enable != 1) *setup->speed_type = 2;  // no GPS: no speed to show
    speed = *setup->speed_type;
  }
  SetSpeedType(speed);
  SetAvOsdTextEnable(1);
  SetOsdLive(0);
  SetOsdVoice(setup->aud_enable != 1 ? 1 : 0);
  // Started early, the intake runs already (on its own thread) with the ring and the settings of
  // capture_start_early: they are left as they are.
  if (g_started_early) return 0;
  capture_aud_enable = setup->aud_enable;
  capture_frame_rate = setup->frame_rate > 0 ? setup->frame_rate : 30;

  int rc = BB_BUFFER_Create(&g_pBufferInst, setup->bit_rate * 1000 + CAPTURE_AUDIO_BPS, CAPTURE_BUFFER_SECONDS);
  if (rc != 0) log_msg(LOG_NAND, "[%s:%d] BB_BUFFER_Create failed: %d\n", __func__, __LINE__, rc);
  captureV_stop_flag = 0;
  captureA_stop_flag = 0;
  return rc;
}

int capture_start_early(unsigned bit_rate, unsigned frame_rate, unsigned aud_enable) {
  capture_aud_enable = aud_enable;
  capture_frame_rate = frame_rate > 0 ? frame_rate : 30;
  int rc = BB_BUFFER_Create(&g_pBufferInst, bit_rate * 1000 + CAPTURE_AUDIO_BPS, CAPTURE_BUFFER_SECONDS);
  if (rc != 0) {
    log_msg(LOG_NAND, "[%s:%d] BB_BUFFER_Create failed: %d\n", __func__, __LINE__, rc);
    return rc;
  }
  captureV_stop_flag = 0;
  captureA_stop_flag = 0;
  g_first_booking_back = static_cast<int>(capture_frame_rate * CAPTURE_EARLY_BACK_S);
  g_started_early = true;
  return 0;
}

void video_capture_reset() {
  g_video = StreamState{};
  g_audio = StreamState{};
  IsFirst = 1;
  g_server_gone = false;
  g_first_booking_back = 0;
  g_started_early = false;
  Audio_Serial_Start = 0;
  Video_Serial_Start = -1;
  captureV_stop_flag = captureA_stop_flag = 0;
  capture_counters = CAPTURE_COUNTERS{};
  pthread_mutex_lock(&spspps_mutex);
  memset(&spspps_info, 0, sizeof(spspps_info));
  pthread_mutex_unlock(&spspps_mutex);
}
