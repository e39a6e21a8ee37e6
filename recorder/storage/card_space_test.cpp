// The card space manager: quota arithmetic, the by-time rule, the by-record-type pass and
// enforcement, the storage prompt, and room always made on small cards.
#include "card_space.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "storage_fixture.h"

using V = std::vector<std::string>;

namespace {

int g_prompts = 0;
void count_prompt() { g_prompts++; }

}  // namespace

TEST(CardSpaceLimits, SharesOfTheBudgetLessFourFilesWorth) {
  const uint64_t R = 1250000;  // 10 Mbit/s
  struct Case {
    int normal, event, parking;  // percent
    int n_min, e_min;            // file lengths
    uint64_t free_b;
    uint64_t totals[3];          // impact, parking, normal
    uint64_t want[3];            // impact, parking, normal limits
  } cases[] = {
      // 20/60/20 on 10 GB (free plus recordings).
      {20, 60, 20, 3, 1, 4000000000ull, {3000000000ull, 1000000000ull, 2000000000ull},
       {6000000000ull - 240 * R, 2000000000ull - 240 * R, 2000000000ull - 720 * R}},
      // Parking share 0: every parking file is over its limit.
      {40, 60, 0, 1, 1, 10000000000ull, {0, 0, 0}, {6000000000ull - 240 * R, 0, 4000000000ull - 240 * R}},
  };
  for (const auto &c : cases) {
    CARD_SPACE_CFG cfg{0, 0, c.event, c.parking, c.normal, c.n_min, c.e_min, R, nullptr};
    CARD_SPACE_LIMITS l = card_space_limits(cfg, c.free_b, c.totals);
    EXPECT_EQ(l.reserve, 360 * R);
    EXPECT_EQ(l.budget, 10000000000ull);
    for (int k = 0; k < 3; k++) EXPECT_EQ(l.limit[k], c.want[k]) << "kind " << k;
  }
  // A share smaller than four files' worth keeps every file of the kind (compared unsigned).
  uint64_t none[3] = {0, 0, 0};
  CARD_SPACE_CFG small{0, 0, 60, 20, 20, 3, 3, R, nullptr};
  CARD_SPACE_LIMITS l = card_space_limits(small, 100000000ull, none);
  for (int k = 0; k < 3; k++) EXPECT_GT(l.limit[k], l.budget) << "kind " << k;
}

class CardSpaceTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    g_prompts = 0;
    card_space_cfg.byte_rate = 1000;  // reserve: 360000 bytes
    card_space_cfg.storage_prompt = count_prompt;
  }
  void TearDown() override {
    board::state()->card_capacity = 8ull << 30;
    board::state()->card_full = 0;
    StorageTest::TearDown();
  }
  // Makes the card so small that `free_b` bytes are free now.
  void leave_free(uint64_t free_b) {
    board::state()->card_capacity = 8ull << 30;
    uint64_t used = (8ull << 30) - static_cast<uint64_t>(card_free_bytes());
    board::state()->card_capacity = used + free_b;
  }
  V on_card_names(const V &names) const {
    V v;
    for (const auto &n : names)
      if (on_card(n)) v.push_back(n);
    return v;
  }
};

TEST_F(CardSpaceTest, ByTimeDeletesTheOldestOfAnyKindUntilSixMinutesAreFree) {
  const V files = {"20121204_000000_E.mp4", "20121204_000100_N.mp4", "20121204_000200_P.mp4",
                   "20121204_000300_N.mp4"};
  for (const auto &f : files) rec(f, 200000);
  leave_free(100000);
  ASSERT_EQ(card_space_init(), 0);
  EXPECT_EQ(on_card_names(files), (V{"20121204_000200_P.mp4", "20121204_000300_N.mp4"}));
  EXPECT_GE(card_free_bytes(), 360000);
  EXPECT_EQ(g_prompts, 0);
}

TEST_F(CardSpaceTest, ByTimeStopsWhenOnlyTheCurrentRecordingIsLeft) {
  rec("20121204_000000_N.mp4", 200000);
  leave_free(0);
  reclist_set_current("/mnt/mmc/Roadlens/Record/20121204_000000_N");
  ASSERT_EQ(card_space_init(), 0);
  EXPECT_EQ(card_space_handler(), 0);
  EXPECT_TRUE(on_card("20121204_000000_N.mp4"));
}

// When the recorder stops, deleting stops, except for a full card: its last recording still needs
// room to be finished and indexed.
TEST_F(CardSpaceTest, OnlyAFullCardStopStillMakesRoom) {
  const struct {
    CLOSE_TYPE reason;
    bool frees;
  } cases[] = {{CLOSE_NOSPACE, true}, {CLOSE_NORMAL, false}, {CLOSE_SDFORMAT, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    closeapp_flag = 0;
    rec("20121204_000000_N.mp4", 400000);
    rec("20121204_000100_N.mp4", 200000);
    leave_free(0);
    reclist_reset();
    reclist_set_current("/mnt/mmc/Roadlens/Record/20121204_000100_N");
    closeapp_flag = c.reason;
    card_space_init();
    EXPECT_EQ(make_diskfreespace(), 0);
    EXPECT_EQ(!on_card("20121204_000000_N.mp4"), c.frees);
    EXPECT_TRUE(on_card("20121204_000100_N.mp4"));  // never the file being written
    EXPECT_EQ(card_free_bytes() > 0, c.frees);
  }
}

TEST_F(CardSpaceTest, ByTypeQuotasAfterThePassWithTheStoragePromptOnce) {
  card_space_cfg.overwrite = 0;
  card_space_cfg.storage_shortage = 1;
  card_space_cfg.Protected_Parking = 0;
  card_space_cfg.Protected_Event = 60;
  card_space_cfg.Protected_Normal = 40;
  card_space_cfg.byte_rate = 1;
  const V files = {"20121204_000000_P.mp4", "20121204_000100_N.mp4", "20121204_000200_P.mp4",
                   "20121204_000300_E.mp4"};
  for (const auto &f : files) rec(f, 10000);
  ASSERT_EQ(card_space_init(), 0);
  EXPECT_EQ(on_card_names(files), files);  // before the pass only the free-space rule applies
  ASSERT_EQ(checking_card_space(), 0);
  EXPECT_EQ(card_space_checked, 3);
  EXPECT_EQ(on_card_names(files), (V{"20121204_000100_N.mp4", "20121204_000300_E.mp4"}));
  EXPECT_EQ(g_prompts, 1);
  EXPECT_EQ(rec_space.total[REC_KIND_P], 0u);
  EXPECT_EQ(rec_space.total[REC_KIND_E], 10000u);
  EXPECT_EQ(rec_space.total[REC_KIND_N], 10000u);
  // A new parking recording is over its share at the next enforcement; no second prompt.
  rec("20121204_000400_P.mp4", 10000);
  ASSERT_EQ(insert_recfilelist("20121204_000400_P.mp4"), 1);
  EXPECT_EQ(rec_space.total[REC_KIND_P], 10000u);
  EXPECT_EQ(card_space_handler(), 0);
  EXPECT_FALSE(on_card("20121204_000400_P.mp4"));
  EXPECT_EQ(g_prompts, 1);
}

// Small card: every limit wraps and keeps its files, yet the next recording still gets room.
TEST_F(CardSpaceTest, ByTypeOnASmallCardStillMakesRoom) {
  card_space_cfg.overwrite = 0;
  card_space_cfg.normal_recording_filesize = 3;
  card_space_cfg.g3_event_recording_filesize = 3;
  const V files = {"20121204_000000_E.mp4", "20121204_000100_N.mp4", "20121204_000200_P.mp4",
                   "20121204_000300_N.mp4"};
  for (const auto &f : files) rec(f, 200000);
  leave_free(2000000);
  ASSERT_EQ(card_space_init(), 0);
  ASSERT_EQ(checking_card_space(), 0);
  EXPECT_EQ(on_card_names(files), files);
  leave_free(100000);
  EXPECT_EQ(card_space_handler(), 0);
  EXPECT_EQ(on_card_names(files), (V{"20121204_000200_P.mp4", "20121204_000300_N.mp4"}));
  EXPECT_EQ(closeapp_flag.load(), 0u);
}

TEST_F(CardSpaceTest, AnEmptyRecordFolderEndsThePassWithZeroTotals) {
  card_space_cfg.overwrite = 0;
  ASSERT_EQ(card_space_init(), 0);
  ASSERT_EQ(checking_card_space(), 0);
  for (int k = 0; k < 3; k++) EXPECT_EQ(rec_space.total[k], 0u);
  EXPECT_EQ(reclist_count(), 0);
}

TEST_F(CardSpaceTest, AnUnreadableRecordFolderLeavesAnEmptyWorkingList) {
  ASSERT_EQ(system(("rm -rf '" + b.host("/mnt/mmc/Roadlens/Record") + "'").c_str()), 0);
  EXPECT_EQ(card_space_init(), -1);
  EXPECT_NE(card_log().find("EOUT6-0\n"), std::string::npos);
  EXPECT_EQ(checking_card_space(), 0);
  b.write_file("/mnt/mmc/Roadlens/Record/20121204_000000_N.mp4", "x");
  EXPECT_EQ(insert_recfilelist("20121204_000000_N.mp4"), 1);
}

// A card that stays full whatever is deleted (it reports no free space): the first deletion that
// frees nothing stops all deleting, under either policy and whatever asked for room; the card fault
// is logged and the recorder stops as for a card error. Nothing more goes, events least of all.
TEST_F(CardSpaceTest, ACardThatDoesNotFreeStopsTheDeletingAtOnce) {
  const V files = {"20121204_000000_N.mp4", "20121204_000100_E.mp4", "20121204_000200_N.mp4",
                   "20121204_000300_E.mp4", "20121204_000400_N.mp4"};
  const struct {
    char overwrite;
    CLOSE_TYPE reason;  // the stop reason when room is asked for
  } cases[] = {{1, CLOSE_RUNNING}, {1, CLOSE_NOSPACE}, {0, CLOSE_RUNNING}, {0, CLOSE_NOSPACE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("overwrite ") + char('0' + c.overwrite) + " reason " + std::to_string(c.reason));
    closeapp_flag = 0;
    card_space_cfg.overwrite = c.overwrite;
    for (const auto &f : files) rec(f, 200000);
    reclist_reset();
    reclist_set_current("/mnt/mmc/Roadlens/Record/20121204_000400_N");
    ASSERT_EQ(card_space_init(), 0);
    if (c.overwrite == 0) {
        ASSERT_EQ(checking_card_space(), 0);
    }
    const std::string nand_before = nand_log();
    board::state()->card_full = 1;
    closeapp_flag = c.reason;
    if (c.reason == CLOSE_NOSPACE) make_diskfreespace();
    else card_space_handler();
    EXPECT_EQ(on_card_names(files).size(), files.size() - 1) << "one deletion, then no more";
    EXPECT_TRUE(on_card("20121204_000100_E.mp4"));
    EXPECT_TRUE(on_card("20121204_000300_E.mp4"));
    EXPECT_TRUE(card_space_stuck());
    EXPECT_EQ(closeapp_flag.load(), static_cast<unsigned long>(CLOSE_CHECKSD));
    const std::string logged = nand_log().substr(nand_before.size());
    EXPECT_NE(logged.find("card fault: deleting "), std::string::npos) << logged;
    EXPECT_NE(logged.find("20121204_000000_N.mp4 (200000 bytes) freed no space"), std::string::npos) << logged;
    // Asked again (the next recording, the background pass): nothing more is deleted.
    closeapp_flag = CLOSE_NOSPACE;
    make_diskfreespace();
    EXPECT_EQ(closeapp_flag.load(), static_cast<unsigned long>(CLOSE_CHECKSD));
    closeapp_flag = 0;
    card_space_handler();
    EXPECT_EQ(on_card_names(files).size(), files.size() - 1);
    board::state()->card_full = 0;
    for (const auto &f : files) unlink(b.host("/mnt/mmc/Roadlens/Record/" + f).c_str());
  }
  // The next start trusts the card again.
  closeapp_flag = 0;
  card_space_cfg.overwrite = 1;
  ASSERT_EQ(card_space_init(), 0);
  EXPECT_FALSE(card_space_stuck());
}
