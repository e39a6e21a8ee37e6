// Recording files: names from the local time of the first frame, planned ends, the side file
// beside each MP4 file, time stamps in local time, and a second open doing nothing.
#include "rec_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rec_fixture.h"

class RecFilesTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    ASSERT_EQ(rec_file_close(&ff), 0);  // the file the fixture's first frame opened
  }
  // The board's zone: Seoul (UTC+9, no daylight saving).
  void seoul() {
    b.write_file("/tmp/localtime", "");
    ASSERT_EQ(system(("cp /usr/share/zoneinfo/Asia/Seoul '" + b.host("/tmp/localtime") + "'").c_str()), 0);
    plat_init("test");
  }
  void TearDown() override {
    plat_remove("/tmp/localtime");
    plat_init("test");
    RecTest::TearDown();
  }
};

TEST_F(RecFilesTest, NamesFollowTheLocalTimeOfTheFirstFrameAndTheKind) {
  seoul();
  struct Case {
    int type;
    uint64_t ts;
    const char *base;
    int minutes;
  } cases[] = {
      {NORMAL_RECORDING_FILE, kT0 - 9 * 3600000ull, "20121204_000000_N", 1},
      {PARKING_EVENT_FILE, kT0 + 61500, "20121204_090101_P", 2},
      {MANUAL_EVENT_FILE, kT0, "20121204_090000_M", 3},
      {SEN_3G_EVENT_FILE, kT0 + 3599999, "20121204_095959_E", 1},
  };
  for (const auto &c : cases) {
    recording_type = c.type;
    ASSERT_EQ(recfile_start(&ff, c.minutes, c.ts), 0) << c.base;
    EXPECT_EQ(std::string(ff.file_date), std::string("/mnt/mmc/Roadlens/Record/") + c.base);
    EXPECT_EQ(ff.curr_file_end_time, c.ts + c.minutes * 60000ull) << c.base;
    EXPECT_EQ(ff.video_start_time, c.ts);
    EXPECT_EQ(ff.file_start_time, c.ts / 1000);
    EXPECT_TRUE(b.exists(std::string("/mnt/mmc/Roadlens/Record/") + c.base + ".mp4")) << c.base;
    EXPECT_TRUE(b.exists(std::string("/mnt/mmc/Roadlens/Record/") + c.base + ".3gf")) << c.base;
    // A second open while the file is open does nothing.
    ASSERT_EQ(recfile_start(&ff, 3, c.ts + 5000), 0);
    EXPECT_EQ(ff.curr_file_end_time, c.ts + c.minutes * 60000ull);
    ASSERT_EQ(rec_file_close(&ff), 0);
    EXPECT_EQ(ff.curr_fp, -1);
    EXPECT_EQ(ff.file_start_time, 0u);
  }
  EXPECT_NE(card_log().find("] OPEN FILE 20121204_090101_P\n"), std::string::npos);
}

TEST_F(RecFilesTest, FinishedFilesCarryTheLocalWallClockAndAreListed) {
  seoul();
  recording_type = NORMAL_RECORDING_FILE;
  ASSERT_EQ(recfile_start(&ff, 1, kT0), 0);
  int before = reclist_count();
  ASSERT_EQ(rec_file_close(&ff), 0);
  const time_t want = plat_time() + 9 * 3600;
  for (const char *ext : {".mp4", ".3gf"}) {
    struct stat st;
    ASSERT_EQ(plat_stat((std::string(ff.file_date) + ext).c_str(), &st), 0);
    EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(want), 5.0) << ext;
  }
  EXPECT_EQ(reclist_count(), before + 2);
  // While the recorder stops, files are stamped but not listed.
  closeapp_flag = CLOSE_NORMAL;
  ASSERT_EQ(recfile_start(&ff, 1, kT0 + 120000), 0);
  ASSERT_EQ(rec_file_close(&ff), 0);
  EXPECT_EQ(reclist_count(), before + 2);
}

TEST_F(RecFilesTest, AWriteProtectedCardRefusesTheFileAndStopsTheRecorder) {
  board::state()->card_wp = 1;
  recording_type = NORMAL_RECORDING_FILE;
  EXPECT_EQ(recfile_start(&ff, 1, kT0 + 600000), -1);
  board::state()->card_wp = 0;
  EXPECT_EQ(closeapp_flag.load(), static_cast<unsigned long>(CLOSE_CHECKSD));
  EXPECT_NE(nand_log().find("EOUT0-1\n"), std::string::npos);
  EXPECT_NE(nand_log().find("EOUT1-0\n"), std::string::npos);
  EXPECT_EQ(ff.curr_fp, -1);
}
