// The recording controller (see rec_control.h).
#include "rec_control.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "card_access.h"
#include "card_space.h"
#include "cut_repair.h"
#include "globals.h"
#include "gps.h"
#include "log.h"
#include "main_bb.h"
#include "motion.h"
#include "mp4_writer.h"
#include "platform/plat.h"
#include "rec_file_list.h"
#include "rec_files.h"
#include "sen_3g.h"
#include "side_files.h"
#include "video_capture.h"

MVN_ENV mvn_env = {nullptr, nullptr, 1};

namespace {
constexpr unsigned kCutRepairDelayMs = 10000;  // board ms after the recording thread starts
std::atomic<bool> g_mvn_active{false};  // the recording thread runs (until its files are closed)
}  // namespace

namespace {

// The thread's own state (locals of the recording loop, kept here so that tests can drive the
// loop one pass at a time).
struct MvnState {
  uint64_t ulPreviousRecordTimestamp = 0;  // rewind target for the next read, 0 none
  uint64_t ulReservRecordTimestamp = 0;    // start of a deferred event, 0 none
  int deferred_kind = 0;                   // kind of the deferred event (FILE_TYPE)
  int file_minutes = 1;
  bool no_deferred = true;
  bool event_rewind = false;
  bool handled = false;
  int motion = 0, impact = 0, prev_impact = 0;
  uint64_t prev_video_ts = 0, prev_audio_ts = 0;
  int throttle = 0;
  BB_BUFFER *pBuffer = nullptr, *pPrevBuffer = nullptr;
  // The closed normal file that an event's pre-roll covers (path without extension, "" none): it
  // stays on the card until the event file holds its frames on the card too, that is until the
  // event file has been synced after its frame stamped `held_until` (the held file's last frame).
  char held[sizeof(BBFileFormat::file_date)] = "";
  uint64_t held_until = 0;
};
MvnState g;

bool closing() { return closeapp_flag.load(std::memory_order_relaxed) != 0; }
bool power_lost() { return power_status_flag.load(std::memory_order_relaxed) != 0; }
bool parking() { return mod_mode_flag.load(std::memory_order_relaxed) == 1; }

void beat() {
  if (mvn_env.liveness) mvn_env.liveness(MVN_LIVENESS_BIT);
}
void prompt(REC_PROMPT p) {
  if (rec_hooks.play_prompt) rec_hooks.play_prompt(p);
}
void led_off() {
  if (rec_hooks.set_rec_led) rec_hooks.set_rec_led(REC_LED_OFF);
}

int normal_minutes(const BBFileFormat *ff) { return ff->normal_recording_filesize; }
int event_minutes(const BBFileFormat *ff) { return ff->g3_event_recording_filesize; }

// Deletes the held normal file (its frames are on the card in the event file: `safe`), or keeps
// it for good (the event file that was to hold them is lost or cut).
void release_held(bool safe) {
  if (!g.held[0]) return;
  if (safe) {
    char path[sizeof g.held + 8];
    for (const char *ext : {".mp4", ".3gf", ".gps"}) {
      if (!strcmp(ext, ".gps") && Gps_enable != 1) continue;
      snprintf(path, sizeof path, "%s%s", g.held, ext);
      reclist_delete(path);
    }
    log_msg(LOG_NAND, "[%s:%d] : remove %s*\n", __func__, __LINE__, g.held);
  } else {
    log_msg(LOG_AUTO, "[%s:%d] %s kept: the event file holding its frames is not on the card\n", __func__, __LINE__,
            g.held);
  }
  g.held[0] = '\0';
  g.held_until = 0;
}

// Once the event file has taken the held file's last frame, it is put on the card and the held
// file goes. A failed sync keeps the held file (the card's error is the writer's to report).
void release_held_when_covered(BBFileFormat *ff, uint64_t t) {
  if (!g.held[0] || ff->curr_fp < 0 || t < g.held_until) return;
  bool synced = plat_fsync(ff->curr_fp) == 0;
  if (synced && ff->fp_3g >= 0) synced = plat_fsync(ff->fp_3g) == 0;
  if (synced && Gps_enable == 1 && ff->fp_gps >= 0) synced = plat_fsync(ff->fp_gps) == 0;
  release_held(synced);
}

// Closes the open file as at the end of a file; -1 when the MP4 close failed. A file that closes
// whole is on the card (the writer syncs it): a file held for it may go.
int close_file(BBFileFormat *ff) {
  if (ff->curr_fp < 0) return 0;
  const int rc = rec_file_close(ff);
  release_held(rc == 0);
  return rc;
}

// The kind of the event file from this pass's snapshots (impact first), or the kind of the
// deferred event when the flags were consumed meanwhile.
void set_event_kind(BBFileFormat *ff, int fallback) {
  if (g.impact == 1) {
    g.impact = 0;
    recording_type = SEN_3G_EVENT_FILE;
    g.file_minutes = event_minutes(ff);
  } else if (g.motion == 1) {
    recording_type = PARKING_EVENT_FILE;
    g.file_minutes = event_minutes(ff);
  } else if (fallback != 0) {
    recording_type = fallback;
    g.file_minutes = event_minutes(ff);
  }
}

// A motion event made way for an impact seen meanwhile: the file becomes an impact file.
void motion_then_impact(BBFileFormat *ff) {
  if (g.motion != 1) return;
  g.motion = 0;
  plat_sleep_ms(100);
  pthread_mutex_lock(&sen_3g_event_mutex);
  if (sen_3g_event_flag == 1) {
    sen_3g_event_flag = 0;
    recording_type = SEN_3G_EVENT_FILE;
    g.file_minutes = event_minutes(ff);
  }
  pthread_mutex_unlock(&sen_3g_event_mutex);
}

// Takes acceleration slot `sen3g_buff_idx` when it is newer than the last one taken. With `write`
// the sample goes to the side file. True when a sample was taken.
bool take_sample(BBFileFormat *ff, bool write) {
  const unsigned i = ff->sen3g_buff_idx;
  Sen3GBuf slot;
  bool take = false;
  pthread_mutex_lock(&sen_3g_mutex[i]);
  if (sen_3g_buf[i].timeStamp > ff->sen3gLasttimeStamp) {
    slot = sen_3g_buf[i];
    sen_3g_buf[i].buffer_status = 0;
    ff->sen3gLasttimeStamp = slot.timeStamp;
    take = true;
  }
  pthread_mutex_unlock(&sen_3g_mutex[i]);
  if (!take) return false;
  if (write) write_3g_record(ff, &slot);  // a card failure sets the stop reason
  ff->sen3g_buff_idx = (i + 1) % SEN_3G_RING;
  return true;
}

// Recordings get a ".gps" position file only in a build with GPS recording on.
bool gps_on() { return Gps_enable == 1; }

// Takes GPS slot `gps_buff_idx` when it is filled and newer than the last block taken. With
// `write` the block goes to the position file. True when a block was taken.
bool take_gps_block(BBFileFormat *ff, bool write) {
  const unsigned i = ff->gps_buff_idx % GPS_RING;
  pthread_mutex_lock(&gps_mutex[i]);
  const bool take = gps_buf[i].buffer_status == 1 && gps_buf[i].timeStamp > ff->gpsLasttimeStamp;
  if (take) ff->gpsLasttimeStamp = gps_buf[i].timeStamp;
  pthread_mutex_unlock(&gps_mutex[i]);
  if (!take) return false;
  if (write) fflushwritegpsbuf(ff);  // a card failure sets the stop reason
  pthread_mutex_lock(&gps_mutex[i]);
  gps_buf[i].buffer_status = 0;
  pthread_mutex_unlock(&gps_mutex[i]);
  ff->gps_buff_idx = (i + 1) % GPS_RING;
  return true;
}

// Moves a sensor ring's read position back to the oldest slot at or after `start` (see
// mvn_event_buff_reposition): `stamp(k)` reads slot k's time under its lock, `mark(k, status)`
// sets its status under its lock; `last` and `idx` are the ring's read position. The walk starts at
// slot `newest`; the slots from the found one up to `end` (not included) are marked filled again.
template <typename Stamp, typename Mark>
void ring_reposition(unsigned ring, unsigned newest, unsigned end, uint64_t start, uint64_t *last, unsigned *idx,
                     Stamp stamp, Mark mark) {
  const unsigned curr = newest;
  unsigned i = curr;
  int j = -1;
  do {
    if (stamp(i) < start) {
      j = static_cast<int>((i + 1) % ring);
      break;
    }
    i = (i + ring - 1) % ring;
  } while (i != curr);
  if (j < 0 || static_cast<unsigned>(j) == (curr + 1) % ring) return;
  const unsigned uj = static_cast<unsigned>(j);
  const uint64_t jts = stamp(uj);
  unsigned k = *idx;
  if (stamp(k) < jts) {
    for (; k != uj; k = (k + 1) % ring) mark(k, 0);
  }
  *last = jts >= 5 ? jts - 5 : 0;
  *idx = uj;
  for (k = uj; k != end; k = (k + 1) % ring) mark(k, 1);
}

void gap_log(const BB_BUFFER *b) {
  uint64_t &prev = b->StreamType == BB_STYPE_VIDEO ? g.prev_video_ts : g.prev_audio_ts;
  if (prev != 0 && b->ulTimestamp > prev + 300) {
    unsigned long long gap = b->ulTimestamp - prev;
    if (b->StreamType == BB_STYPE_VIDEO) log_msg(LOG_AUTO, "[%s:%d][%llu]EOUT3-2\n", __func__, __LINE__, gap);
    else log_msg(LOG_AUTO, "[%s:%d][%llu]EOUT3-1\n", __func__, __LINE__, gap);
  }
  prev = b->ulTimestamp;
}

// Event start (rewind now, or defer). Returns a pass result, or -1 to go on with step 10.
int event_start(BBFileFormat *ff, const BB_BUFFER *b, bool pending) {
  const uint64_t t = b->ulTimestamp;
  if (g.no_deferred || t < g.ulReservRecordTimestamp) {
    if (!(g.no_deferred && pending && recording_type <= NORMAL_RECORDING_FILE && g.pPrevBuffer)) return -1;
    g.no_deferred = false;
    uint64_t start = BB_BUFFER_GetPreviousRecordTimestamp(g_pBufferInst, MVN_PREEVENT_SECONDS);
    g.ulPreviousRecordTimestamp = start;
    if (g.pPrevBuffer->ulTimestamp < start) {
      // The reader has not reached the pre-event point yet: the event waits for it, and keeps
      // its kind even when the flags are consumed meanwhile.
      g.ulReservRecordTimestamp = start;
      g.ulPreviousRecordTimestamp = 0;
      g.deferred_kind = g.impact == 1 ? SEN_3G_EVENT_FILE : PARKING_EVENT_FILE;
      return -1;
    }
    if (close_file(ff) != 0) {
      log_msg(LOG_AUTO, "[%s:%d]EOUT3-4\n", __func__, __LINE__);
      return MVN_PASS_STEP_E;
    }
    if (closing() || power_lost()) return MVN_PASS_FINAL;
    set_event_kind(ff, 0);
    mvn_event_buff_reposition(ff, start);
    motion_then_impact(ff);
    g.no_deferred = true;
    g.event_rewind = true;
    return MVN_PASS_NEXT;
  }
  // The deferred event's start is reached.
  if (close_file(ff) != 0) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT3-3\n", __func__, __LINE__);
    return MVN_PASS_STEP_E;
  }
  if (closing() || power_lost()) return MVN_PASS_FINAL;
  // An impact seen now, or the deferred impact, makes an impact file.
  if (g.deferred_kind == SEN_3G_EVENT_FILE && g.impact != 1) g.impact = 1;
  set_event_kind(ff, g.deferred_kind);
  mvn_event_buff_reposition(ff, g.ulReservRecordTimestamp);
  motion_then_impact(ff);
  g.no_deferred = true;
  g.ulPreviousRecordTimestamp = g.ulReservRecordTimestamp;
  g.ulReservRecordTimestamp = 0;
  g.deferred_kind = 0;
  g.event_rewind = true;
  return MVN_PASS_NEXT;
}

void *mvn_thread_main(void *arg) { return mvn_main(arg); }

}  // namespace

int mvn_parameter_init(MainBB *main, BBFileFormat *ff) {
  const BBConfig &c = main->bb_config;
  ff->vid_bitrate = static_cast<unsigned>(main->encoder.bit_rate) * 1000;
  ff->vid_width = static_cast<unsigned>(main->encoder.width);
  ff->vid_height = static_cast<unsigned>(main->encoder.height);
  ff->vid_fps = static_cast<unsigned>(main->encoder.frame_rate);
  ff->aud_bitrate = 32768;
  ff->aud_num_channel = 1;
  ff->aud_sampling_rate = 8000;
  ff->aud_bits_per_sample = 16;
  ff->normal_recording = c.normal_recording == 0 ? 1 : 0;
  ff->normal_recording_filesize = c.normal_recording_filesize;
  ff->g3_event_recording_filesize = c.g3_event_recording_filesize;
  ff->storage_shortage = c.alert_storage_shortage;
  ff->overwrite = c.overwrite == 0 ? 1 : 0;
  log_msg(LOG_AUTO, "[%s:%d] overwrite policy: %s\n", __func__, __LINE__,
          ff->overwrite == 1 ? "by time" : "by record type");
  ff->Event_alarm = c.alert_record_3g_event == 1 ? 1 : 0;
  ff->maxVidFrameBufCnt = 0;

  card_space_cfg.overwrite = ff->overwrite;
  card_space_cfg.storage_shortage = ff->storage_shortage;
  card_space_cfg.Protected_Event = c.Protected_Event;
  card_space_cfg.Protected_Parking = c.Protected_Parking;
  card_space_cfg.Protected_Normal = c.Protected_Normal;
  card_space_cfg.normal_recording_filesize = ff->normal_recording_filesize;
  card_space_cfg.g3_event_recording_filesize = ff->g3_event_recording_filesize;
  card_space_cfg.byte_rate = (static_cast<uint64_t>(ff->vid_bitrate) + ff->aud_bitrate) / 8;
  housekeeping_cfg.alert_record_periodic = c.alert_record_periodic;
  housekeeping_cfg.no_auto_parking = c.no_auto_parking;
  plat_sleep_ms(1000);
  return 0;
}

int mvn_start(MainBB *main) {
  mvn_parameter_init(main, &bb_ff);
  bb_ff.sen3g_buff_idx = 0;
  card_space_init();
  cut_repair_announce();  // cut files of the last run are not known before the background pass
  if (card_space_thread_start() != 0) {
    log_msg(LOG_CARD, "[%s:%d]EOUT10-0\n", __func__, __LINE__);
    perror("pthread_create : cardspace_thread");
    return -1;
  }
  check_RTC(bb_ff.normal_recording_filesize, bb_ff.g3_event_recording_filesize);
  plat_sleep_ms(10);
  return 0;
}

int mvn_main_start(MainBB *main) {
  if (main->bb_config.alert_record_start == 1) {
    if (parking()) prompt(REC_PROMPT_MOTION_ON);
    else if (bb_ff.normal_recording == 1) prompt(REC_PROMPT_NORMAL_ON);
    else prompt(REC_PROMPT_NORMAL_OFF);
  }
  plat_sleep_ms(6000);
  g_mvn_active = true;
  int rc = pthread_create(&main->mvn_thread, nullptr, mvn_thread_main, &bb_ff);
  if (rc != 0) {
    g_mvn_active = false;
    log_msg(LOG_AUTO, "[%s:%d]EOUT10-1\n", __func__, __LINE__);
    errno = rc;
    perror("pthread_create : mvn_main");
    return -1;
  }
  // Cut files of earlier runs are found and repaired in the background once recording runs,
  // keeping a minute of recording free beside the index.
  int rr = cut_repair_start(kCutRepairDelayMs, card_space_cfg.byte_rate * 60);
  if (rr != 0) log_msg(LOG_AUTO, "[%s:%d] cut file repair not started: %s\n", __func__, __LINE__, strerror(rr));
  plat_sleep_ms(10);
  return 0;
}

int mvn_begin(BBFileFormat *ff) {
  g = MvnState{};
  recording_type = 0;
  ff->sen3g_buff_idx = 0;
  ff->curr_file_end_time = 0;
  ff->vidLasttimeStamp = 1;
  ff->curr_fp = -1;
  ff->sen3gLasttimeStamp = 0;
  if (gps_on()) {
    ff->gps_buff_idx = 0;
    ff->gpsLasttimeStamp = 0;
  }
  write3gbuf_idx = 0;
  if (parking()) {
    g.file_minutes = event_minutes(ff);
  } else if (ff->normal_recording) {
    recording_type = NORMAL_RECORDING_FILE;
    g.file_minutes = normal_minutes(ff);
  }
  ff->unMaxRecordTime = 190;
  if (ML_MP4_SetStream(ff, VIDEO_STREAM, PM_CODEC_TYPE_H264, static_cast<uint16_t>(ff->vid_width),
                       static_cast<uint16_t>(ff->vid_height), 0, 0, 0, 66, 1, 0, 30) != 0)
    return -1;
  if (mvn_env.aud_enable == 1 &&
      ML_MP4_SetStream(ff, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30) != 0)
    return -1;
  return 0;
}

const char *mvn_preroll_held() { return g.held; }

bool mvn_event_deferred() { return !g.no_deferred && g.ulReservRecordTimestamp != 0; }

MVN_PASS mvn_pass(BBFileFormat *ff) {
  // 1-2. The next frame.
  BB_BUFFER *b = BB_BUFFER_GetNextNode(g_pBufferInst, g.pPrevBuffer, g.ulPreviousRecordTimestamp);
  g.pBuffer = b;
  if (!b) {
    beat();
    g.throttle = 0;
    if (!power_lost() && !closing()) {
      // Until the intake stores its next batch of frames (instead of looking again every
      // millisecond), and never so long that a stop or a power loss waits for it.
      if (g.ulPreviousRecordTimestamp != 0) plat_sleep_ms(1);  // a rewind found no key frame yet
      else BB_BUFFER_WaitNewNodes(g_pBufferInst, g.pPrevBuffer, capture_batch_frames(), CAPTURE_READER_WAIT_MS);
      return MVN_PASS_NEXT;
    }
    return MVN_PASS_FINAL;
  }
  // 3. Test mode records nothing.
  if (mvn_env.test_mode && mvn_env.test_mode()) {
    beat();
    plat_sleep_ms(1000);
    printf("...\n");
    return MVN_PASS_NEXT;
  }
  // 4-6.
  if (++g.throttle > 5) {
    g.throttle = 0;
    plat_sleep_ms(10);
  }
  g.ulPreviousRecordTimestamp = 0;
  gap_log(b);
  const uint64_t t = b->ulTimestamp;
  const bool video = b->StreamType == BB_STYPE_VIDEO;
  const bool key = video && b->FrameType == BB_FTYPE_I_FRAME;
  // 7. Power loss ends the loop.
  if (power_lost()) return MVN_PASS_FINAL;

  if (!g.event_rewind) {
    // 9. Events.
    const uint64_t end = ff->curr_file_end_time;
    const bool in_tail = end >= MVN_EVENT_TAIL_MS && t > end - MVN_EVENT_TAIL_MS;
    pthread_mutex_lock(&mod_status_flag_mutex);
    g.motion = mod_status_flag;
    if (g.motion == 1 && !in_tail) mod_status_flag = 0;
    pthread_mutex_unlock(&mod_status_flag_mutex);
    pthread_mutex_lock(&sen_3g_event_mutex);
    if (g.prev_impact == 0 && sen_3g_event_flag == 1 && ff->Event_alarm == 1 &&
        (recording_type <= NORMAL_RECORDING_FILE || (in_tail && t < end)))
      prompt(REC_PROMPT_EVENT_BEEP);
    g.impact = sen_3g_event_flag;
    if (g.impact == 1 && !in_tail) sen_3g_event_flag = 0;
    pthread_mutex_unlock(&sen_3g_event_mutex);
    g.prev_impact = g.impact;
    const bool pending = g.motion == 1 || g.impact == 1;

    // File end: the first key frame after the planned end closes the file.
    if (ff->vidLasttimeStamp > end && key && ff->curr_fp >= 0) {
      if (close_file(ff) != 0) return MVN_PASS_STEP_E;
      recording_type = 0;
      led_off();
    }
    int r = event_start(ff, b, pending);
    if (r >= 0) return static_cast<MVN_PASS>(r);

    // 10. Recording mode.
    if (parking()) {
      if (recording_type == NORMAL_RECORDING_FILE) {
        recording_type = 0;
        if (close_file(ff) != 0) return MVN_PASS_STEP_E;
        led_off();  // as every end of a file: no normal pattern while nothing is recorded
      }
    } else if (ff->normal_recording && recording_type == 0) {
      recording_type = NORMAL_RECORDING_FILE;
      g.file_minutes = normal_minutes(ff);
    }
  }
  // 11-12.
  beat();
  if (closing()) return MVN_PASS_FINAL;
  if (parking() && g.event_rewind && recording_type == 0) g.event_rewind = false;

  if (recording_type != 0) {
    // 13. Recording.
    ff->vidLasttimeStamp = t;
    if (key && ff->curr_fp < 0) {
      plat_sleep_ms(1);
      if (recfile_start(ff, g.file_minutes, t) != 0) return MVN_PASS_STEP_E;
      g.event_rewind = false;
      plat_sleep_ms(1);
    }
    if (ff->curr_fp >= 0 && (video || mvn_env.aud_enable == 1)) {
      g.handled = true;
      int rc = ML_MP4_PushSample(ff, video ? ff->uwVideoStreamID : ff->uwAudioStreamID,
                                 reinterpret_cast<const unsigned char *>(b->pData), b->unSize, t);
      if (rc < 0) {
        log_msg(LOG_NAND, video ? "[%s:%d]EOUT3-5\n" : "[%s:%d]EOUT3-6\n", __func__, __LINE__);
        return MVN_PASS_STEP_E;
      }
      if (video) release_held_when_covered(ff, t);
    }
    if (closing()) return MVN_PASS_FINAL;
    if (gps_on() && ff->curr_fp >= 0 && take_gps_block(ff, true)) g.handled = true;
    if (ff->curr_fp >= 0 && ff->fp_3g >= 0 && take_sample(ff, true)) g.handled = true;
    if (closing()) return MVN_PASS_FINAL;
  } else {
    // 14. Not recording: samples are consumed unwritten.
    take_sample(ff, false);
    if (gps_on()) take_gps_block(ff, false);
    if (g.event_rewind) {
      g.event_rewind = false;
      log_msg(LOG_NAND, "[%s:%d] reconfig rec_flag...\n", __func__, __LINE__);
    }
  }
  // 15.
  g.pPrevBuffer = b;
  if (g.handled) g.handled = false;
  else plat_sleep_ms(1);
  remove_logfile();
  return MVN_PASS_NEXT;
}

void mvn_finish(BBFileFormat *ff, bool direct) {
  if (!direct && !card_untrusted()) {
    log_msg(LOG_CARD, "[%s:%d]OUT3-0[REC END PROC1:%ld]\n", __func__, __LINE__,
            static_cast<long>(closeapp_flag.load(std::memory_order_relaxed)));
    if (ff->curr_fp >= 0 && mvn_close(ff) == 0) {
      close_side_files(ff);
      modify_ftime(ff);
      release_held(true);
    }
    if (power_lost()) sync();
  }
  if (!direct) plat_sleep_ms(500);
  // Step E.
  if (card_untrusted()) {
    log_msg(LOG_NAND, "[%s:%d]EOUT3-8[%ld]\n", __func__, __LINE__,
            static_cast<long>(closeapp_flag.load(std::memory_order_relaxed)));
  } else {
    log_msg(LOG_CARD, "[%s:%d]OUT3-0[REC END PROC2]\n", __func__, __LINE__);
    if (closeapp_flag.load(std::memory_order_relaxed) == CLOSE_NOSPACE) {
      make_diskfreespace();
      // A card that does not free is not written again (it stops as for a card error).
      if (!card_untrusted() && ff->curr_fp >= 0 && mvn_close(ff) == 0) {
        close_side_files(ff);
        modify_ftime(ff);
      }
    }
    if (ff->curr_fp >= 0) {
      plat_close(ff->curr_fp);
      ff->curr_fp = -1;
    }
    close_side_files(ff);
    sync();
    unsigned long expect = CLOSE_RUNNING;
    closeapp_flag.compare_exchange_strong(expect, CLOSE_NORMAL);
    expect = CLOSE_SDFORMAT;
    closeapp_flag.compare_exchange_strong(expect, CLOSE_SDFORMAT2);
  }
  mvn_stop(ff);
}

void *mvn_main(void *arg) {
  BBFileFormat *ff = static_cast<BBFileFormat *>(arg);
  int rc = pthread_detach(pthread_self());
  if (rc != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT3-0\n", __func__, __LINE__);
    errno = rc;
    perror("pthread_detatch");
  }
  if (mvn_begin(ff) != 0) {
    mvn_finish(ff, true);
    return nullptr;
  }
  MVN_PASS r = MVN_PASS_NEXT;
  while (r == MVN_PASS_NEXT && !closing() && !power_lost()) r = mvn_pass(ff);
  mvn_finish(ff, r == MVN_PASS_STEP_E);
  return nullptr;
}

int mvn_stop(BBFileFormat *ff) {
  release_held(false);  // its event file was never finished
  ML_MP4_FreeStreams(ff);
  led_off();
  reclist_shm_remove();
  g_mvn_active = false;
  return 0;
}

bool mvn_wait_finished(unsigned timeout_ms) {
  const uint64_t until = plat_monotonic_ms() + timeout_ms;
  while (g_mvn_active.load()) {
    if (plat_monotonic_ms() >= until) return false;
    plat_sleep_ms(10);
  }
  return true;
}

void mvn_event_buff_reposition(BBFileFormat *ff, uint64_t eventStart) {
  // Acceleration ring: the oldest slot at or after the event start.
  const unsigned curr = curr3GBufIdx.load(std::memory_order_relaxed);
  ring_reposition(
      SEN_3G_RING, curr, curr, eventStart, &ff->sen3gLasttimeStamp,
      &ff->sen3g_buff_idx,
      [](unsigned k) {
        pthread_mutex_lock(&sen_3g_mutex[k]);
        uint64_t ts = sen_3g_buf[k].timeStamp;
        pthread_mutex_unlock(&sen_3g_mutex[k]);
        return ts;
      },
      [](unsigned k, uint8_t status) {
        pthread_mutex_lock(&sen_3g_mutex[k]);
        sen_3g_buf[k].buffer_status = status;
        pthread_mutex_unlock(&sen_3g_mutex[k]);
      });
  // GPS ring: the same, so that the event file gets the positions from its start on.
  // Its write position names the slot after the newest block, which is taken as well.
  if (gps_on()) {
    const unsigned next = currGPSBufIdx.load(std::memory_order_relaxed) % GPS_RING;
    ring_reposition(
        GPS_RING, (next + GPS_RING - 1) % GPS_RING, next, eventStart, &ff->gpsLasttimeStamp,
        &ff->gps_buff_idx,
        [](unsigned k) {
          pthread_mutex_lock(&gps_mutex[k]);
          uint64_t ts = gps_buf[k].timeStamp;
          pthread_mutex_unlock(&gps_mutex[k]);
          return ts;
        },
        [](unsigned k, uint8_t status) {
          pthread_mutex_lock(&gps_mutex[k]);
          gps_buf[k].buffer_status = status;
          pthread_mutex_unlock(&gps_mutex[k]);
        });
  }
  // The file just closed lies inside the event's pre-roll: the event file will hold all of it. It
  // goes through the file list (so that its entry and its kind's total go with it), but only once
  // the event file holds its frames on the card: until then a power cut would lose both copies of
  // the footage before the event. Without a key frame in the buffer there is no pre-roll (start 0):
  // the event file starts now and the file just closed holds footage no other file has.
  if (eventStart != 0 && ff->file_date[0] && ff->video_start_time >= eventStart) {
    release_held(false);  // never two at once: an earlier one was released when its event file closed
    snprintf(g.held, sizeof g.held, "%s", ff->file_date);
    g.held_until = ff->vidLasttimeStamp;
  }
}
