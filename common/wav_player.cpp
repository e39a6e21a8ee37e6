// The WAV player (see wav_player.h): a small ALSA playback routine. One call opens the "default"
// PCM (Play_init), plays one file (playback) and closes the device again (Play_stop).
#include "wav_player.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat.h"

// Plays WAVE files through ALSA, one at a time, and copies files. play_wav holds g_device_mutex
// while it opens the device, plays and closes. In between, playback lets wav_parse find the
// samples, has set_params configure the device for them, then moves one period at a time from
// read_at to pcm_write, which turns to xrun or suspend when the stream stops. The Player carries
// handle, buffer and sizes through these steps, so Play_init has to come before set_params, and
// set_params before the first write. fileCopy shares none of this state.
pthread_mutex_t play_wav_flag_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// One sound device at a time, whoever plays (callers may also hold play_wav_flag_mutex).
pthread_mutex_t g_device_mutex = PTHREAD_MUTEX_INITIALIZER;

// Only a starting size: set_params enlarges the buffer when one period needs more.
constexpr size_t kInitialBuffer = 1024;       // bytes of the first audio buffer
constexpr unsigned kMaxBufferTime = 500000;   // us
constexpr unsigned kStartDelay = 100;         // us of sound buffered before the device starts

// Each byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24
// would not fit an int. The bytes 10 27 00 00 (hex) give 10000 on a host of either byte order.
uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Reads exactly len bytes at off; false on a read error or a short file.
bool read_at(int fd, void *buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<uint8_t *>(buf) + done, len - done, (off_t)(off + done));
    // Interrupted by a signal before anything was read: try the same range again.
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before len bytes were there, which counts as failure just like an
    // error.
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

snd_pcm_format_t alsa_format(WAV_FORMAT f) {
  switch (f) {
    case WAV_FMT_U8: return SND_PCM_FORMAT_U8;
    case WAV_FMT_S16_LE: return SND_PCM_FORMAT_S16_LE;
    case WAV_FMT_S24_3LE: return SND_PCM_FORMAT_S24_3LE;
    case WAV_FMT_S24_LE: return SND_PCM_FORMAT_S24_LE;
    case WAV_FMT_S32_LE: return SND_PCM_FORMAT_S32_LE;
  }
  // Reached only by a value outside the enumeration.
  return SND_PCM_FORMAT_U8;
}

// The state of one playing: the device, the audio buffer and the parameters in use.
struct Player {
  // Null means no open device; Play_stop relies on it.
  snd_pcm_t *handle = nullptr;
  snd_pcm_hw_params_t *hwparams = nullptr;
  uint8_t *audiobuf = nullptr;
  // Allocated size. It may exceed one period, since the buffer is only ever grown.
  size_t audiobuf_bytes = 0;
  snd_pcm_format_t format = SND_PCM_FORMAT_U8;
  unsigned channels = 1;
  unsigned rate = 8000;
  // Stays 0 until set_params reads back what the device granted.
  snd_pcm_uframes_t chunk_size = 0;   // frames per period
  snd_pcm_uframes_t buffer_size = 0;  // frames
  // Converts between the frames ALSA counts in and the bytes of the file and buffer.
  size_t bytes_per_frame = 1;
};

// Opens the sound device. 0, or 1 after a message.
int Play_init(Player *p) {
  // playback compares the file's format with this one to decide on its "format is changed"
  // warning.
  p->format = SND_PCM_FORMAT_U8;
  p->channels = 1;
  p->rate = 8000;
  // Mode 0 opens the device in blocking mode.
  int err = snd_pcm_open(&p->handle, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    fprintf(stderr, "audio open error: %s\n", snd_strerror(err));
    p->handle = nullptr;
    return 1;
  }
  snd_pcm_info_t *info;
  // Allocated on the stack, so it needs no free on any return path.
  snd_pcm_info_alloca(&info);
  if ((err = snd_pcm_info(p->handle, info)) < 0) {
    fprintf(stderr, "info error: %s\n", snd_strerror(err));
    snd_pcm_close(p->handle);
    p->handle = nullptr;
    return 1;
  }
  p->audiobuf = static_cast<uint8_t *>(malloc(kInitialBuffer));
  if (p->audiobuf == nullptr) {
    fprintf(stderr, "not enough memory: %s\n", strerror(errno));
    // Each failure path undoes what was opened, so play_wav can call Play_init again on the same
    // Player.
    snd_pcm_close(p->handle);
    p->handle = nullptr;
    return 1;
  }
  p->audiobuf_bytes = kInitialBuffer;
  return 0;
}

// Closes the sound device. 0, or -1 when closing fails.
int Play_stop(Player *p) {
  int rc = 0;
  if (p->hwparams) snd_pcm_hw_params_free(p->hwparams);
  p->hwparams = nullptr;
  if (p->handle && snd_pcm_close(p->handle) < 0) {
    fprintf(stderr, "Failed to close audio device\n");
    rc = -1;
  }
  p->handle = nullptr;
  free(p->audiobuf);
  p->audiobuf = nullptr;
  p->audiobuf_bytes = 0;
  return rc;
}

// Either argument may be null and is then left out.
void dump_to_stderr(snd_pcm_status_t *status, snd_pcm_hw_params_t *params) {
  snd_output_t *out = nullptr;
  // The last argument 0 keeps stderr open when the output object is closed below.
  if (snd_output_stdio_attach(&out, stderr, 0) < 0) return;
  if (status) snd_pcm_status_dump(status, out);
  if (params) snd_pcm_hw_params_dump(params, out);
  snd_output_close(out);
}

// Hardware and software parameters for the file. 0, or -1 after a message.
int set_params(Player *p) {
  snd_pcm_t *h = p->handle;
  // Owned by the Player from here on, so the early returns below leave the release to Play_stop.
  int err = snd_pcm_hw_params_malloc(&p->hwparams);
  if (err < 0) {
    fprintf(stderr, "not enough memory: %s\n", snd_strerror(err));
    return -1;
  }
  snd_pcm_hw_params_t *params = p->hwparams;
  // Starts from every configuration the device offers; each call below narrows that set, and
  // snd_pcm_hw_params finally installs what is left.
  if (snd_pcm_hw_params_any(h, params) < 0) {
    fprintf(stderr, "Broken configuration for this PCM: no configurations available\n");
    return -1;
  }
  // pcm_write uses snd_pcm_writei, which needs interleaved access.
  if (snd_pcm_hw_params_set_access(h, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    fprintf(stderr, "Access type not available\n");
    return -1;
  }
  if (snd_pcm_hw_params_set_format(h, params, p->format) < 0) {
    fprintf(stderr, "Sample format non available\n");
    return -1;
  }
  if (snd_pcm_hw_params_set_channels(h, params, p->channels) < 0) {
    fprintf(stderr, "Channels count non available\n");
    return -1;
  }
  unsigned rate = p->rate;
  // The device may not support the exact rate; the one chosen is written back to rate.
  snd_pcm_hw_params_set_rate_near(h, params, &rate, nullptr);
  // Warns when the rate is off by more than about 5%. Asked for 8000 and given 11025, 11025 * 0.95
  // = 10473 is above 8000, so it warns; given 8100, 7695 is below 8000 and it stays quiet.
  if ((double)rate * 1.05 < p->rate || (double)rate * 0.95 > p->rate)
    fprintf(stderr, "Warning: rate is not accurate (requested = %iHz, got = %iHz)\n", (int)p->rate, (int)rate);
  p->rate = rate;
  unsigned buffer_time = 0;
  // A failed query, a zero or a longer time all end up at the half-second limit.
  if (snd_pcm_hw_params_get_buffer_time_max(params, &buffer_time, nullptr) < 0 || buffer_time == 0 ||
      buffer_time > kMaxBufferTime)
    buffer_time = kMaxBufferTime;
  // Four periods to a buffer: 500000 us gives 125000 us each, which is 2000 frames at 16000 Hz.
  unsigned period_time = buffer_time / 4;
  snd_pcm_hw_params_set_period_time_near(h, params, &period_time, nullptr);
  snd_pcm_hw_params_set_buffer_time_near(h, params, &buffer_time, nullptr);
  if ((err = snd_pcm_hw_params(h, params)) < 0) {
    fprintf(stderr, "Unable to install hw params: %s\n", snd_strerror(err));
    dump_to_stderr(nullptr, params);
    return -1;
  }
  // The "near" calls may have settled on other sizes than requested, so the real ones are read
  // back.
  snd_pcm_hw_params_get_period_size(params, &p->chunk_size, nullptr);
  snd_pcm_hw_params_get_buffer_size(params, &p->buffer_size);
  // With a single period there would be no free part of the buffer to refill while the rest is
  // sounding.
  if (p->chunk_size == p->buffer_size) {
    fprintf(stderr, "Can't use period equal to buffer size (%lu == %lu)\n", (unsigned long)p->chunk_size,
            (unsigned long)p->buffer_size);
    return -1;
  }
  snd_pcm_sw_params_t *swparams;
  snd_pcm_sw_params_alloca(&swparams);
  snd_pcm_sw_params_current(h, swparams);
  // A waiting writer is woken once a whole period is free.
  snd_pcm_sw_params_set_avail_min(h, swparams, p->chunk_size);
  // 16000 Hz * 100 us is 1.6 frames, cut to 1; 8000 Hz gives 0.8, cut to 0 and raised to 1 below.
  // Playing therefore starts with practically the first write.
  snd_pcm_uframes_t start = (snd_pcm_uframes_t)((double)p->rate * kStartDelay / 1000000);
  if (start < 1) start = 1;
  if (start > p->buffer_size) start = p->buffer_size;
  snd_pcm_sw_params_set_start_threshold(h, swparams, start);
  // The stream stops with an underrun once the whole buffer has run empty; pcm_write then sees
  // -EPIPE.
  snd_pcm_sw_params_set_stop_threshold(h, swparams, p->buffer_size);
  if ((err = snd_pcm_sw_params(h, swparams)) < 0) {
    fprintf(stderr, "unable to install sw params: %s\n", snd_strerror(err));
    return -1;
  }
  size_t chunk_bytes = p->chunk_size * p->bytes_per_frame;
  if (chunk_bytes > p->audiobuf_bytes) {
    // Kept in a separate pointer because a failed realloc leaves the old block allocated, and
    // Play_stop still has to free it.
    uint8_t *nb = static_cast<uint8_t *>(realloc(p->audiobuf, chunk_bytes));
    if (nb == nullptr) {
      fprintf(stderr, "not enough memory\n");
      return -1;
    }
    p->audiobuf = nb;
    p->audiobuf_bytes = chunk_bytes;
  }
  return 0;
}

// An underrun: report how long it lasted and start again. 0, or -1 when it cannot go on.
int xrun(Player *p) {
  snd_pcm_status_t *status;
  snd_pcm_status_alloca(&status);
  int err = snd_pcm_status(p->handle, status);
  if (err < 0) {
    fprintf(stderr, "status error: %s\n", snd_strerror(err));
    return -1;
  }
  // In any other state there is no underrun to report, and the stream is only prepared again.
  if (snd_pcm_status_get_state(status) == SND_PCM_STATE_XRUN) {
    snd_timestamp_t now, trigger;
    snd_pcm_status_get_tstamp(status, &now);
    snd_pcm_status_get_trigger_tstamp(status, &trigger);
    // The microsecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 =
    // 200 ms.
    double ms = (double)(now.tv_sec - trigger.tv_sec) * 1000.0 + (double)(now.tv_usec - trigger.tv_usec) / 1000.0;
    fprintf(stderr, "%s!!! (at least %.3f ms long)\n", "underrun", ms);
    dump_to_stderr(status, nullptr);
  }
  // After this the stream accepts data again, and the next write starts it through the start
  // threshold.
  if ((err = snd_pcm_prepare(p->handle)) < 0) {
    fprintf(stderr, "xrun: prepare error: %s\n", snd_strerror(err));
    return -1;
  }
  return 0;
}

// The device was suspended: resume it, or start it again. 0, or -1.
int suspend(Player *p) {
  fprintf(stderr, "Suspended. Trying resume. ");
  // -EAGAIN means the resume is still under way, so it is asked again every second.
  int res;
  while ((res = snd_pcm_resume(p->handle)) == -EAGAIN) plat_sleep(1);
  if (res < 0) {
    // When the stream cannot resume where it stopped, preparing it lets playing go on with the
    // next write.
    fprintf(stderr, "Failed. Restarting stream. ");
    if ((res = snd_pcm_prepare(p->handle)) < 0) {
      fprintf(stderr, "suspend: prepare error: %s\n", snd_strerror(res));
      return -1;
    }
  }
  fprintf(stderr, "Done.\n");
  return 0;
}

// Writes `count` frames. 0, or -1 after a message.
int pcm_write(Player *p, const uint8_t *data, snd_pcm_uframes_t count) {
  while (count > 0) {
    snd_pcm_sframes_t r = snd_pcm_writei(p->handle, data, count);
    // Nothing or only a part was accepted: wait up to 100 ms for room. A part that was accepted is
    // still counted below.
    if (r == -EAGAIN || (r >= 0 && (snd_pcm_uframes_t)r < count)) {
      snd_pcm_wait(p->handle, 100);
    } else if (r == -EPIPE) {
      // After a recovery data and count are unchanged, so the same frames are offered again.
      if (xrun(p) != 0) return -1;
    } else if (r == -ESTRPIPE) {
      if (suspend(p) != 0) return -1;
    } else if (r < 0) {
      fprintf(stderr, "write error: %s\n", snd_strerror((int)r));
      return -1;
    }
    if (r > 0) {
      count -= (snd_pcm_uframes_t)r;
      // ALSA counts frames while data points to bytes: 500 frames of 2 bytes move it by 1000.
      data += (size_t)r * p->bytes_per_frame;
    }
  }
  return 0;
}

// Plays one file on the open device. 0, or -1 after a message.
int playback(Player *p, const char *name) {
  int fd = plat_open(name, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", name, strerror(errno));
    return -1;
  }
  // Stays -1 on the branches that fail before set_params is reached.
  int rc = -1;
  struct stat st;
  WAV_INFO info;
  char err[160];
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "%s: read error: %s\n", name, strerror(errno));
  } else if (wav_parse(fd, (uint64_t)st.st_size, &info, err, sizeof err) != 0) {
    fprintf(stderr, "%s: %s\n", name, err);
  } else {
    snd_pcm_format_t fmt = alsa_format(info.eFormat);
    if (fmt != p->format) {
      const char *warn = nullptr;
      if (fmt == SND_PCM_FORMAT_S16_LE) warn = "S16_LE";
      else if (fmt == SND_PCM_FORMAT_S24_3LE) warn = "S24_3LE";
      else if (fmt == SND_PCM_FORMAT_S24_LE) warn = "S24_LE";
      if (warn) fprintf(stderr, "Warning: format is changed to %s\n", warn);
    }
    // set_params reads these four fields, so they have to be filled before the call.
    p->format = fmt;
    p->channels = info.uChannels;
    p->rate = info.uRate;
    p->bytes_per_frame = info.uBytesPerFrame;
    rc = set_params(p);
    uint64_t off = info.ullDataOffset;
    uint32_t left = info.unDataLength;
    // Valid only after set_params has fetched chunk_size. If that failed, rc keeps the loop from
    // running.
    size_t chunk_bytes = p->chunk_size * p->bytes_per_frame;
    while (rc == 0 && left >= p->bytes_per_frame) {
      // With 4-byte frames, 4000-byte periods and 4098 bytes left, the first round takes 4000. The
      // second has 98, trimmed to 96, and the last 2 bytes end the loop.
      size_t n = left < chunk_bytes ? left : chunk_bytes;
      n -= n % p->bytes_per_frame;  // a trailing partial frame is not played
      if (!read_at(fd, p->audiobuf, n, off)) {
        fprintf(stderr, "%s: read error\n", name);
        rc = -1;
        break;
      }
      // The length is given in samples, neither bytes nor frames, hence the factor channels. ALSA
      // supplies the silent value because it differs by format: unsigned 8-bit silence is 0x80,
      // not 0.
      if (n < chunk_bytes)  // the last chunk is padded with silence to a whole period
        snd_pcm_format_set_silence(p->format, p->audiobuf + n,
                                   (unsigned)((chunk_bytes - n) / p->bytes_per_frame * p->channels));
      rc = pcm_write(p, p->audiobuf, p->chunk_size);
      off += n;
      left -= (uint32_t)n;
    }
    if (rc == 0) {
      // Drain waits for the buffered sound only in blocking mode. Without that wait, closing the
      // device would cut off the end of the file.
      snd_pcm_nonblock(p->handle, 0);
      snd_pcm_drain(p->handle);
    }
  }
  plat_close(fd);
  return rc;
}

}  // namespace

const char *wav_format_name(WAV_FORMAT fmt) { return snd_pcm_format_name(alsa_format(fmt)); }

// Walks the chunks from offset 12 until a "data" chunk turns up behind a "fmt " one. *info is
// filled along the way, so after a failure it may hold the format without a data range.
int wav_parse(int fd, uint64_t file_size, WAV_INFO *info, char *err, size_t err_len) {
  uint8_t head[12];
  // The 12 bytes are "RIFF", a length and "WAVE". That length is not looked at; file_size is the
  // limit throughout.
  if (file_size < sizeof head || !read_at(fd, head, sizeof head, 0)) {
    snprintf(err, err_len, "read error");
    return -1;
  }
  if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
    snprintf(err, err_len, "not a RIFF/WAVE file");
    return -1;
  }
  bool have_fmt = false;
  uint64_t pos = 12;
  for (;;) {
    uint8_t ch[8];
    // Running out of file is the only way the walk ends without a data chunk; have_fmt picks the
    // message that fits.
    if (pos + 8 > file_size || !read_at(fd, ch, 8, pos)) {
      snprintf(err, err_len, have_fmt ? "no 'data' chunk" : "no 'fmt ' chunk");
      return -1;
    }
    uint32_t len = le32(ch + 4);
    uint64_t body = pos + 8;
    // Written as a subtraction, which cannot go below zero because the check above ensured body <=
    // file_size.
    if ((uint64_t)len > file_size - body) {
      char id[5];
      // The id comes straight from the file, so unprintable bytes are shown as '?' in the message.
      for (int i = 0; i < 4; i++) id[i] = (ch[i] >= 0x20 && ch[i] < 0x7f) ? (char)ch[i] : '?';
      id[4] = '\0';
      snprintf(err, err_len, "chunk '%s' claims %u bytes but only %llu are left in the file", id, len,
               (unsigned long long)(file_size - body));
      return -1;
    }
    if (memcmp(ch, "fmt ", 4) == 0) {
      // The 16 bytes read below are the least that is needed; a longer chunk is accepted and its
      // extra bytes are skipped.
      if (len < 16) {
        snprintf(err, err_len, "unknown length of 'fmt ' chunk");
        return -1;
      }
      uint8_t f[16];
      if (!read_at(fd, f, sizeof f, body)) {
        snprintf(err, err_len, "read error");
        return -1;
      }
      uint16_t tag = le16(f), channels = le16(f + 2), align = le16(f + 12), bits = le16(f + 14);
      uint32_t rate = le32(f + 4);
      if (tag != 1) {
        snprintf(err, err_len, "can't play not PCM-coded WAVE-files");
        return -1;
      }
      // Has to come before the 24-bit case, which divides by channels.
      if (channels == 0) {
        snprintf(err, err_len, "can't play WAVE-files");
        return -1;
      }
      unsigned sample_bytes = 0;
      switch (bits) {
        case 8: info->eFormat = WAV_FMT_U8; sample_bytes = 1; break;
        case 16: info->eFormat = WAV_FMT_S16_LE; sample_bytes = 2; break;
        case 24:
          // 24-bit samples come in two layouts that only the frame size tells apart: 6 bytes for 2
          // channels gives 3 per sample (packed), 8 bytes gives 4 (padded word).
          sample_bytes = align / channels;
          if (sample_bytes == 3) info->eFormat = WAV_FMT_S24_3LE;
          else if (sample_bytes == 4) info->eFormat = WAV_FMT_S24_LE;
          else sample_bytes = 0;
          break;
        case 32: info->eFormat = WAV_FMT_S32_LE; sample_bytes = 4; break;
        default: break;
      }
      if (sample_bytes == 0) {
        snprintf(err, err_len, " can't play WAVE-files with sample %u bits wide", (unsigned)bits);
        return -1;
      }
      if (rate == 0) {
        snprintf(err, err_len, "can't play WAVE-files with a rate of 0 Hz");
        return -1;
      }
      info->uChannels = channels;
      info->uRate = rate;
      // Worked out from the sample size; the header's own frame size counts only for telling the
      // 24-bit layouts apart.
      info->uBytesPerFrame = sample_bytes * channels;
      have_fmt = true;
    } else if (have_fmt && memcmp(ch, "data", 4) == 0) {
      // A "data" chunk that comes before "fmt " does not get here and is skipped like an unknown
      // chunk.
      info->ullDataOffset = body;
      info->unDataLength = len;
      return 0;
    }
    // Chunks start at even offsets, so an odd length is followed by one pad byte: length 5
    // advances by 8 + 5 + 1 = 14.
    pos = body + len + (len & 1);
  }
}

// Only opening the device is retried; once it is open, the result of that one playing is final.
// With bcapturing 0 nothing is tried and the result is -1.
int play_wav(const char *file_name, unsigned bcapturing) {
  pthread_mutex_lock(&g_device_mutex);
  Player p;
  int rc = -1;
  for (unsigned attempt = 0; attempt < bcapturing; attempt++) {
    if (Play_init(&p) != 0) {
      // No wait after the last attempt, since nothing follows it.
      if (attempt + 1 < bcapturing) plat_sleep(1);
      continue;
    }
    rc = playback(&p, file_name);
    if (Play_stop(&p) != 0) rc = -1;
    break;
  }
  // Does nothing when the loop has already closed the device or never got it open.
  Play_stop(&p);
  pthread_mutex_unlock(&g_device_mutex);
  return rc;
}

int fileCopy(const char *src, const char *dst) {
  // Has to come first: opening the destination with O_TRUNC would empty a source of the same name.
  if (strcmp(src, dst) == 0) return 4;
  int in = plat_open(src, O_RDONLY);
  if (in < 0) return 1;
  int out = plat_open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    plat_close(in);
    return 2;
  }
  constexpr size_t kCopyBuffer = 16384;
  char *buf = static_cast<char *>(malloc(kCopyBuffer));
  int rc = buf ? 0 : 10;
  while (rc == 0) {
    ssize_t n = read(in, buf, kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      rc = 3;  // a copy cut short by a read error is no copy
      break;
    }
    // A write may take only part of the bytes, so the remainder is offered again until all n are
    // out.
    for (ssize_t done = 0; done < n && rc == 0;) {
      ssize_t w = plat_write(out, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as failure too, otherwise this loop might never end.
      if (w <= 0) rc = 3;
      else done += w;
    }
  }
  free(buf);
  plat_close(in);
  // Closing can be the first place where a write error shows, so it can still turn a success into
  // 3.
  if (plat_close(out) != 0 && rc == 0) rc = 3;
  // The destination already exists by now, so both failures remove it.
  if (rc == 3 || rc == 10) plat_unlink(dst);
  return rc;
}
