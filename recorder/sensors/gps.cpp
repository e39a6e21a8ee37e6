// The GPS receiver thread, its NMEA readers and the block ring (see gps.h).
#include "gps.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "bb_config.h"
#include "config.h"
#include "globals.h"
#include "log.h"
#include "pins.h"
#include "platform/plat.h"
#include "rtc.h"
#include "sensor_hooks.h"
#include "vidra_interface.h"

GPSBuf gps_buf[GPS_RING];
pthread_mutex_t gps_mutex[GPS_RING];
std::atomic<unsigned> gpsBufIdx{0};
std::atomic<unsigned> currGPSBufIdx{0};
std::atomic<unsigned> writegpsbuf_idx{0};
std::atomic<int32_t> tstampgps_revision{0};
int binputdata = 0;
int isvalid = 0;
int bPrevValidFlag = 0;
uint64_t t_rtcwrite = 0;
uint64_t t_bufferstatus0 = 0;
int gps_lock_announced = 0;
pthread_t gps_thread;

namespace {

constexpr unsigned kFieldChars = 32;  // longest NMEA field the readers take (with terminator)
constexpr int32_t kRestartBehindMs = -3000;

pthread_once_t g_mutex_once = PTHREAD_ONCE_INIT;
uint64_t g_last_slot_ms = 0;  // time of the last filled slot
uint64_t g_last_usable_ms = 0;  // board time of the last usable block (0: none yet)

void make_slot_mutexes() {
  for (int i = 0; i < GPS_RING; i++)
    if (pthread_mutex_init(&gps_mutex[i], nullptr) != 0)
      printf("[%s:%d] Error, pthread_mutex_init\n", __func__, __LINE__);
}

bool stopping() {
  return closeapp_flag.load(std::memory_order_relaxed) != 0 ||
         power_status_flag.load(std::memory_order_relaxed) != 0;
}

// Offset of the first sentence of `type` ("RMC", "GGA") from any satellite system the camera
// reads (see gps_talker_sentence) at or after `from`, -1 when absent. `line_start`: only where a
// line begins.
long find_sentence(const char *b, unsigned size, const char *type, bool line_start, unsigned from = 0) {
  for (unsigned i = from; i + 6 <= size; i++) {
    if (b[i] != '$' || !gps_talker_sentence(b + i, size - i, type)) continue;
    if (!line_start || i == 0 || b[i - 1] == '\n' || b[i - 1] == '\r') return (long)i;
  }
  return -1;
}

// End (offset of the line end) of the sentence starting at `start`; -1 without a line end.
long line_end(const char *b, unsigned size, long start) {
  for (unsigned i = (unsigned)start; i < size; i++)
    if (b[i] == '\n' || b[i] == '\r') return (long)i;
  return -1;
}

// Field n of the sentence [start, end), counted by commas (empty fields count). The field ends at
// a comma, a '*' or the sentence end. false when the sentence has fewer fields.
bool field_by_commas(const char *b, long start, long end, int n, long *fs, long *fe) {
  long i = start;
  for (int c = 0; c < n; c++) {
    while (i < end && b[i] != ',') i++;
    if (i >= end) return false;
    i++;
  }
  long j = i;
  while (j < end && b[j] != ',' && b[j] != '*') j++;
  *fs = i, *fe = j;
  return true;
}

// Copies [fs, fe) terminated into out; false when it does not fit.
bool copy_field(const char *b, long fs, long fe, char *out, unsigned outlen) {
  if (outlen == 0) return false;
  if ((unsigned long)(fe - fs) >= outlen) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, b + fs, (size_t)(fe - fs));
  out[fe - fs] = '\0';
  return true;
}

// A field of a sentence by commas, into a buffer: false when missing, no line end, or too long.
bool sentence_field(const char *b, unsigned size, const char *type, bool line_start, int n, char *out,
                    unsigned outlen) {
  long s = find_sentence(b, size, type, line_start);
  if (s < 0) return false;
  long e = line_end(b, size, s);
  if (e < 0) return false;
  long fs, fe;
  if (!field_by_commas(b, s, e, n, &fs, &fe)) return false;
  return copy_field(b, fs, fe, out, outlen);
}

bool all_digits(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// GPS UTC date and time of a block's RMC (time hhmmss.sss, 10 characters; date ddmmyy).
bool gps_utc_fields(const char *b, unsigned size, struct tm *tm) {
  char t[kFieldChars], d[kFieldChars];
  if (Get_gps_data(b, size, 0, t, sizeof t) != 0 || Get_gps_data(b, size, 1, d, sizeof d) != 0) return false;
  if (strlen(t) != 10 || strlen(d) != 6 || !all_digits(t, 6) || t[6] != '.' || !all_digits(d, 6)) return false;
  memset(tm, 0, sizeof *tm);
  tm->tm_hour = (t[0] - '0') * 10 + (t[1] - '0');
  tm->tm_min = (t[2] - '0') * 10 + (t[3] - '0');
  tm->tm_sec = (t[4] - '0') * 10 + (t[5] - '0');
  tm->tm_mday = (d[0] - '0') * 10 + (d[1] - '0');
  tm->tm_mon = (d[2] - '0') * 10 + (d[3] - '0') - 1;
  tm->tm_year = (d[4] - '0') * 10 + (d[5] - '0') + 100;
  if (tm->tm_hour > 23 || tm->tm_min > 59 || tm->tm_sec > 60 || tm->tm_mday < 1 || tm->tm_mday > 31 ||
      tm->tm_mon < 0 || tm->tm_mon > 11)
    return false;
  tm->tm_isdst = -1;
  return true;
}

// The clock check of a usable block at now: the RTC is set from the GPS time at most every 540 s,
// and only when it is more than 10 s off.
void rtc_check(const char *b, unsigned size, uint64_t now) {
  struct tm g;
  bool valid = gps_utc_fields(b, size, &g);
  if (t_rtcwrite != 0 && now - t_rtcwrite <= GPS_RTC_CHECK_MS) {
    if (!valid) printf("---------[WRONG GPS] %.*s\n", (int)size, b);
    else printf("DEBUG : t_rtcwrite[%llu], t1[%llu]\n", (unsigned long long)t_rtcwrite, (unsigned long long)now);
    return;
  }
  t_rtcwrite = now;
  if (!valid) {
    printf("---------[WRONG GPS] %.*s\n", (int)size, b);
    return;
  }
  struct tm probe = g;
  if (!gps_time_plausible(timegm(&probe), gps_build_year())) {
    // A receiver that lost its almanac, or one past a week-number rollover, sends a date far
    // from now: the clock keeps its time rather than jump years.
    LOG_AT(LOG_AUTO, "GPS date %04d-%02d-%02d %02d:%02d:%02d outside %d..%d: clock not set\n", g.tm_year + 1900,
           g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, gps_build_year(),
           gps_build_year() + GPS_CLOCK_YEARS_AHEAD - 1);
    return;
  }
  printf("---------[write_rtc] %04d-%02d-%02d %02d:%02d:%02d\n", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
         g.tm_hour, g.tm_min, g.tm_sec);
  struct tm as_local = g;
  time_t t_local = mktime(&as_local);  // the UTC fields taken as local time (write_rtc's contract)
  struct tm as_utc = g;
  time_t t_utc = timegm(&as_utc);
  time_t rtc = read_rtc();
  long diff = (long)(rtc - t_utc);
  if (diff <= GPS_RTC_TOLERANCE_S && diff >= -GPS_RTC_TOLERANCE_S) {
    printf("[%s:%d]write_rtc skip...\n", __func__, __LINE__);
    return;
  }
  write_rtc(t_local, 0);
  LOG_AT(LOG_AUTO, "gps[%lu][%lu], rtc[%lu] : gmtoff [%lu][%lu]\n", (unsigned long)t_utc, (unsigned long)t_local,
         (unsigned long)rtc, (unsigned long)as_local.tm_gmtoff, (unsigned long)(t_utc - t_local));
}

bool in_korea(const char *b, unsigned size) {
  char lat[kFieldChars], ns[kFieldChars], lon[kFieldChars], ew[kFieldChars];
  bool ok = Get_gps_data(b, size, 3, lat, sizeof lat) == 0 && Get_gps_data(b, size, 4, ns, sizeof ns) == 0 &&
            Get_gps_data(b, size, 5, lon, sizeof lon) == 0 && Get_gps_data(b, size, 6, ew, sizeof ew) == 0;
  double la = ok ? atof(lat) : 0, lo = ok ? atof(lon) : 0;
  char n = ok ? ns[0] : '?', e = ok ? ew[0] : '?';
  if (ok && n == 'N' && e == 'E' && la >= 3200 && la <= 3900 && lo >= 12400 && lo <= 13200) return true;
  printf("Out of Coordinates : latitude[%f][%c], longitude[%f][%c]\n", la, n, lo, e);
  log_msg(LOG_AUTO, "Out of Coordinates : latitude[%f][%c], longitude[%f][%c]\n", la, n, lo, e);
  return false;
}

void overlay_off() {
  if (bb_config_live->speed_type != 2 && bPrevValidFlag) {
    SetSpeedEnable(0);
    bPrevValidFlag = 0;
  }
}

void store_block(const char *text, unsigned len, uint64_t T, uint64_t now) {
  unsigned idx = gpsBufIdx.load(std::memory_order_relaxed);
  pthread_mutex_lock(&gps_mutex[idx]);
  GPSBuf &s = gps_buf[idx];
  if (s.buffer_status == 1) {
    if (t_bufferstatus0 == 0) {
      t_bufferstatus0 = now;
    } else if (now - t_bufferstatus0 > GPS_SLOT_UNBLOCK_MS) {
      printf("[%s:%d] GPS slot %u not taken for %llu ms: freed\n", __func__, __LINE__, idx,
             (unsigned long long)(now - t_bufferstatus0));
      s.buffer_status = 0;
      t_bufferstatus0 = 0;
    }
  } else {
    t_bufferstatus0 = 0;
    memcpy(s.axisData, text, len);
    if (len < GPS_SLOT_CHARS) s.axisData[len] = '\0';
    s.size = len;
    s.timeStamp = T;
    s.buffer_status = 1;
    g_last_slot_ms = T;
    unsigned next = (idx + 1) % GPS_RING;
    gpsBufIdx.store(next, std::memory_order_relaxed);
    currGPSBufIdx.store(next, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&gps_mutex[idx]);
}

// ---- the serial line ----
void on_sigio(int) {}

int serial_open() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigio;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGIO, &sa, nullptr) != 0) {
    printf("can't set signal handler\n");
    return -1;
  }
  int fd = plat_open(GPS_SERIAL_DEVICE, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    printf("can't open %s\n", GPS_SERIAL_DEVICE);
    return -1;
  }
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_iflag = IGNPAR | ICRNL;             // parity errors ignored, CR read as NL
  t.c_oflag = 0;                          // no output processing
  t.c_lflag = 0;                          // no canonical mode, echo or signals
  t.c_cflag = CS8 | CLOCAL | CREAD;       // 8N1, receiver on, modem lines ignored, no flow control
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 1;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &t) != 0) printf("[%s:%d] tcsetattr: %s\n", __func__, __LINE__, strerror(errno));
  return fd;
}

// Cuts the text buffer into blocks: one per RMC; a text without a further RMC but longer than
// 600 characters is passed up to its last line end (a text without any line end is dropped).
void cut_blocks(char *text, unsigned *len) {
  for (;;) {
    const long at = find_sentence(text, *len, "RMC", false, 1);
    if (at < 0) break;
    unsigned n = (unsigned)at;
    insert_gps_data(text, n);
    memmove(text, text + n, *len - n);
    *len -= n;
  }
  if (*len > GPS_NO_RMC_LIMIT) {
    const char *q = (const char *)memrchr(text, '\n', *len);
    if (!q) {
      *len = 0;
      return;
    }
    unsigned n = (unsigned)(q - text) + 1;
    insert_gps_data(text, n);
    memmove(text, text + n, *len - n);
    *len -= n;
  }
}

}  // namespace

// ---- NMEA readers ----

bool gps_talker_sentence(const char *s, unsigned len, const char *type) {
  // GP GPS, GL GLONASS, GA Galileo, GB BeiDou, GN a fix from several systems together.
  if (len < 6 || s[0] != '$' || s[1] != 'G' || !strchr("PLABN", s[2]) || s[2] == '\0') return false;
  return memcmp(s + 3, type, 3) == 0;
}

int gps_sentence_checksum(const char *s, unsigned len) {
  if (len == 0 || s[0] != '$') return 0;
  const char *star = (const char *)memchr(s, '*', len);
  if (!star) return 0;  // no checksum sent: nothing to verify
  const unsigned at = (unsigned)(star - s);
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (len != at + 3 || hex(s[at + 1]) < 0 || hex(s[at + 2]) < 0) return -1;
  unsigned char x = 0;
  for (unsigned i = 1; i < at; i++) x ^= (unsigned char)s[i];
  return x == (unsigned char)(hex(s[at + 1]) * 16 + hex(s[at + 2])) ? 1 : -1;
}

unsigned gps_drop_bad_sentences(char *b, unsigned size) {
  unsigned in = 0, out = 0;
  while (in < size) {
    unsigned e = in;
    while (e < size && b[e] != '\n' && b[e] != '\r') e++;
    unsigned next = e;
    while (next < size && (b[next] == '\n' || b[next] == '\r')) next++;
    // A sentence cut off by the end of the block has no checksum yet: it stays (its readers
    // already refuse a sentence without a line end).
    const bool whole = e < size;
    if (whole && gps_sentence_checksum(b + in, e - in) < 0) {
      printf("[%s:%d] GPS sentence dropped, checksum wrong: %.*s\n", __func__, __LINE__, (int)(e - in < 96 ? e - in : 96),
             b + in);
    } else {
      memmove(b + out, b + in, next - in);
      out += next - in;
    }
    in = next;
  }
  return out;
}

int gps_build_year() {
  // __DATE__ is "Mmm dd yyyy".
  static const int year = atoi(&__DATE__[7]);
  return year;
}

bool gps_time_plausible(time_t t_utc, int build_year) {
  struct tm lo = {}, hi = {};
  lo.tm_year = build_year - 1900;
  lo.tm_mday = 1;
  hi.tm_year = build_year + GPS_CLOCK_YEARS_AHEAD - 1900;
  hi.tm_mday = 1;
  return t_utc >= timegm(&lo) && t_utc < timegm(&hi);
}

int Get_gps_data(const char *b, unsigned size, int index, char *out, unsigned outlen) {
  static const int kField[] = {1, 9, 7, 3, 4, 5, 6};
  if (outlen > 0) out[0] = '\0';
  if (index < 0 || index > 6) return -1;
  long s = find_sentence(b, size, "RMC", false);
  if (s < 0) return -1;
  long e = line_end(b, size, s);
  if (e < 0) return -1;
  int want = kField[index], n = 0;
  long i = s;
  while (i < e) {
    long j = i;
    while (j < e && b[j] != ',') j++;
    if (j > i) {  // a non-empty field
      if (n == want) return copy_field(b, i, j, out, outlen) ? 0 : -1;
      n++;
    }
    i = j + 1;
  }
  return -1;
}

int Set_gps_data(char *b, unsigned size, int index, char value) {
  const char *type = index == 2 ? "RMC" : "GGA";
  int field = index == 0 ? 6 : index == 1 ? 8 : index == 2 ? 2 : -1;
  if (field < 0) return -1;
  long s = find_sentence(b, size, type, index != 2);
  if (s < 0) return -1;
  long e = line_end(b, size, s);
  if (e < 0) return -1;
  long fs, fe;
  if (!field_by_commas(b, s, e, field, &fs, &fe) || fe == fs) return -1;
  b[fs] = value;
  return 0;
}

int isvalid_gps_data(const char *b, unsigned size) {
  char q[kFieldChars], h[kFieldChars], st[kFieldChars];
  if (!sentence_field(b, size, "GGA", true, 6, q, sizeof q)) return 0;
  if (!sentence_field(b, size, "GGA", true, 8, h, sizeof h)) return 0;
  if (!sentence_field(b, size, "RMC", false, 2, st, sizeof st)) return 0;
  if (strcmp(q, "1") != 0 && strcmp(q, "2") != 0) return 0;
  if (atof(h) > 2.0) return 0;
  return strcmp(st, "A") == 0 ? 1 : 0;
}

unsigned inserttime(char *data, unsigned cap, const char *in, unsigned inlen, const char *label) {
  if (cap == 0) return 0;
  data[0] = '\0';
  if (inlen == 0 || !memchr(in, '\n', inlen)) return 0;
  size_t ll = strlen(label);
  unsigned out = 0, good = 0;  // good: length after the last whole sentence and its line end
  bool cut = false;
  auto put = [&](const char *p, size_t n) {
    if (cut || out + n > cap - 1) {
      cut = true;
      return;
    }
    memcpy(data + out, p, n);
    out += (unsigned)n;
  };
  unsigned i = 0;
  if (in[0] == '\n') {
    while (i < inlen && in[i] == '\n' && i < 2) i++;
    put(in, i);
    put(label, ll);
    good = cut ? 0 : out;
  }
  while (i < inlen && !cut) {
    unsigned j = i;
    while (j < inlen && in[j] != '\n') j++;
    put(in + i, j - i);  // the sentence
    unsigned k = j;
    while (k < inlen && in[k] == '\n') k++;
    if (k == inlen) {
      put(in + j, k - j);  // the block's own line end(s) at its end
      if (!cut) good = out;
    } else {
      put("\n\n", 2);
      if (!cut) good = out;
      put(label, ll);
    }
    i = k;
  }
  if (cut) {
    out = good;
    log_msg(LOG_AUTO, "[%s:%d] GPS block of %u characters cut to %u to fit its slot\n", __func__, __LINE__, inlen,
            out);
  }
  data[out] = '\0';
  return out;
}

uint64_t gps_block_time(uint64_t now, uint64_t last, bool first) {
  if (!first) {
    int32_t rev = tstampgps_revision.load(std::memory_order_relaxed);
    int64_t d = (int64_t)now + rev - (int64_t)last;
    int64_t back = (int64_t)last - (int64_t)now + 1000;
    if (d > 4000) {
      rev = kRestartBehindMs;
    } else if (d > 1000) {
      if (rev > kRestartBehindMs) rev = (int32_t)back;
    } else if (d < 1000) {
      rev = (int32_t)(back > 0 ? 0 : back);
    }
    tstampgps_revision.store(rev, std::memory_order_relaxed);
  }
  return (uint64_t)((int64_t)now + tstampgps_revision.load(std::memory_order_relaxed));
}

int gps_speed_value(double knots, int speed_type) {
  if (speed_type == 0) return (int)(knots * 1.852);
  if (speed_type == 1) return (int)(knots * 1.15);
  return -1;
}

void gps_label(uint64_t t_ms, uint64_t now_ms, char *out, unsigned outlen) {
  time_t s = (time_t)(t_ms / 1000);
  struct tm tm;
  localtime_r(&s, &tm);
  unsigned long long local = ((unsigned long long)s + (long long)tm.tm_gmtoff) * 1000ULL + now_ms % 1000;
  snprintf(out, outlen, "[%llu]", local);
}

void gps_reset() {
  pthread_once(&g_mutex_once, make_slot_mutexes);
  for (int i = 0; i < GPS_RING; i++) {
    pthread_mutex_lock(&gps_mutex[i]);
    gps_buf[i].timeStamp = 0;
    gps_buf[i].buffer_status = 0;
    gps_buf[i].size = 0;
    gps_buf[i].axisData[0] = '\0';
    pthread_mutex_unlock(&gps_mutex[i]);
  }
  gpsBufIdx.store(0, std::memory_order_relaxed);
  currGPSBufIdx.store(0, std::memory_order_relaxed);
  writegpsbuf_idx.store(0, std::memory_order_relaxed);
  tstampgps_revision.store(0, std::memory_order_relaxed);
  binputdata = 0;
  isvalid = 0;
  bPrevValidFlag = 0;
  t_rtcwrite = 0;
  t_bufferstatus0 = 0;
  g_last_slot_ms = 0;
  g_last_usable_ms = 0;
  gps_lock_announced = 0;
}

int gps_take(unsigned idx, GPSBuf *out) {
  pthread_once(&g_mutex_once, make_slot_mutexes);
  idx %= GPS_RING;
  int taken = 0;
  pthread_mutex_lock(&gps_mutex[idx]);
  if (gps_buf[idx].buffer_status == 1) {
    *out = gps_buf[idx];
    gps_buf[idx].buffer_status = 0;
    taken = 1;
  }
  pthread_mutex_unlock(&gps_mutex[idx]);
  return taken;
}

void insert_gps_data(const char *block, unsigned size) {
  pthread_once(&g_mutex_once, make_slot_mutexes);
  if (size > GPS_TEXT_CHARS) size = GPS_TEXT_CHARS;
  uint64_t now = plat_now_ms();
  uint64_t T = gps_block_time(now, g_last_slot_ms, binputdata == 0);
  binputdata = 1;
  char label[32];
  gps_label(T, now, label, sizeof label);

  // A copy without the sentences whose checksum fails, which the Korean box check may rewrite.
  std::vector<char> b(block, block + size);
  size = gps_drop_bad_sentences(b.data(), size);
  if (isvalid_gps_data(b.data(), size)) {
    // The lock prompt sounds when a fix is gained (the 4th usable block in a row, give or take
    // an unusable one), and again only after no usable block came for GPS_LOCK_REARM_MS.
    if (gps_lock_announced && g_last_usable_ms != 0 && now - g_last_usable_ms >= GPS_LOCK_REARM_MS)
      gps_lock_announced = 0;
    g_last_usable_ms = now;
    if (isvalid < 4) isvalid++;
    if (isvalid >= 4 && !gps_lock_announced) {
      sensors_hooks()->play_prompt(SENSOR_PROMPT_GPS_LOCK);
      gps_lock_announced = 1;
    }
    if (strcmp(sys_firmware_lang, "Kor") == 0 && !in_korea(b.data(), size)) {
      Set_gps_data(b.data(), size, 0, '0');
      Set_gps_data(b.data(), size, 1, '5');
      Set_gps_data(b.data(), size, 2, 'V');
      overlay_off();
    } else {
      rtc_check(b.data(), size, now);
      if (!bPrevValidFlag) {
        SetSpeedEnable(1);
        bPrevValidFlag = 1;
      }
      char kn[kFieldChars];
      int v = Get_gps_data(b.data(), size, 2, kn, sizeof kn) == 0
                  ? gps_speed_value(atof(kn), bb_config_live->speed_type) : -1;
      if (v >= 0) SetSpeedValue(v);
    }
  } else {
    if (isvalid > 0) isvalid--;
    overlay_off();
  }

  char text[GPS_SLOT_CHARS];
  size_t ll = strlen(label);
  memcpy(text, label, ll);
  unsigned n = inserttime(text + ll, GPS_SLOT_CHARS - (unsigned)ll, b.data(), size, label);
  if (n == 0) {
    printf("[invalid gps data] %u not found(%lld) %.*s\n", gpsBufIdx.load(std::memory_order_relaxed), (long long)T,
           (int)size, b.data());
    return;
  }
  store_block(text, (unsigned)ll + n, T, now);
}

void *GPS_main(void *) {
  gps_reset();
  set_gio_status(GPS_POWER_PIN, 0);
  static char text[GPS_TEXT_CHARS];
  unsigned len = 0;
  while (!stopping()) {
    log_msg(LOG_AUTO, "GPS Start\n");
    int fd = stopping() ? -1 : serial_open();
    plat_sleep_ms(1000);
    set_gio_status(GPS_POWER_PIN, 1);
    plat_sleep_ms(1000);
    int timeouts = 0;
    bool port_ok = fd >= 0;
    while (port_ok) {
      if (stopping()) {
        plat_close(fd);
        log_msg(LOG_AUTO, "Serial end.\n");
        return nullptr;
      }
      struct pollfd p = {fd, POLLIN | POLLERR | POLLHUP, 0};
      int r = plat_poll(&p, 1, GPS_WAIT_MS);
      if (r == 0) {
        SetSpeedValue(GPS_NO_SPEED);
        if (sensors_hooks()->board_revision() == 1 && ++timeouts >= 10) {
          set_gio_status(GPS_POWER_PIN, 1);
          timeouts = 0;
        }
        continue;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        port_ok = false;
        break;
      }
      if (p.revents & POLLIN) {
        timeouts = 0;
        if (len >= GPS_TEXT_CHARS) len = 0;  // nothing could be cut from a full buffer
        unsigned room = GPS_TEXT_CHARS - len;
        ssize_t got = read(fd, text + len, room < GPS_READ_CHUNK ? room : GPS_READ_CHUNK);
        if (got > 0) {
          len += (unsigned)got;
          cut_blocks(text, &len);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        port_ok = false;
      } else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        port_ok = false;
      }
    }
    if (fd >= 0) plat_close(fd);
    len = 0;
  }
  log_msg(LOG_AUTO, "Serial end.\n");
  return nullptr;
}

int GPS_Start(MainBB *main) {
  gps_reset();
  if (pthread_create(&gps_thread, nullptr, GPS_main, main) != 0) {
    perror("pthread_create : GPS_main");
    return -1;
  }
  return 0;
}
