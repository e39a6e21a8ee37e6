// The side files: ".3gf" records byte for byte, the flush and open error tables, the pending
// buffer's limit, and the ".gps" text from the GPS ring.
#include "side_files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/vfs.h>

#include <string>

#include "globals.h"
#include "gps.h"
#include "log.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "sen_3g.h"
#include "sensor_fixture.h"

namespace {

const char *kBase = "/mnt/mmc/Roadlens/Record/20240501_100000_N";

class SideFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_mkdir("/mnt/mmc/Roadlens/Record");
    memset(&ff_, 0, sizeof ff_);
    ff_.fp_3g = ff_.fp_gps = -1;
    snprintf(ff_.file_date, sizeof ff_.file_date, "%s", kBase);
    write3gbuf_idx = 0;
    sen_3g_reset();
    gps_reset();
  }
  void TearDown() override {
    close_3g(&ff_);
    close_GPS(&ff_);
    closeapp_flag = CLOSE_RUNNING;
  }
  std::string file(const char *ext) { return fx_.board().read_file(std::string(kBase) + ext); }
  std::string nand_log() { return fx_.board().read_file(log_file_today(LOG_NAND)); }
  void put(int16_t x, int16_t y, int16_t z, uint64_t t) {
    acc_t s = {x, y, z};
    ASSERT_EQ(sen_3g_ring_put(&s, t), 0);
  }

  SensorFixture fx_;
  BBFileFormat ff_;
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += (char)v;
  return s;
}

}  // namespace

TEST_F(SideFiles, AccelerationRecordsAreBigEndianAndTimedFromTheFilesFirstSample) {
  ASSERT_EQ(open_3g(&ff_), 0);
  const uint64_t t0 = 1714557600000ULL;
  put(0, 0, 128, t0);
  put(-1, 0, 256, t0 + 100);
  put(511, -512, 0, t0 + 2500);
  EXPECT_EQ(side_files_take_3g(&ff_, t0 + 2500), 3);
  EXPECT_EQ(ff_.sen3g_buff_idx, 3u);
  EXPECT_EQ(ff_.sen3gLasttimeStamp, t0 + 2500);
  ASSERT_EQ(fflushwrite3gbuf(&ff_), 0);
  close_3g(&ff_);
  EXPECT_EQ(ff_.fp_3g, -1);
  EXPECT_EQ(file(".3gf"), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80,             //
                                 0, 0, 0, 100, 0xFF, 0xFF, 0, 0, 1, 0,        //
                                 0, 0, 0x09, 0xC4, 0x01, 0xFF, 0xFE, 0x00, 0, 0}));
  // A new recording file starts its times at 0 again.
  ff_.ull_3g_start_time = 0;
  snprintf(ff_.file_date, sizeof ff_.file_date, "%s2", kBase);
  ASSERT_EQ(open_3g(&ff_), 0);
  put(1, 2, 3, t0 + 60000);
  EXPECT_EQ(side_files_take_3g(&ff_, t0 + 60000), 1);
  ASSERT_EQ(fflushwrite3gbuf(&ff_), 0);
  EXPECT_EQ(fx_.board().read_file(std::string(kBase) + "2.3gf"), bytes({0, 0, 0, 0, 0, 1, 0, 2, 0, 3}));
}

TEST_F(SideFiles, SamplesNewerThanTheFrameWaitAndMoreThan100BytesFlush) {
  ASSERT_EQ(open_3g(&ff_), 0);
  for (int i = 0; i < 12; i++) put(0, 0, (int16_t)i, 1000 + 100 * i);
  EXPECT_EQ(side_files_take_3g(&ff_, 1000 + 100 * 10), 11) << "the last sample is newer than the frame";
  EXPECT_EQ(file(".3gf").size(), 110u) << "11 records are more than 100 bytes: written";
  EXPECT_EQ(write3gbuf_idx, 0u);
  EXPECT_EQ(side_files_take_3g(&ff_, 5000), 1);
  EXPECT_EQ(write3gbuf_idx, 10u);
}

TEST_F(SideFiles, FlushFailuresFollowTheCardErrorTable) {
  struct Row {
    int err;
    const char *code;
    unsigned long stop;
  } rows[] = {
      {EROFS, "EOUT0-1", CLOSE_RUNNING},  // remounted read-write: goes on
      {ENOSPC, "EOUT0-3", CLOSE_NOSPACE}, {EIO, "EOUT0-5", CLOSE_SDEIO},
      {EAGAIN, "EOUT0-6", CLOSE_RUNNING}, {EINVAL, "EOUT0-7", CLOSE_RUNNING},
      {EPERM, "EOUT0-8", CLOSE_RUNNING},
  };
  for (const Row &r : rows) {
    SetUp();
    ASSERT_EQ(open_3g(&ff_), 0);
    put(0, 0, 1, 1000);
    ASSERT_EQ(side_files_take_3g(&ff_, 1000), 1);
    std::string before = nand_log();
    board::state()->card_fail_errno = r.err;
    board::state()->card_fail_nth = 1;
    EXPECT_EQ(fflushwrite3gbuf(&ff_), -1) << r.code;
    std::string added = nand_log().substr(before.size());
    EXPECT_NE(added.find(std::string("]") + r.code + "\n"), std::string::npos) << r.code << ": " << added;
    EXPECT_EQ(added.find("EOUT0-2"), std::string::npos) << r.code;
    EXPECT_EQ(closeapp_flag.load(), r.stop) << r.code;
    EXPECT_EQ(write3gbuf_idx, 10u) << "the record is kept";
    closeapp_flag = CLOSE_RUNNING;
    ASSERT_EQ(fflushwrite3gbuf(&ff_), 0) << r.code;
    EXPECT_EQ(file(".3gf"), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1})) << r.code << ": kept and written later";
    close_3g(&ff_);
  }
}

// A card that fills up in the middle of a flush writes what fits; the write after it tells why:
// a full card (not a card I/O error), with the rest kept for later.
TEST_F(SideFiles, ACardFillingUpMidFlushIsAFullCard) {
  board::State *s = board::state();
  ASSERT_EQ(open_3g(&ff_), 0);
  // Room for exactly the first 32 KiB cluster of the file.
  s->card_capacity = 8ull << 30;
  struct statfs fs;
  ASSERT_EQ(plat_statfs("/mnt/mmc", &fs), 0);
  const uint64_t used = (8ull << 30) - static_cast<uint64_t>(fs.f_bfree) * fs.f_bsize;
  s->card_capacity = used + 32768;
  const unsigned records = SIDE_3G_BUF / SIDE_3G_RECORD;  // 30000 bytes: fits
  for (unsigned i = 0; i < records; i++) {
    uint8_t axis[6] = {0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
    memcpy(write_3g_buf + i * SIDE_3G_RECORD, "\0\0\0\0", 4);
    memcpy(write_3g_buf + i * SIDE_3G_RECORD + 4, axis, 6);
  }
  write3gbuf_idx = records * SIDE_3G_RECORD;
  EXPECT_EQ(fflushwrite3gbuf(&ff_), 0);
  for (unsigned i = 0; i < records; i++) memset(write_3g_buf + i * SIDE_3G_RECORD, 7, SIDE_3G_RECORD);
  write3gbuf_idx = records * SIDE_3G_RECORD;  // 30000 more: only 2768 fit
  std::string before = nand_log();
  EXPECT_EQ(fflushwrite3gbuf(&ff_), -1);
  std::string added = nand_log().substr(before.size());
  EXPECT_NE(added.find("]EOUT0-3\n"), std::string::npos) << added;
  EXPECT_EQ(added.find("EOUT0-5"), std::string::npos) << added;
  EXPECT_EQ(closeapp_flag.load(), static_cast<unsigned long>(CLOSE_NOSPACE));
  EXPECT_EQ(write3gbuf_idx, 2u * records * SIDE_3G_RECORD - 32768) << "the rest is kept";
  EXPECT_EQ(file(".3gf").size(), 32768u) << "the card took what fit";
  s->card_capacity = 8ull << 30;
}

TEST_F(SideFiles, ReadOnlyCardThatCannotBeRemountedStopsTheRecorder) {
  ASSERT_EQ(open_3g(&ff_), 0);
  put(0, 0, 1, 1000);
  side_files_take_3g(&ff_, 1000);
  board::state()->card_wp = 1;
  EXPECT_EQ(fflushwrite3gbuf(&ff_), -1);
  std::string log = nand_log();
  EXPECT_NE(log.find("EOUT0-1\n"), std::string::npos);
  EXPECT_NE(log.find("EOUT0-2\n"), std::string::npos);
  EXPECT_EQ(closeapp_flag.load(), (unsigned long)CLOSE_CHECKSD);
  board::state()->card_wp = 0;
}

TEST_F(SideFiles, PendingBufferHoldsFiveMinutesThenDropsNewRecords) {
  // No file open: nothing can be written, every record stays pending.
  for (unsigned i = 0; i < SIDE_3G_BUF / SIDE_3G_RECORD; i++) {
    Sen3GBuf s = {1000 + i * 100ULL, {0, 0, 0, 0, 0, 1}, 1, 0};
    ASSERT_EQ(write_3g_record(&ff_, &s), 0) << i;
  }
  EXPECT_EQ(write3gbuf_idx, SIDE_3G_BUF);
  Sen3GBuf late = {999999, {9, 9, 9, 9, 9, 9}, 1, 0};
  EXPECT_EQ(write_3g_record(&ff_, &late), -1);
  EXPECT_EQ(write3gbuf_idx, SIDE_3G_BUF);
  EXPECT_EQ(write_3g_buf[SIDE_3G_BUF - 1], 1) << "the pending bytes are not overwritten";
}

TEST_F(SideFiles, OpenFailuresFollowTheirTables) {
  struct Row {
    bool gps;
    int err;
    const char *code;
    unsigned long stop;
  } rows[] = {
      // The acceleration file: a read-only card is remounted (here it stays protected).
      {false, EROFS, "EOUT0-2", CLOSE_CHECKSD}, {false, EIO, "EOUT0-4", CLOSE_RUNNING},
      // The position file: a read-only card stops at once, without a remount.
      {true, EROFS, "EOUT0-1", CLOSE_CHECKSD},  {true, EIO, "EOUT0-5", CLOSE_SDEIO},
  };
  for (const Row &r : rows) {
    SetUp();
    std::string before = nand_log();
    board::State *s = board::state();
    if (r.err == EROFS) s->card_wp = 1;
    if (r.err == EIO) s->card_failing = 1;
    int rc = r.gps ? open_GPS(&ff_) : open_3g(&ff_);
    s->card_wp = 0, s->card_failing = 0;
    EXPECT_EQ(rc, -1) << r.code;
    EXPECT_EQ(r.gps ? ff_.fp_gps : ff_.fp_3g, -1) << r.code;
    std::string log = nand_log().substr(before.size());
    EXPECT_EQ(log.find("EOUT0-2") != std::string::npos, !r.gps && r.err == EROFS) << r.code << ": " << log;
    std::string added = nand_log().substr(before.size());
    EXPECT_NE(added.find(std::string("]") + r.code + "\n"), std::string::npos) << r.code << ": " << added;
    EXPECT_EQ(closeapp_flag.load(), r.stop) << r.code;
    closeapp_flag = CLOSE_RUNNING;
  }
}

TEST_F(SideFiles, PositionFileGetsEachNewBlockOnce) {
  ASSERT_EQ(open_GPS(&ff_), 0);
  const char *blocks[] = {"$GPRMC,1,A\n\n$GPGGA,1\n\n", "$GPRMC,2,A\n\n$GPGGA,2\n\n"};
  std::string want;
  for (int i = 0; i < 2; i++) {
    board::set_now_us((1714557600LL + i) * 1000000);
    insert_gps_data(blocks[i], (unsigned)strlen(blocks[i]));
    want += std::string(gps_buf[i].axisData, gps_buf[i].size);
  }
  EXPECT_EQ(side_files_take_gps(&ff_, UINT64_MAX), 2);
  EXPECT_EQ(file(".gps"), want);
  EXPECT_EQ(ff_.gps_buff_idx, 2u);
  EXPECT_EQ(ff_.gpsLasttimeStamp, gps_buf[1].timeStamp);
  EXPECT_EQ(gps_buf[0].buffer_status, 0);
  // A block not newer than the last one written is not appended again.
  gps_buf[2] = gps_buf[1];
  gps_buf[2].buffer_status = 1;
  EXPECT_EQ(side_files_take_gps(&ff_, UINT64_MAX), 0);
  EXPECT_EQ(file(".gps"), want);
  EXPECT_EQ(std::count(want.begin(), want.end(), '['), 4) << want;
}

// A side file closed just before a power cut is whole afterwards: the close puts it on the card,
// whatever the card's write-back still held. The same bytes in a file still open are what the
// cut takes (the board's card keeps unsynced writes younger than its window only in memory).
TEST_F(SideFiles, SideFilesClosedBeforeAPowerCutKeepTheirBytes) {
  const uint64_t t0 = 1714557600000ULL;
  board::set_now_us(t0 * 1000);
  auto side = [&](const char *ext) { return fx_.board().read_file(std::string(ff_.file_date) + ext); };
  for (bool closed : {true, false}) {
    SetUp();
    snprintf(ff_.file_date, sizeof ff_.file_date, "%s%s", kBase, closed ? "c" : "o");
    ASSERT_EQ(open_3g(&ff_), 0);
    ASSERT_EQ(open_GPS(&ff_), 0);
    put(1, 2, 3, t0);
    ASSERT_EQ(side_files_take_3g(&ff_, t0), 1);
    ASSERT_EQ(fflushwrite3gbuf(&ff_), 0);
    const char block[] = "$GPRMC,1,A\n\n";
    insert_gps_data(block, sizeof block - 1);
    ASSERT_EQ(side_files_take_gps(&ff_, UINT64_MAX), 1);
    const std::string acc = side(".3gf"), pos = side(".gps");
    ASSERT_EQ(acc.size(), 10u);
    ASSERT_FALSE(pos.empty());
    if (closed) {
      close_3g(&ff_);
      close_GPS(&ff_);
    }
    board::CutReport r;
    ASSERT_EQ(board::card_power_cut(board::now_us(), &r), 0);
    if (closed) {
      EXPECT_EQ(r.writes_lost, 0u);
      EXPECT_EQ(side(".3gf"), acc);
      EXPECT_EQ(side(".gps"), pos);
    } else {
      EXPECT_GT(r.writes_lost, 0u);
      EXPECT_EQ(side(".3gf"), "");
      EXPECT_EQ(side(".gps"), "");
    }
    close_3g(&ff_);
    close_GPS(&ff_);
  }
}

// A card that fails at the close: the failed sync is a failed card write (logged, the stop
// reason set) and the file is closed all the same.
TEST_F(SideFiles, AFailedSyncAtTheCloseIsACardWriteError) {
  for (bool gps : {false, true}) {
    SetUp();
    ASSERT_EQ(gps ? open_GPS(&ff_) : open_3g(&ff_), 0);
    std::string before = nand_log();
    board::state()->card_failing = 1;
    if (gps) close_GPS(&ff_);
    else close_3g(&ff_);
    board::state()->card_failing = 0;
    EXPECT_EQ(gps ? ff_.fp_gps : ff_.fp_3g, -1) << gps;
    EXPECT_NE(nand_log().substr(before.size()).find("EOUT0-5\n"), std::string::npos) << gps;
    EXPECT_EQ(closeapp_flag.load(), (unsigned long)CLOSE_SDEIO) << gps;
    closeapp_flag = CLOSE_RUNNING;
  }
}
