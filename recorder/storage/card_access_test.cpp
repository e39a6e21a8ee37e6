// Housekeeping tick (log pruning, parking reminder) and the clock check at recording start.
#include "card_access.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "storage_fixture.h"

namespace {

void set_clock(time_t t) {
  struct timeval tv = {t, 0};
  plat_settimeofday(&tv);
}

// The hooks are plain function pointers without a context argument, so their counter and the
// simulated mode are globals, reset in SetUp.
int g_reminders = 0;
int g_parking = 0;
int parking_mode() { return g_parking; }
void reminder() { g_reminders++; }

}  // namespace

// Zeroed timers make the first remove_logfile() of each test prune at once and start the parking
// timer afresh. Both reminder settings begin switched on, and the clock is fixed so that tests can
// step it by exact seconds.
class HousekeepingTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    modannounce_t = logcheck_t = 0;
    g_reminders = 0;
    g_parking = 0;
    housekeeping_cfg = HOUSEKEEPING_CFG{parking_mode, reminder, 1, 1};
    set_clock(1354611907);  // 2012-12-04 09:05:07 (the test board's zone is UTC)
  }
  // Creates "<folder>NAME.log" for `n` dates in November 2012, plus a file that is not a log.
  void logs(const std::string &folder, const std::string &prefix, int n) const {
    for (int d = 1; d <= n; d++) {
      char name[64];
      snprintf(name, sizeof name, "%s201211%02d.log", prefix.c_str(), d);
      b.write_file(folder + name, "x");
    }
    // Its first dot is followed by more than "log", so the filter must pass over it and it must
    // not count towards the number kept.
    b.write_file(folder + prefix + "20121101.log.old", "x");
  }
  // Element d - 1 tells whether the log of November d still exists, so element 0 is the oldest
  // one.
  std::vector<bool> present(const std::string &folder, const std::string &prefix, int n) const {
    std::vector<bool> v;
    for (int d = 1; d <= n; d++) {
      char name[64];
      snprintf(name, sizeof name, "%s201211%02d.log", prefix.c_str(), d);
      v.push_back(b.exists(folder + name));
    }
    return v;
  }
};

TEST_F(HousekeepingTest, PruningKeepsTenCardLogsAndFiveInFlash) {
  logs("/mnt/mmc/Roadlens/System/", "", 12);
  logs("/mnt/mmc/Roadlens/System/nandlog/", "nandlog_", 11);
  logs("/mnt/nand/System/", "nandlog_", 6);
  ASSERT_EQ(remove_logfile(), 0);
  std::vector<bool> card(12, true), copies(11, true), nand(6, true);
  // 12 card logs with 10 kept lose the first two; 11 copies with 10 kept and 6 flash logs with 5
  // kept lose one each.
  card[0] = card[1] = false;
  copies[0] = false;
  nand[0] = false;
  EXPECT_EQ(present("/mnt/mmc/Roadlens/System/", "", 12), card);
  EXPECT_EQ(present("/mnt/mmc/Roadlens/System/nandlog/", "nandlog_", 11), copies);
  EXPECT_EQ(present("/mnt/nand/System/", "nandlog_", 6), nand);
  EXPECT_TRUE(b.exists("/mnt/mmc/Roadlens/System/20121101.log.old"));
  EXPECT_NE(card_log().find("remove log file - /mnt/mmc/Roadlens/System/20121102.log\n"), std::string::npos);
  EXPECT_NE(card_log().find("]OUT2-0\n"), std::string::npos);

  // Nothing more until twelve hours have passed.
  logs("/mnt/mmc/Roadlens/System/", "", 12);
  ASSERT_EQ(remove_logfile(), 0);
  EXPECT_TRUE(b.exists("/mnt/mmc/Roadlens/System/20121101.log"));
  // One second beyond the 43200 s period, counted from the first tick; the call in between
  // returned early and did not restart it.
  set_clock(1354611907 + 43200 + 1);
  ASSERT_EQ(remove_logfile(), 0);
  EXPECT_FALSE(b.exists("/mnt/mmc/Roadlens/System/20121101.log"));
}

TEST_F(HousekeepingTest, PruningAWriteProtectedCardStopsTheTick) {
  logs("/mnt/mmc/Roadlens/System/", "", 12);
  board::state()->card_wp = 1;
  // The first deletion fails with the card protected, so prune_logs returns -2 and the other two
  // folders are not pruned.
  EXPECT_LT(remove_logfile(), 0);
  board::state()->card_wp = 0;
  EXPECT_EQ(closeapp_flag.load(), static_cast<unsigned long>(CLOSE_CHECKSD));
  EXPECT_NE(nand_log().find("EOUT2-1\n"), std::string::npos);
  EXPECT_TRUE(b.exists("/mnt/mmc/Roadlens/System/20121101.log"));
}

TEST_F(HousekeepingTest, ParkingReminderEveryTenMinutesWhenBothSettingsAreOn) {
  struct Case {
    char periodic, no_auto;
    int want;
  } cases[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}};
  for (const auto &c : cases) {
    g_reminders = 0;
    // Zero makes the next call start the timer again; otherwise the time left from the previous
    // row would count.
    modannounce_t = 0;
    housekeeping_cfg.alert_record_periodic = c.periodic;
    housekeeping_cfg.no_auto_parking = c.no_auto;
    g_parking = 1;
    set_clock(1354611907);
    remove_logfile();  // starts the timer
    set_clock(1354611907 + 599);
    remove_logfile();  // under ten minutes: not yet
    EXPECT_EQ(g_reminders, 0);
    // Counted from the first call, because the one at 599 s left the timer alone: 601 s is more
    // than the 600 s limit.
    set_clock(1354611907 + 601);
    remove_logfile();
    EXPECT_EQ(g_reminders, c.want);
  }
  g_parking = 0;
  // Leaving parking mode clears the timer, so the next stay begins a full ten minutes again.
  remove_logfile();
  EXPECT_EQ(modannounce_t, 0u);
}

TEST_F(HousekeepingTest, ClockMovesPastTheNewestRecording) {
  // All the recordings start at 10:15:00, which is 1354616100; the wanted times add 120 s for E,
  // 180 s for N and 60 s for the unknown kind M.
  struct Case {
    const char *newest;  // "" none
    time_t clock;
    time_t want;
  } cases[] = {
      {"20121204_101500_E.mp4", 1325376000, 1354616220},  // 2012-01-01 -> 2012-12-04 10:17:00
      {"20121204_101500_N.mp4", 1325376000, 1354616280},  // normal length 3 minutes
      {"20121204_101500_M.mp4", 1325376000, 1354616160},  // unknown kind: one minute
      {"20121204_101500_E.mp4", 1400000000, 1400000000},  // clock already later: left alone
      {"", 1325376000, 1325376000},                        // no recording: left alone
  };
  for (const auto &c : cases) {
    // Empties the list, so that the row without a recording does not find the one inserted by the
    // row before.
    reclist_reset();
    if (c.newest[0]) {
      rec(c.newest);
      ASSERT_EQ(insert_recfilelist(c.newest), 1);
    }
    set_clock(c.clock);
    check_RTC(3, 2);
    // check_RTC sleeps briefly after setting the clock, so the time read back may be slightly
    // later; two seconds are far less than the one-minute steps between the cases.
    EXPECT_NEAR(static_cast<double>(plat_time()), static_cast<double>(c.want), 2.0) << c.newest;
  }
}
