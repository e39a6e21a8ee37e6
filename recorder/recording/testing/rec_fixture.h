// A test board with a frame ring buffer that the test fills with frames of its own timing, and a
// recording controller driven one pass at a time on the test's thread; the files it writes are
// read back from the card.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bb_buffer.h"
#include "file_format.h"
#include "gps.h"
#include "globals.h"
#include "log.h"
#include "motion.h"
#include "mp4_test_util.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "rec_control.h"
#include "rec_file_list.h"
#include "rec_files.h"
#include "sen_3g.h"
#include "test_board.h"
#include "video_capture.h"

// One recording found on the card.
struct RecFile {
  std::string name;      // base name, e.g. "20121204_000000_N"
  uint64_t start_ms;     // the name's time (s resolution) in ms
  std::vector<RecoveredSample> samples;
  bool complete;         // mdat walked to its end and a moov present
  size_t video() const {
    size_t n = 0;
    for (const auto &s : samples) n += s.kind == 1;
    return n;
  }
};

class RecTest : public testing::Test {
 protected:
  // Frames: video every 33 ms with a key frame every 30 frames (one GOP = 990 ms), audio every
  // 128 ms from 64 ms on. Board time starts at 2012-12-04 00:00:00 UTC (the test board's zone is UTC).
  static constexpr uint64_t kT0 = 1354579200000ull;
  static constexpr uint64_t kFrameMs = 33;
  static constexpr int kGop = 30;
  static constexpr uint64_t kAudioMs = 128;

  void SetUp() override;
  void TearDown() override;

  // Appends frames up to board time t0 + until_ms (not included).
  void feed_until(uint64_t until_ms);
  // Runs passes until the reader holds the newest frame (and a pending rewind has been read).
  void drain();
  // feed_until + drain in steps of one second.
  void run_until(uint64_t until_ms);
  // Ends the recording as the application would (stop reason), running the final close.
  void stop(unsigned long reason = CLOSE_NORMAL);
  void impact();
  void motion();
  // Position blocks as the GPS thread stores them, one every gps_period_ms from gps_phase_ms on
  // (0: none); each block's text is "[REL]$GPRMC,REL\n\n" with its time REL in ms after t0.
  uint64_t gps_period_ms = 0, next_gps = 500;
  void put_gps_block(uint64_t rel_ms);
  // The relative times of the blocks in a recording's ".gps" file, in file order; empty when the
  // file does not exist (then *exists is false).
  std::vector<uint64_t> gps_blocks(const std::string &name, bool *exists = nullptr) const;
  // Recordings on the card, oldest first.
  std::vector<RecFile> files() const;
  std::string nand_log() const { return b.read_file(log_file_today(LOG_NAND)); }
  std::string card_log() const { return b.read_file(log_file_today(LOG_CARD)); }

  TestBoard b;
  BBFileFormat &ff = bb_ff;
  int video_fed = 0;      // video frames put into the ring
  uint64_t next_video = 0, next_audio = 64;  // relative ms of the next frames
  std::map<int, uint64_t> extra_delay;      // video frame index -> extra ms before it
  // Set by a derived fixture before SetUp: the frames already in the ring when the recording
  // thread starts (relative ms), and whether its first file begins at the oldest key frame held.
  uint64_t held_at_start_ms = 1;
  int first_file_from_oldest = 0;
};
