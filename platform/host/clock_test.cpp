// The board's clock: moved by the firmware without touching the PC, sped up for tests.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

TEST(Clock, SettingMovesTheBoardNotThePc) {
  TestBoard b;
  struct timeval tv = {1354611900, 0};  // 2012-12-04 09:05:00 UTC
  ASSERT_EQ(plat_settimeofday(&tv), 0);
  time_t board_now = plat_time();
  EXPECT_GE(board_now, 1354611900);
  EXPECT_LT(board_now, 1354611900 + 5);
  EXPECT_GT(time(nullptr), 1600000000);  // the PC's clock is where it was
  EXPECT_EQ(plat_now_ms() / 1000, (uint64_t)plat_time());
  tv.tv_usec = 1000000;
  EXPECT_EQ(plat_settimeofday(&tv), -1);
}

TEST(Clock, SpeedFactorScalesSleepsAndKeepsMonotonicContinuous) {
  TestBoard b;
  uint64_t mono0 = plat_monotonic_ms();
  struct timeval tv = {1000000000, 0};
  plat_settimeofday(&tv);  // setting the wall clock does not move the monotonic one
  EXPECT_LT(plat_monotonic_ms() - mono0, 1000u);
  board::set_speed(600);
  EXPECT_DOUBLE_EQ(plat_clock_speed(), 600);
  uint64_t t0 = plat_monotonic_ms();
  time_t w0 = plat_time();
  struct timespec h0, h1;
  clock_gettime(CLOCK_MONOTONIC, &h0);
  plat_sleep_ms(60000);  // a board minute: a tenth of a second of PC time
  clock_gettime(CLOCK_MONOTONIC, &h1);
  uint64_t t1 = plat_monotonic_ms();
  EXPECT_GE(t1 - t0, 60000u);
  // Far below the board minute, whatever the load: the sleep itself was shortened.
  EXPECT_LT(h1.tv_sec - h0.tv_sec, 30);
  EXPECT_GE(plat_time() - w0, 59);
  board::set_speed(1);
  EXPECT_GE(plat_monotonic_ms(), t1);
}

// A speed change moves neither clock against the other: programs that stamp with the wall clock
// and time with the monotonic one (the AV server substitute) see one clock. At 1000x every
// microsecond lost between reading the clock and changing its speed would be a board millisecond.
TEST(Clock, SpeedChangesKeepWallAndMonotonicTogether) {
  TestBoard b;
  board::set_speed(1000);
  const int64_t offset = board::wall_minus_monotonic_us();
  for (int i = 0; i < 500; ++i) board::set_speed(i % 2 ? 1000 : 999);
  EXPECT_EQ(offset, board::wall_minus_monotonic_us());
  struct timeval tv = {1000000000, 0};
  plat_settimeofday(&tv);
  EXPECT_NE(offset, board::wall_minus_monotonic_us()) << "a set of the clock must move the offset";
  board::set_speed(1);
}
