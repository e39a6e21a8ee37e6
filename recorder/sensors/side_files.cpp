// The ".3gf" and ".gps" side files (see side_files.h).
#include "side_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "card_error.h"
#include "globals.h"
#include "gps.h"
#include "log.h"
#include "platform/plat.h"
#include "sen_3g.h"

uint8_t write_3g_buf[SIDE_3G_BUF];
unsigned write3gbuf_idx = 0;

namespace {

int create(const BBFileFormat *ff, const char *ext) {
  char path[sizeof ff->file_date + 8];
  snprintf(path, sizeof path, "%s.%s", ff->file_date, ext);
  return plat_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

// Puts a finished side file on the card before closing it: a card with write-back would otherwise
// lose its last seconds (or all of it) to a power cut soon after the recording closed. A failed
// sync is a failed card write.
void sync_and_close(int *fd) {
  if (*fd < 0) return;
  if (plat_fsync(*fd) != 0) CARD_WRITE_ERROR_REMOUNT(errno);
  plat_close(*fd);
  *fd = -1;
}

// Writes all `len` bytes, continuing a short write (a card that fills up writes what fits, and only
// the next write tells why it stopped). `*done` gets the bytes written. 0, or -1 with the errno of
// the write that failed.
int write_all(int fd, const void *buf, size_t len, size_t *done) {
  const char *p = static_cast<const char *>(buf);
  *done = 0;
  while (*done < len) {
    ssize_t n = plat_write(fd, p + *done, len - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;  // no progress: a failing medium
      return -1;
    }
    *done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int open_3g_file(BBFileFormat *ff) {
  int fd = create(ff, "3gf");
  if (fd < 0) {
    int e = errno;
    if (e == EROFS) {
      LOG_AT(LOG_NAND, "EOUT0-1\n");
      if (SD_card_remount() != 0) {
        LOG_AT(LOG_NAND, "EOUT0-2\n");
        closeapp_flag = CLOSE_CHECKSD;
      }
    } else if (e == ENOSPC) {
      LOG_AT(LOG_NAND, "EOUT0-3\n");
      closeapp_flag = CLOSE_NOSPACE;
    } else {
      LOG_AT(LOG_NAND, "EOUT0-4\n");
    }
    return -1;
  }
  ff->fp_3g = fd;
  return 0;
}

int open_3g(BBFileFormat *ff) { return open_3g_file(ff); }

void close_3g(BBFileFormat *ff) {
  sync_and_close(&ff->fp_3g);
  plat_sleep_ms(1);
}

int fflushwrite3gbuf(BBFileFormat *ff) {
  if (ff->fp_3g < 0 || write3gbuf_idx == 0) return 0;
  size_t n = 0;
  if (write_all(ff->fp_3g, write_3g_buf, write3gbuf_idx, &n) != 0) {
    int e = errno;
    if (n > 0) {
      // Part of the bytes reached the file: keep only the rest for the next attempt.
      memmove(write_3g_buf, write_3g_buf + n, write3gbuf_idx - n);
      write3gbuf_idx -= static_cast<unsigned>(n);
    }
    CARD_WRITE_ERROR_REMOUNT(e);
    return -1;
  }
  memset(write_3g_buf, 0, write3gbuf_idx);
  write3gbuf_idx = 0;
  plat_sleep_ms(1);
  return 0;
}

void encode_3g_record(uint64_t slot_ms, uint64_t start_ms, const uint8_t axis[6], uint8_t out[10]) {
  uint32_t t = (uint32_t)(slot_ms - start_ms);
  out[0] = (uint8_t)(t >> 24);
  out[1] = (uint8_t)(t >> 16);
  out[2] = (uint8_t)(t >> 8);
  out[3] = (uint8_t)t;
  memcpy(out + 4, axis, 6);
}

int write_3g_record(BBFileFormat *ff, const Sen3GBuf *slot) {
  if (write3gbuf_idx + SIDE_3G_RECORD > SIDE_3G_BUF) return -1;  // full until a flush succeeds
  if (ff->ull_3g_start_time == 0) ff->ull_3g_start_time = slot->timeStamp;
  encode_3g_record(slot->timeStamp, ff->ull_3g_start_time, slot->axisData, write_3g_buf + write3gbuf_idx);
  write3gbuf_idx += SIDE_3G_RECORD;
  ff->sen3gLasttimeStamp = slot->timeStamp;
  if (write3gbuf_idx > SIDE_3G_FLUSH_ABOVE) return fflushwrite3gbuf(ff);
  return 0;
}

int open_GPS_file(BBFileFormat *ff) {
  int fd = create(ff, "gps");
  if (fd < 0) {
    int e = errno;
    if (e == EROFS) {
      LOG_AT(LOG_NAND, "EOUT0-1\n");
      closeapp_flag = CLOSE_CHECKSD;
    } else {
      CARD_WRITE_ERROR(e);
    }
    return -1;
  }
  ff->fp_gps = fd;
  return 0;
}

int open_GPS(BBFileFormat *ff) { return open_GPS_file(ff); }

void close_GPS(BBFileFormat *ff) {
  sync_and_close(&ff->fp_gps);
  plat_sleep_ms(1);
}

int fflushwritegpsbuf(BBFileFormat *ff) {
  if (ff->fp_gps < 0) return 0;
  unsigned idx = ff->gps_buff_idx % GPS_RING;
  pthread_mutex_lock(&gps_mutex[idx]);
  int rc = 0;
  unsigned size = gps_buf[idx].size;
  if (size > GPS_SLOT_CHARS) size = GPS_SLOT_CHARS;
  if (size > 0) {
    size_t n = 0;
    if (write_all(ff->fp_gps, gps_buf[idx].axisData, size, &n) != 0) {
      CARD_WRITE_ERROR_REMOUNT(errno);
      rc = -1;
    }
  }
  pthread_mutex_unlock(&gps_mutex[idx]);
  return rc;
}

int side_files_take_3g(BBFileFormat *ff, uint64_t upto_ms) {
  int moved = 0;
  for (int i = 0; i < SEN_3G_RING; i++) {
    unsigned idx = ff->sen3g_buff_idx % SEN_3G_RING;
    pthread_mutex_lock(&sen_3g_mutex[idx]);
    Sen3GBuf slot = sen_3g_buf[idx];
    bool take = slot.buffer_status == 1 && slot.timeStamp <= upto_ms;
    pthread_mutex_unlock(&sen_3g_mutex[idx]);
    if (!take) break;
    // A full buffer drops the sample; a failed flush keeps it pending. The slot is freed either way.
    write_3g_record(ff, &slot);
    pthread_mutex_lock(&sen_3g_mutex[idx]);
    sen_3g_buf[idx].buffer_status = 0;
    pthread_mutex_unlock(&sen_3g_mutex[idx]);
    ff->sen3g_buff_idx = (idx + 1) % SEN_3G_RING;
    moved++;
  }
  return moved;
}

int side_files_take_gps(BBFileFormat *ff, uint64_t upto_ms) {
  int moved = 0;
  for (int i = 0; i < GPS_RING; i++) {
    unsigned idx = ff->gps_buff_idx % GPS_RING;
    pthread_mutex_lock(&gps_mutex[idx]);
    bool filled = gps_buf[idx].buffer_status == 1 && gps_buf[idx].timeStamp <= upto_ms;
    uint64_t t = gps_buf[idx].timeStamp;
    pthread_mutex_unlock(&gps_mutex[idx]);
    if (!filled) break;
    if (t > ff->gpsLasttimeStamp) {
      if (fflushwritegpsbuf(ff) == 0) moved++;
      ff->gpsLasttimeStamp = t;
    }
    pthread_mutex_lock(&gps_mutex[idx]);
    gps_buf[idx].buffer_status = 0;
    pthread_mutex_unlock(&gps_mutex[idx]);
    ff->gps_buff_idx = (idx + 1) % GPS_RING;
  }
  return moved;
}
