// Recording files (see rec_files.h).
#include "rec_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "card_space.h"
#include "globals.h"
#include "gps.h"
#include "log.h"
#include "main_bb.h"
#include "mp4_writer.h"
#include "platform/plat.h"
#include "rec_file_list.h"
#include "side_files.h"
#include "video_capture.h"

// Opens and closes one recording at a time: an ".mp4" with its ".3gf" and, with GPS recording on,
// its ".gps" side file, which share the base path in file_date. recfile_start makes room on the
// card, names the recording from the timestamp and opens its files; rec_file_close writes out the
// waiting side data and the movie index, closes the files, then stamps and lists them. A curr_fp
// of 0 or more marks a recording as open: starting then does nothing, and neither does mvn_close
// without one. Card errors that must end recording are passed on through closeapp_flag.
REC_HOOKS rec_hooks = {nullptr, nullptr};
// Has to be set before recfile_start, which takes the name suffix and the LED from it; a later
// change does not rename the open file.
int recording_type = 0;

namespace {

constexpr const char kRecordFolder[] = "/mnt/mmc/Roadlens/Record";

// Recordings get a ".gps" position file only in a build with GPS recording on.
bool gps_files() { return Gps_enable == 1; }

void set_led(REC_LED i) {
  if (rec_hooks.set_rec_led) rec_hooks.set_rec_led(i);
}

REC_LED led_of(int type) {
  switch (type) {
    case PARKING_EVENT_FILE: return REC_LED_MOTION;
    case MANUAL_EVENT_FILE: return REC_LED_MANUAL;
    case SEN_3G_EVENT_FILE: return REC_LED_EVENT;
    default: return REC_LED_NORMAL;
  }
}

// EROFS and ENOSPC stop the recorder; true for them.
bool stop_for(int e) {
  if (e == EROFS) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-1\n", "mvn_file_open", __LINE__);
    closeapp_flag = CLOSE_CHECKSD;
    return true;
  }
  if (e == ENOSPC) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-3\n", "mvn_file_open", __LINE__);
    closeapp_flag = CLOSE_NOSPACE;
    return true;
  }
  // Other errors leave closeapp_flag alone, so the caller can try again.
  return false;
}

// A failed stamp is only logged; it does not make the close fail.
void stamp(const char *path, const struct timeval tv[2]) {
  if (plat_utimes(path, tv) != 0) log_msg(LOG_AUTO, "[%s:%d] cannot stamp %s\n", __func__, __LINE__, path);
}

}  // namespace

// Local time with the milliseconds dropped: a start 60390 ms after midnight gives "_000100". The
// full text needs 16 bytes with its terminator.
void rec_file_stamp(uint64_t ts_ms, char *out, unsigned len) {
  time_t t = static_cast<time_t>(ts_ms / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  snprintf(out, len, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
}

const char *rec_file_suffix(int type) {
  switch (type) {
    case PARKING_EVENT_FILE: return "_P";
    case MANUAL_EVENT_FILE: return "_M";
    case SEN_3G_EVENT_FILE: return "_E";
    default: return "_N";
  }
}

int mvn_file_open(BBFileFormat *ff, const char *tmp_name) {
  snprintf(ff->file_date, sizeof ff->file_date, "%s%s", tmp_name, rec_file_suffix(recording_type));
  reclist_set_current(ff->file_date);
  set_led(led_of(recording_type));
  char path[sizeof ff->file_date + 8];
  snprintf(path, sizeof path, "%s.mp4", ff->file_date);
  int fd = plat_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // EROFS and ENOSPC give up at once; after another error the open is tried once more, one second
  // later. curr_fp is set only on success.
  if (fd < 0) {
    if (stop_for(errno)) return -1;
    plat_sleep_ms(1000);
    fd = plat_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      if (!stop_for(errno)) log_msg(LOG_NAND, "[%s:%d]EOUT0-8\n", __func__, __LINE__);
      return -1;
    }
  }
  ff->curr_fp = fd;
  return 0;
}

int mvn_open(BBFileFormat *ff, const char *tmp_name) {
  if (mvn_file_open(ff, tmp_name) != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT0-0\n", __func__, __LINE__);
    return -1;
  }
  ff->unOffset = 0;
  return 0;
}

int recfile_start(BBFileFormat *ff, int filemaxsec, uint64_t timestamp) {
  if (ff->curr_fp >= 0) return 0;
  card_space_handler();
  // A card that does not free stops the recorder as for a card error: no new file on it.
  if (card_untrusted()) return -1;
  plat_sleep_ms(1);
  ff->ull_3g_start_time = 0;
  ff->video_start_time = timestamp;
  ff->file_start_time = static_cast<uint32_t>(timestamp / 1000);
  char name[32];
  rec_file_stamp(timestamp, name, sizeof name);
  char base[sizeof ff->file_date];
  snprintf(base, sizeof base, "%s/%s", kRecordFolder, name);
  if (mvn_open(ff, base) != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT1-0\n", __func__, __LINE__);
    return -1;
  }
  plat_sleep_ms(1);
  if (open_3g(ff) != 0) {
    log_msg(LOG_NAND, "[%s:%d]EOUT1-1\n", __func__, __LINE__);
    return -1;
  }
  if (gps_files()) {
    plat_sleep_ms(1);
    if (open_GPS(ff) != 0) {
      log_msg(LOG_NAND, "[%s:%d]EOUT1-2\n", __func__, __LINE__);
      return -1;
    }
    plat_sleep_ms(1);
  }
  // filemaxsec counts minutes here: with 1, a file started at 60390 ms has its planned end at
  // 120390 ms.
  ff->curr_file_end_time = ff->video_start_time + static_cast<uint64_t>(filemaxsec) * 60000;
  SPSPPS_INFO ps;
  spspps_copy(&ps);
  ML_MP4_BeginFile(ff, timestamp, ps.sps_data, ps.sps_len, ps.pps_data, ps.pps_len);
  log_msg(LOG_AUTO, "[%s:%d] OPEN FILE %s%s\n", __func__, __LINE__, name, rec_file_suffix(recording_type));
  return 0;
}

// Writes at most one waiting position block, then the acceleration data. If the position write
// fails, the slot stays full and the read position does not move.
int closewritebuf(BBFileFormat *ff) {
  if (gps_files() && ff->fp_gps >= 0) {
    // The block waiting in the ring belongs to the file that ends now. It is taken (slot freed,
    // read position moved on) so that the next recording does not repeat it.
    const unsigned i = ff->gps_buff_idx % GPS_RING;
    pthread_mutex_lock(&gps_mutex[i]);
    // A full slot older than the last block taken is left where it is.
    const bool due = gps_buf[i].buffer_status == 1 && gps_buf[i].timeStamp >= ff->gpsLasttimeStamp;
    const uint64_t t = gps_buf[i].timeStamp;
    // The lock is not held during the card write, so a slow card does not block other users of the
    // slot.
    pthread_mutex_unlock(&gps_mutex[i]);
    if (due) {
      if (fflushwritegpsbuf(ff) != 0) return -1;
      pthread_mutex_lock(&gps_mutex[i]);
      gps_buf[i].buffer_status = 0;
      pthread_mutex_unlock(&gps_mutex[i]);
      ff->gpsLasttimeStamp = t;
      ff->gps_buff_idx = (i + 1) % GPS_RING;
    }
  }
  return fflushwrite3gbuf(ff);
}

void close_side_files(BBFileFormat *ff) {
  if (gps_files()) close_GPS(ff);
  close_3g(ff);
}

// The descriptor is closed last because the index still has to be written through it. On an error
// before that, curr_fp stays set and the recording still counts as open.
int mvn_close(BBFileFormat *ff) {
  if (ff->curr_fp < 0) return 0;
  if (closewritebuf(ff) != 0) {
    log_msg(LOG_AUTO, "[%s:%d]EOUT11-0\n", __func__, __LINE__);
    return -1;
  }
  WriteMoovBox(ff);  // a failed write has already set the stop reason
  // Noted before the reset so that, if it fails, the log can tell which track pointers it cleared.
  bool video = ff->pVideoTrak != nullptr, audio = ff->pAudioTrak != nullptr;
  int rc = ML_MP4_ResetFile(ff);
  if (rc != 0) {
    if (video && !ff->pVideoTrak) log_msg(LOG_AUTO, "[%s:%d]EOUT11-1-V\n", __func__, __LINE__);
    if (audio && !ff->pAudioTrak) log_msg(LOG_AUTO, "[%s:%d]EOUT11-1-A\n", __func__, __LINE__);
    return rc;
  }
  plat_close(ff->curr_fp);
  ff->curr_fp = -1;
  log_msg(LOG_AUTO, "[%s:%d]REC FILE CLOSE\n", __func__, __LINE__);
  ff->file_start_time = 0;
  plat_sleep_ms(1);
  return 0;
}

void modify_ftime(BBFileFormat *ff) {
  // Local wall-clock time written as if it were UTC: the FAT card shows local time.
  struct timeval now;
  plat_gettimeofday(&now);
  time_t t = now.tv_sec;
  struct tm tm;
  localtime_r(&t, &tm);
  struct timeval tv[2];
  // At UTC+9, 10:00 local is 01:00 UTC; adding 32400 s makes the stamp read 10:00.
  tv[0].tv_sec = tv[1].tv_sec = t + tm.tm_gmtoff;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  // Read once, so the files of one recording are treated alike. A recording closed by a stop
  // request is stamped but not listed.
  const bool listing = closeapp_flag.load(std::memory_order_relaxed) == 0;
  for (const char *ext : {".3gf", ".gps", ".mp4"}) {
    if (!strcmp(ext, ".gps") && !gps_files()) continue;
    char path[sizeof ff->file_date + 8];
    snprintf(path, sizeof path, "%s%s", ff->file_date, ext);
    stamp(path, tv);
    if (listing) insert_recfilelist(path);
  }
}

// mvn_close comes first because it still writes to the side files. Stamping comes last, as a later
// write would change the file time again.
int rec_file_close(BBFileFormat *ff) {
  if (mvn_close(ff) != 0) return -1;
  close_side_files(ff);
  modify_ftime(ff);
  return 0;
}
