// The controller test fixture (see rec_fixture.h).
#include "rec_fixture.h"

#include <dirent.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "card_access.h"
#include "card_space.h"
#include "main_bb.h"

// Drives the recording controller on a test board, step by step on the test's own thread.
// feed_until puts frames and GPS blocks into their rings in time order, drain runs controller
// passes until the reader has caught up, and run_until alternates the two. impact and motion raise
// their flag before feeding, so the new frames are read with it set. The rings, flags and ff
// outlive a test, so SetUp resets them and TearDown closes what is still open.
void RecTest::SetUp() {
  board::set_speed(1000);  // the controller's sleeps pass at once
  closeapp_flag = 0;
  power_status_flag = 0;
  b.write_file("/mnt/mmc/Roadlens/Record/.keep", "");
  b.write_file("/mnt/mmc/Roadlens/System/.keep", "");
  // The board clock starts at the origin of the frame stamps: kT0 / 1000 = 1354579200 s.
  struct timeval tv = {static_cast<time_t>(kT0 / 1000), 0};
  plat_settimeofday(&tv);
  card_space_cfg = CARD_SPACE_CFG{1, 0, 20, 20, 60, 1, 1, 1000, nullptr};
  modannounce_t = logcheck_t = 0;
  card_space_init();
  BBFileFormat fresh{};
  ff = fresh;
  // -1 means no open file; the zeros of a fresh struct would pass the >= 0 tests in TearDown and
  // close descriptor 0.
  ff.curr_fp = ff.fp_3g = ff.fp_gps = -1;
  ff.normal_recording = 1;
  ff.normal_recording_filesize = 1;
  ff.g3_event_recording_filesize = 1;
  ff.vid_width = 1920;
  ff.vid_height = 1080;
  mvn_env = MVN_ENV{nullptr, nullptr, 1, first_file_from_oldest};
  sen_3g_reset();
  gps_reset();
  mod_status_clear();
  mod_mode_flag = 0;
  pthread_mutex_lock(&spspps_mutex);
  const unsigned char sps[] = {0x67, 0x42, 0x00, 0x28, 0xe9};
  const unsigned char pps[] = {0x68, 0xce, 0x3c, 0x80};
  memcpy(spspps_info.sps_data, sps, sizeof sps);
  spspps_info.sps_len = sizeof sps;
  memcpy(spspps_info.pps_data, pps, sizeof pps);
  spspps_info.pps_len = sizeof pps;
  pthread_mutex_unlock(&spspps_mutex);
  ASSERT_EQ(BB_BUFFER_Create(&g_pBufferInst, 400000, 15), 0);
  ASSERT_EQ(mvn_begin(&ff), 0);
  // The reader starts at the newest frame (the first key frame of the test, unless more frames
  // were held before the thread started).
  feed_until(held_at_start_ms);
  drain();
}

void RecTest::TearDown() {
  // A recording with a track still set is stopped first, while its files and the frame ring still
  // exist.
  if (ff.pVideoTrak || ff.pAudioTrak) mvn_stop(&ff);
  if (ff.curr_fp >= 0) plat_close(ff.curr_fp);
  if (ff.fp_3g >= 0) plat_close(ff.fp_3g);
  if (ff.fp_gps >= 0) plat_close(ff.fp_gps);
  ff.curr_fp = ff.fp_3g = ff.fp_gps = -1;
  Gps_enable = 0;
  BB_BUFFER_Delete(g_pBufferInst);
  g_pBufferInst = nullptr;
  closeapp_flag = 0;
  power_status_flag = 0;
  mod_mode_flag = 0;
  reclist_shm_remove();
  board::set_speed(1);
}

void RecTest::feed_until(uint64_t until_ms) {
  static char key[200], p[100], aac[60];
  key[0] = 0x65;  // IDR slice (frames are stored from their first slice on)
  p[0] = 0x41;
  // The earlier stream goes first, so nothing due at until_ms or later is put. From the start,
  // feed_until(100) puts video at 0, 33, 66 and 99 and audio at 64, leaving next_video at 132 and
  // next_audio at 192.
  while (next_video < until_ms || next_audio < until_ms) {
    if (gps_period_ms != 0 && next_gps <= std::min(next_video, next_audio)) {
      put_gps_block(next_gps);
      next_gps += gps_period_ms;
      continue;
    }
    if (next_video <= next_audio) {
      auto extra = extra_delay.find(video_fed);
      if (extra != extra_delay.end()) {
        // Only the due time moves here. Going round again re-checks until_ms and lets audio or GPS
        // that is now earlier go first; erasing the entry applies the delay once.
        next_video += extra->second;
        extra_delay.erase(extra);
        continue;
      }
      bool is_key = video_fed % kGop == 0;
      char *d = is_key ? key : p;
      unsigned n = is_key ? sizeof key : sizeof p;
      BB_BUFFER *s = BB_BUFFER_GetFreeNode(g_pBufferInst, n);
      ASSERT_NE(s, nullptr);
      BB_BUFFER_PutNode(g_pBufferInst, s, d, n, kT0 + next_video, BB_STYPE_VIDEO,
                        is_key ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME);
      video_fed++;
      next_video += kFrameMs;
    } else {
      BB_BUFFER *s = BB_BUFFER_GetFreeNode(g_pBufferInst, sizeof aac);
      ASSERT_NE(s, nullptr);
      BB_BUFFER_PutNode(g_pBufferInst, s, aac, sizeof aac, kT0 + next_audio, BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED);
      next_audio += kAudioMs;
    }
  }
}

void RecTest::drain() {
  int at_tail = 0;
  for (int i = 0; i < 100000 && at_tail < 3; i++) {
    MVN_PASS r = mvn_pass(&ff);
    ASSERT_EQ(r, MVN_PASS_NEXT) << "the recording loop ended";
    // Three passes in a row must end on the newest node; a pass that leaves the reader elsewhere
    // starts the count again.
    if (g_pBufferInst->pGetLastBuffer == g_pBufferInst->pAllocTail) at_tail++;
    else at_tail = 0;
  }
}

void RecTest::run_until(uint64_t until_ms) {
  uint64_t at = std::max(next_video, next_audio);
  while (at < until_ms) {
    // Steps of at most 1000 ms keep what is fed between drains to about 31 video and 8 audio
    // frames.
    at = std::min(at + 1000, until_ms);
    feed_until(at);
    drain();
  }
}

void RecTest::stop(unsigned long reason) {
  closeapp_flag = reason;
  mvn_finish(&ff, false);
}

void RecTest::impact() {
  pthread_mutex_lock(&sen_3g_event_mutex);
  sen_3g_event_flag = 1;
  pthread_mutex_unlock(&sen_3g_event_mutex);
  // Taking the later due time plus 1 puts at least one frame of each stream: with video due at 132
  // and audio at 192, feeding to 193 covers both.
  feed_until(std::max(next_video, next_audio) + 1);  // the next frame sees it
  drain();
}

void RecTest::motion() {
  pthread_mutex_lock(&mod_status_flag_mutex);
  mod_status_flag = 1;
  pthread_mutex_unlock(&mod_status_flag_mutex);
  feed_until(std::max(next_video, next_audio) + 1);
  drain();
}

std::vector<RecFile> RecTest::files() const {
  std::vector<RecFile> out;
  std::string dir = b.host("/mnt/mmc/Roadlens/Record");
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".mp4") names.push_back(n.substr(0, n.size() - 4));
  }
  closedir(d);
  // Names begin with a fixed-width date and time, so name order is time order.
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    RecFile f;
    f.name = n;
    struct tm tm {};
    sscanf(n.c_str(), "%4d%2d%2d_%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
           &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The name is read as UTC, the test board's zone: 20121204_000000_N gives 1354579200000, which
    // is kT0.
    f.start_ms = static_cast<uint64_t>(timegm(&tm)) * 1000;
    std::string s = read_file(dir + "/" + n + ".mp4");
    bool walked = false;
    f.samples = read_recovery_headers(s, &walked);
    f.complete = walked && find_box(s, "moov").type == "moov";
    out.push_back(f);
  }
  return out;
}

void RecTest::put_gps_block(uint64_t rel_ms) {
  // As the GPS thread stores a block: a slot still filled is not overwritten.
  const unsigned i = gpsBufIdx.load() % GPS_RING;
  pthread_mutex_lock(&gps_mutex[i]);
  // When the slot is still filled, the new block is dropped and the index stays, while feed_until
  // moves next_gps on regardless.
  if (gps_buf[i].buffer_status != 1) {
    int n = snprintf(gps_buf[i].axisData, GPS_SLOT_CHARS, "[%llu]$GPRMC,%llu\n\n",
                     static_cast<unsigned long long>(rel_ms), static_cast<unsigned long long>(rel_ms));
    gps_buf[i].size = static_cast<uint32_t>(n);
    gps_buf[i].timeStamp = kT0 + rel_ms;
    gps_buf[i].buffer_status = 1;
    gpsBufIdx.store((i + 1) % GPS_RING);
    currGPSBufIdx.store((i + 1) % GPS_RING);
  }
  pthread_mutex_unlock(&gps_mutex[i]);
}

std::vector<uint64_t> RecTest::gps_blocks(const std::string &name, bool *exists) const {
  std::vector<uint64_t> out;
  const std::string path = "/mnt/mmc/Roadlens/Record/" + name + ".gps";
  if (exists) *exists = b.exists(path);
  if (!b.exists(path)) return out;
  std::string text = b.read_file(path);
  size_t at = 0;
  unsigned long long label = 0, rel = 0;
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "a block of " << name << ".gps without its two line ends";
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    EXPECT_EQ(sscanf(line.c_str(), "[%llu]$GPRMC,%llu", &label, &rel), 2) << line;
    // put_gps_block writes the same number in both places, so a difference shows that the text of
    // two blocks was mixed.
    EXPECT_EQ(label, rel) << line;
    out.push_back(rel);
    at = end + 2;
  }
  return out;
}
