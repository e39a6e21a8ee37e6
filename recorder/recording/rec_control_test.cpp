// The recording controller's decisions: cut points, events with their pre-event footage, events
// inside and outside an event file's last 10 s, deferral (keeping the kind), parking mode, the
// gap log, and the end of recording for each stop reason.
#include "rec_control.h"

#include <gtest/gtest.h>

#include "main_bb.h"
#include "rec_fixture.h"

namespace {

std::vector<std::string> names(const std::vector<RecFile> &f) {
  std::vector<std::string> v;
  for (const auto &x : f) v.push_back(x.name);
  return v;
}

}  // namespace

using V = std::vector<std::string>;

TEST_F(RecTest, ContinuousFilesAreCutOnKeyFramesWithoutLosingAFrame) {
  run_until(150000);
  stop();
  auto f = files();
  // Planned ends 60 s after each start; the first key frame after a frame past the end cuts.
  ASSERT_EQ(names(f), (V{"20121204_000000_N", "20121204_000100_N", "20121204_000200_N"}));
  size_t video = 0;
  for (const auto &x : f) {
    EXPECT_TRUE(x.complete) << x.name;
    ASSERT_FALSE(x.samples.empty()) << x.name;
    EXPECT_EQ(x.samples.front().kind, 1) << x.name;
    EXPECT_EQ(x.samples.front().key, 1) << x.name;
    video += x.video();
  }
  EXPECT_EQ(video, static_cast<size_t>(video_fed));  // each frame in exactly one file
  EXPECT_EQ(f[0].video(), 61u * 30);                 // 0 .. 60390 (the key frame that cut)
  EXPECT_EQ(closeapp_flag.load(), static_cast<unsigned long>(CLOSE_NORMAL));
  EXPECT_TRUE(b.exists("/mnt/mmc/Roadlens/Record/20121204_000100_N.3gf"));
}

TEST_F(RecTest, ImpactDuringNormalRecordingRewindsToAKeyFrameFiveSecondsBack) {
  run_until(20000);
  impact();
  run_until(40000);
  stop();
  auto f = files();
  // Newest key frame at the event: 19800; five seconds before it: 14800; key frame at or before: 13860.
  ASSERT_EQ(names(f), (V{"20121204_000000_N", "20121204_000013_E"}));
  EXPECT_EQ(f[1].samples.front().key, 1);
  EXPECT_EQ(f[1].video(), static_cast<size_t>((video_fed * kFrameMs - 13860) / kFrameMs));
  EXPECT_TRUE(f[0].complete);
  EXPECT_TRUE(f[1].complete);
  EXPECT_GE(f[0].video(), 600u);  // the normal file ran up to the event
}

TEST_F(RecTest, ANormalFileWhollyInsideThePreRollIsRemoved) {
  run_until(62000);  // the second normal file began at 60390
  impact();
  run_until(70000);
  stop();
  // Newest key 61380 at the event; five seconds before: 56380; key frame 55440.
  EXPECT_EQ(names(files()), (V{"20121204_000000_N", "20121204_000055_E"}));
  EXPECT_FALSE(b.exists("/mnt/mmc/Roadlens/Record/20121204_000100_N.3gf"));
  EXPECT_NE(nand_log().find(" : remove /mnt/mmc/Roadlens/Record/20121204_000100_N*\n"), std::string::npos);
  // Deleted through the file list: no entry (nor mirror record) of the removed file is left.
  if (pFirst_RecList)
    for (LogList *e = pFirst_RecList;; e = e->link) {
      EXPECT_EQ(std::string(e->file).find("20121204_000100_N"), std::string::npos) << e->file;
      if (e == pLast_RecList) break;
    }
}

// Without a key frame in the buffer the event has no pre-roll (start 0): the file just closed holds
// footage that no other file has and stays; with a start it is held when it lies inside, and kept
// when the event file that was to hold its frames never comes.
TEST_F(RecTest, TheFileJustClosedIsHeldOnlyWhenItLiesInsideAPreRoll) {
  run_until(3000);
  stop();
  const std::string base = "/mnt/mmc/Roadlens/Record/20121204_000000_N";
  ASSERT_TRUE(b.exists(base + ".mp4"));
  snprintf(ff.file_date, sizeof ff.file_date, "%s", base.c_str());
  ff.video_start_time = kT0;
  mvn_event_buff_reposition(&ff, 0);
  EXPECT_STREQ("", mvn_preroll_held()) << "no pre-roll: kept";
  mvn_event_buff_reposition(&ff, kT0 + 1);
  EXPECT_STREQ("", mvn_preroll_held()) << "starts before the pre-roll: kept";
  mvn_event_buff_reposition(&ff, kT0);
  EXPECT_EQ(base, mvn_preroll_held());
  mvn_stop(&ff);
  EXPECT_STREQ("", mvn_preroll_held());
  EXPECT_TRUE(b.exists(base + ".mp4")) << "no event file holds its frames: kept";
  EXPECT_TRUE(b.exists(base + ".3gf"));
  EXPECT_NE(card_log().find(base + " kept: the event file holding its frames is not on the card"), std::string::npos)
      << card_log();
}

// A power cut right after an impact (within the card's write-back window) loses no frame from the
// pre-roll on: the normal file that the pre-roll covers goes only once the event file holds its
// frames on the card.
TEST_F(RecTest, AnImpactThenAPowerCutKeepsTheFramesBeforeTheImpact) {
  board::state()->card_writeback_ms = 60000;  // every unsynced write of the test is lost by the cut
  run_until(62000);  // the second normal file began at 60390
  impact();
  // The pre-roll is read again from 55440 on; the held file goes once the event file passed its
  // last frame.
  feed_until(62100);
  drain();
  EXPECT_STREQ("", mvn_preroll_held());
  board::CutReport r;
  ASSERT_EQ(0, board::card_power_cut(board::now_us(), &r));
  auto f = files();
  ASSERT_EQ(names(f), (V{"20121204_000000_N", "20121204_000055_E"}));
  ASSERT_FALSE(f[1].samples.empty()) << "the event file's frames reached the card";
  EXPECT_EQ(f[1].samples.front().key, 1);
  uint64_t last = 0;
  for (const auto &x : f[1].samples)
    if (x.kind == 1) last = std::max<uint64_t>(last, x.time_offset);
  // The event file starts at the key frame 55440; the removed file's last frame came just before 62000.
  EXPECT_GE(55440 + last, 62000 - kFrameMs) << "every frame of the removed normal file is in the event file";
  // And what was closed before the impact is whole.
  EXPECT_TRUE(f[0].complete);
}

TEST_F(RecTest, EventsDuringAnEventFileAreAbsorbedUnlessInItsLastTenSeconds) {
  run_until(20000);
  impact();  // event file from 13860, planned end 73860
  run_until(40000);
  impact();  // absorbed
  run_until(70000);
  impact();  // in the last 10 s: another event file after this one
  run_until(100000);
  stop();
  auto f = files();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].name, "20121204_000000_N");
  EXPECT_EQ(f[1].name, "20121204_000013_E");
  EXPECT_EQ(f[2].name.substr(15), "_E");
  EXPECT_GT(f[2].start_ms, kT0 + 60000);
}

TEST_F(RecTest, AnEventDeferredWhileTheReaderCatchesUpKeepsItsKind) {
  feed_until(12000);  // the reader is still at the first frames
  impact();
  drain();
  run_until(30000);
  stop();
  // Newest key 11880, five seconds back 6880: the event file starts at the key frame 5940.
  EXPECT_EQ(names(files()), (V{"20121204_000000_N", "20121204_000005_E"}));
}

TEST_F(RecTest, ParkingModeStopsNormalRecordingAndMotionRecordsAParkingFile) {
  run_until(10000);
  mod_mode_flag = 1;
  run_until(20000);
  ASSERT_EQ(names(files()), (V{"20121204_000000_N"}));  // closed at once, nothing after it
  EXPECT_TRUE(files()[0].complete);
  motion();
  run_until(40000);
  stop();
  EXPECT_EQ(names(files()), (V{"20121204_000000_N", "20121204_000013_P"}));
}

TEST_F(RecTest, AnImpactInParkingModeRecordsAnImpactFile) {
  mod_mode_flag = 1;
  run_until(20000);
  impact();
  run_until(30000);
  stop();
  // The normal file of the first frame ended when parking mode began.
  EXPECT_EQ(names(files()), (V{"20121204_000000_N", "20121204_000013_E"}));
}

TEST_F(RecTest, GapsOfMoreThanThreeTenthsOfASecondAreLogged) {
  extra_delay[40] = 301 - kFrameMs;  // a gap of 301 ms before frame 40
  extra_delay[80] = 300 - kFrameMs;  // exactly 300 ms: not logged
  run_until(5000);
  std::string log = card_log();
  EXPECT_NE(log.find("][301]EOUT3-2\n"), std::string::npos);
  EXPECT_EQ(log.find("][300]EOUT3-2\n"), std::string::npos);
  EXPECT_EQ(log.find("EOUT3-1"), std::string::npos);
}

TEST_F(RecTest, EachStopReasonEndsTheRecording) {
  struct Case {
    const char *what;
    unsigned long reason;
    bool power;
    unsigned long after;
    bool finished;
  } cases[] = {
      {"power lost", CLOSE_RUNNING, true, CLOSE_NORMAL, true},
      {"normal stop", CLOSE_NORMAL, false, CLOSE_NORMAL, true},
      {"format", CLOSE_SDFORMAT, false, CLOSE_SDFORMAT2, true},
      {"card failing", CLOSE_SDEIO, false, CLOSE_SDEIO, false},
      {"card read-only", CLOSE_CHECKSD, false, CLOSE_CHECKSD, false},
  };
  for (const auto &c : cases) {
    TearDown();
    ASSERT_EQ(system(("rm -f '" + b.host("/mnt/mmc/Roadlens/Record") + "'/*").c_str()), 0);
    video_fed = 0;
    next_video = 0;
    next_audio = 64;
    SetUp();
    run_until(5000);
    if (c.power) {
      power_status_flag = 1;
      feed_until(5100);
      EXPECT_EQ(mvn_pass(&ff), MVN_PASS_FINAL) << c.what;
      mvn_finish(&ff, false);
    } else {
      stop(c.reason);
    }
    EXPECT_EQ(closeapp_flag.load(), c.after) << c.what;
    auto f = files();
    ASSERT_EQ(f.size(), 1u) << c.what;
    EXPECT_EQ(f[0].complete, c.finished) << c.what;
    if (!c.finished) {
      EXPECT_NE(nand_log().find("EOUT3-8[" + std::to_string(c.reason) + "]"), std::string::npos) << c.what;
    }
  }
}

// Position files, in both settings of the build switch: with GPS recording on every recording gets
// its ".gps" file and every block lands in exactly one of them, in order; with it off there is none.
class RecGpsTest : public RecTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Gps_enable = GetParam();  // in force when the recording thread starts
    gps_period_ms = 1000;
    RecTest::SetUp();
  }
};
class RecGpsOnTest : public RecTest {
 protected:
  void SetUp() override {
    Gps_enable = 1;
    gps_period_ms = 1000;
    RecTest::SetUp();
  }
};

TEST_P(RecGpsTest, EveryRecordingGetsItsPositionFileOnlyWithGpsOn) {
  run_until(150000);
  stop();
  auto f = files();
  ASSERT_EQ(names(f), (V{"20121204_000000_N", "20121204_000100_N", "20121204_000200_N"}));
  std::vector<uint64_t> all;
  for (const auto &x : f) {
    bool exists = false;
    auto blocks = gps_blocks(x.name, &exists);
    EXPECT_EQ(exists, GetParam() == 1) << x.name;
    EXPECT_TRUE(b.exists("/mnt/mmc/Roadlens/Record/" + x.name + ".3gf")) << x.name;
    if (GetParam() == 1) {
      EXPECT_GE(blocks.size(), 20u) << x.name;
    }
    all.insert(all.end(), blocks.begin(), blocks.end());
  }
  if (GetParam() == 0) return;
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), 500u);
  for (size_t i = 1; i < all.size(); i++) ASSERT_EQ(all[i], all[i - 1] + 1000) << "block " << i;
  EXPECT_GE(all.back(), 148500u);
  // The two recordings finished while running are listed with their three files each.
  EXPECT_EQ(reclist_count(), 6);
}

INSTANTIATE_TEST_SUITE_P(GpsSetting, RecGpsTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "GpsOn" : "GpsOff"; });

TEST_F(RecGpsOnTest, AnImpactFileGetsThePositionsFromItsPreEventStartOn) {
  run_until(20000);
  impact();
  run_until(40000);
  stop();
  ASSERT_EQ(names(files()), (V{"20121204_000000_N", "20121204_000013_E"}));
  auto n = gps_blocks("20121204_000000_N"), e = gps_blocks("20121204_000013_E");
  ASSERT_FALSE(n.empty());
  ASSERT_FALSE(e.empty());
  EXPECT_GE(n.back(), 19500u);  // the normal file ran up to the event
  EXPECT_EQ(e.front(), 14500u);  // the oldest block at or after the event start (13860)
  for (size_t i = 1; i < e.size(); i++) ASSERT_EQ(e[i], e[i - 1] + 1000) << "block " << i;
  EXPECT_GE(e.back(), 38500u);
}

TEST_F(RecGpsOnTest, APositionFileWhollyInsideThePreRollIsRemovedWithItsRecording) {
  run_until(62000);
  impact();
  run_until(70000);
  stop();
  EXPECT_EQ(names(files()), (V{"20121204_000000_N", "20121204_000055_E"}));
  EXPECT_FALSE(b.exists("/mnt/mmc/Roadlens/Record/20121204_000100_N.gps"));
  EXPECT_EQ(gps_blocks("20121204_000055_E").front(), 55500u);
}
