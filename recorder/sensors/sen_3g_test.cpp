// The acceleration sensor: register decoding, the chips at the wire, impact thresholds, the
// auto-parking rule and the sample ring.
#include "sen_3g.h"

#include <gtest/gtest.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "globals.h"
#include "i2c_bus.h"
#include "platform/board.h"
#include "platform/board_sensors.h"
#include "platform/plat.h"
#include "sensor_fixture.h"

namespace {

// Fills the history with `s` (20 equal samples: no impact, no movement) and clears the flag.
void settle(const acc_t &s, uint64_t now) {
  for (int i = 0; i < SEN_3G_HISTORY; i++) sen_3g_compare(&s, now);
  // The flag is cleared only after the last of the 20 calls: the first ones may still be compared
  // with other values, such as the zeros left by a reset against z = 100, and raise it.
  sen_3g_event_take();
}

// Reads a register from the file behind the simulated chip, without going through the driver under
// test. 0xEE stands for a file that cannot be opened; a read past the end gives EOF, which the
// cast turns into 0xFF.
uint8_t reg(const SensorFixture &, board::AccelChip chip, int r) {
  std::string f = board::accel_register_file(chip);
  FILE *fp = fopen(f.c_str(), "rb");
  if (!fp) return 0xEE;
  fseek(fp, r, SEEK_SET);
  int c = fgetc(fp);
  fclose(fp);
  return (uint8_t)c;
}

// Mode "r+b" changes one byte in place and keeps the other registers, where "wb" would empty the
// file. It does not create the file, so the chip must be set up first. A failed ASSERT leaves only
// this helper, not the calling test.
void set_reg(board::AccelChip chip, int r, uint8_t v) {
  std::string f = board::accel_register_file(chip);
  FILE *fp = fopen(f.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  fseek(fp, r, SEEK_SET);
  fputc(v, fp);
  fclose(fp);
}

// Polls every 5 ms and stops at the first true result. This matters for conditions that consume
// what they test, such as sen_3g_event_take: they are not called again after succeeding.
bool eventually(const std::function<bool()> &cond, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try, in case the condition came true during the final sleep.
  return cond();
}

}  // namespace

// Worked rows: lsb 0x81, msb 0x40 gives (0x40 << 2) | (0x81 >> 6) = 256 + 2 = 258. For lsb 0x01,
// msb 0x80 the result is 512, which has bit 9 set and so becomes 512 - 1024 = -512. The last two
// rows have bit 0 of lsb clear and must be refused.
TEST(AccDecode, TenBitTwosComplementWithNewDataBit) {
  struct Row {
    uint8_t lsb, msb;
    int rc;
    int16_t value;
  } rows[] = {
      {0xC1, 0x7F, 0, 511},   {0x01, 0x80, 0, -512}, {0x01, 0x00, 0, 0},  {0xC1, 0xFF, 0, -1},
      {0x41, 0x00, 0, 1},     {0x81, 0x40, 0, 258},  {0xC0, 0x7F, -1, 0}, {0x00, 0x80, -1, 0},
  };
  for (const Row &r : rows) {
    int16_t v = 0;
    EXPECT_EQ(acc_decode(r.lsb, r.msb, &v), r.rc) << std::hex << (int)r.lsb << " " << (int)r.msb;
    if (r.rc == 0) {
      EXPECT_EQ(v, r.value) << std::hex << (int)r.lsb << " " << (int)r.msb;
    }
  }
}

TEST(AccChip, FoundAtItsAddressAndSetUpThroughTheRegisters) {
  struct Row {
    board::AccelChip chip;
    uint8_t addr;
    int range_reg, bw_reg;
    uint8_t before_range, before_bw, after_range, after_bw;
  } rows[] = {
      // BMA150: range bits 3..4 = 1 and bandwidth bits 0..2 = 3 share register 0x14; bits 5..7 kept.
      {board::AccelChip::Bma150, 0x70, 0x14, 0x14, 0xE0, 0xE0, 0xEB, 0xEB},
      // BMA250: range (0x0F, bits 0..3) = 5, bandwidth (0x10, bits 0..4) = 12; upper bits kept.
      {board::AccelChip::Bma250, 0x30, 0x0F, 0x10, 0xA3, 0xE1, 0xA5, 0xEC},
  };
  for (const Row &r : rows) {
    SensorFixture fx;
    board::AccelProfile p;
    p.chip = r.chip;
    ASSERT_EQ(board::accel_write(p), 0);
    // The upper bits are preset so that a set-up that overwrites the whole register, instead of
    // only its field, shows up in the final comparison.
    set_reg(r.chip, r.range_reg, r.before_range);
    set_reg(r.chip, r.bw_reg, r.before_bw);
    ASSERT_EQ(acc_init(), 0);
    EXPECT_EQ(I2C_ADDR, r.addr);
    if (r.chip == board::AccelChip::Bma150) {
      // Both fields live in one register, so the second call must keep what the first wrote: 0xE0
      // + (1 << 3) + 3 = 0xEB.
      EXPECT_EQ(set_range(1), 0);
      EXPECT_EQ(set_bandwidth(3), 0);
    } else {
      // Separate registers here: 0xA3 with its low four bits replaced by 5 is 0xA5, and 0xE1 with
      // its low five bits replaced by 12 is 0xEC.
      EXPECT_EQ(set_range(5), 0);
      EXPECT_EQ(set_bandwidth(12), 0);
    }
    EXPECT_EQ(reg(fx, r.chip, r.range_reg), r.after_range);
    EXPECT_EQ(reg(fx, r.chip, r.bw_reg), r.after_bw);
    acc_t a;
    ASSERT_EQ(read_accel_xyz16(&a), 0);
    EXPECT_EQ(a.x, board::kAccelRest[0]);
    EXPECT_EQ(a.y, board::kAccelRest[1]);
    EXPECT_EQ(a.z, board::kAccelRest[2]);
    // The sensor stops delivering new data: every read fails.
    ASSERT_EQ(board::accel_set_mode(board::AccelMode::Fail), 0);
    EXPECT_EQ(read_accel_xyz16(&a), -1);
  }
}

TEST(AccChip, NoneAnswersAndNothingIsWritten) {
  SensorFixture fx;
  board::AccelProfile p;
  p.chip = board::AccelChip::None;
  ASSERT_EQ(board::accel_write(p), 0);
  EXPECT_EQ(acc_init(), -1);
  EXPECT_EQ(I2C_ADDR, 0);
  EXPECT_EQ(set_range(5), -1);
  acc_t a;
  EXPECT_EQ(read_accel_xyz16(&a), -1);
}

TEST(AccChip, ImpactIsOneJumpSeenByTheNextSamples) {
  SensorFixture fx;
  ASSERT_EQ(acc_init(), 0);
  ASSERT_EQ(board::accel_impact(300, -200, 50), 0);
  // The jump is visible for exactly kAccelImpactReads reads; the read after the loop must be back
  // at the resting value. The z offset is added to the resting z.
  for (int i = 0; i < board::kAccelImpactReads; i++) {
    acc_t a;
    ASSERT_EQ(read_accel_xyz16(&a), 0);
    EXPECT_EQ(a.x, 300);
    EXPECT_EQ(a.y, -200);
    EXPECT_EQ(a.z, board::kAccelRest[2] + 50);
  }
  acc_t a;
  ASSERT_EQ(read_accel_xyz16(&a), 0);
  EXPECT_EQ(a.x, board::kAccelRest[0]);
}

TEST(AccChipDeath, MissingSmbusFunctionEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SensorFixture fx;
  char mask[32];
  // Offers every function of the mask except the word read, so that the missing one alone must
  // stop the program.
  snprintf(mask, sizeof mask, "%lx\n",
           (unsigned long)(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL) & ~(unsigned long)I2C_FUNC_SMBUS_READ_WORD_DATA);
  fx.board().write_file("/.board/i2c/0-funcs", mask);
  uint16_t w[3];
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message is printed on the console (stdout)
        i2c_read16(0x30, 2, w, 3);
      },
      ::testing::ExitedWithCode(1), "Error: I2C_FUNC_SMBUS_READ_WORD_DATA function is required. Program halted.");
}

// The comparison is strict: with a threshold of 20 a difference of 21 is an impact and 20 is not.
// The sign does not matter, as y = -31 exceeds 30. A threshold of 0 does not switch the axis off:
// a difference of 1 is already an impact.
TEST(Impact, ThresholdsPerModeIncludingZero) {
  struct Row {
    bool parking;
    int tx, ty, tz;      // thresholds of the mode under test
    acc_t sample;        // against a history of (0, 0, 100)
    int impact;
  } rows[] = {
      {false, 20, 30, 30, {21, 0, 100}, 1},  {false, 20, 30, 30, {20, 0, 100}, 0},
      {false, 20, 30, 30, {0, -31, 100}, 1}, {false, 20, 30, 30, {0, 0, 130}, 0},
      {false, 0, 0, 0, {0, 0, 101}, 1},      {false, 0, 0, 0, {0, 0, 100}, 0},
      {true, 80, 80, 80, {81, 0, 100}, 1},   {true, 80, 80, 80, {0, 80, 100}, 0},
      {true, 0, 0, 0, {-1, 0, 100}, 1},
  };
  for (const Row &r : rows) {
    SensorFixture fx;
    sen_3g_reset();
    BBConfig &c = fx.config();
    c.no_auto_parking = 1;
    // The other mode's thresholds are at the opposite extreme, so a mix-up shows.
    c.g3_sensitivity_x = r.parking ? 1000 : r.tx, c.g3_sensitivity_y = r.parking ? 1000 : r.ty;
    c.g3_sensitivity_z = r.parking ? 1000 : r.tz;
    c.g3_modsensitivity_x = r.parking ? r.tx : 0, c.g3_modsensitivity_y = r.parking ? r.ty : 0;
    c.g3_modsensitivity_z = r.parking ? r.tz : 0;
    // Must come after sen_3g_reset, which clears the mode along with the other flags.
    mod_mode_flag = r.parking ? 1 : 0;
    settle({0, 0, 100}, 1000);
    sen_3g_compare(&r.sample, 1100);
    EXPECT_EQ(sen_3g_event_take(), r.impact)
        << (r.parking ? "parking " : "normal ") << r.sample.x << "," << r.sample.y << "," << r.sample.z;
  }
}

TEST(Impact, ComparedWithTheWholeTwoSecondHistory) {
  SensorFixture fx;
  sen_3g_reset();
  fx.config().no_auto_parking = 1;
  fx.config().g3_sensitivity_x = 50;
  settle({0, 0, 0}, 1000);
  // 1.5 s ago the car was at x = 0; since then at 100 (that step itself was an impact).
  acc_t moved = {100, 0, 0};
  // The history is counted in samples, so the repeated time does not matter. After 14 calls it
  // holds 14 entries of 100 and the 6 oldest are still 0, which makes the next sample differ by
  // 100, above the limit of 50.
  for (int i = 0; i < 14; i++) sen_3g_compare(&moved, 1000);
  sen_3g_event_take();
  acc_t same = {100, 0, 0};
  sen_3g_compare(&same, 2500);
  EXPECT_EQ(sen_3g_event_take(), 1) << "equal to the previous sample, but 100 from the one 1.5 s earlier";
  // Twenty more samples push out the last zeros, leaving only entries of 100.
  for (int i = 0; i < SEN_3G_HISTORY; i++) sen_3g_compare(&same, 2600);
  sen_3g_event_take();
  sen_3g_compare(&same, 4700);
  EXPECT_EQ(sen_3g_event_take(), 0) << "two seconds later the step has left the history";
}

namespace {

// Moving samples: x alternates between 0 and `step`, so every sample differs from some sample in
// the history by `step`.
void move(int n, int step, uint64_t now) {
  for (int i = 0; i < n; i++) {
    acc_t s = {(int16_t)(i % 2 == 0 ? step : 0), 0, 0};
    sen_3g_compare(&s, now);
  }
}

}  // namespace

TEST(AutoParking, StillForTenMinutesEntersParkingMode) {
  struct Row {
    int parking_color;
    const char *led;
  } rows[] = {{0, "LED_SECURITY_ON"}, {7, "LED_SECURITY_OFF"}};
  for (const Row &r : rows) {
    SensorFixture fx;
    sen_3g_reset();
    fx.config().led_parkingmode_color = r.parking_color;
    fx.config().alert_record_mod_event = 1;
    const uint64_t t0 = 1000000;
    sen_3g_checkpoint(t0);  // the first sample sets the check point
    EXPECT_EQ(tcheckautoparking_old.load(), t0);
    // One sample short of the 180 that mean driving; the step of 16 is just above the normal-mode
    // limit of 15.
    move(179, 16, t0 + 1000);  // a little movement, not enough for driving
    sen_3g_checkpoint(t0 + SEN_3G_PARKING_CHECK_MS);
    EXPECT_EQ(mod_mode_flag.load(), 0) << "not before more than ten minutes";
    sen_3g_checkpoint(t0 + SEN_3G_PARKING_CHECK_MS + 1);
    EXPECT_EQ(mod_mode_flag.load(), 1);
    EXPECT_EQ(auto_parking_count.load(), 0u);
    EXPECT_EQ(tcheckautoparking_old.load(), t0 + SEN_3G_PARKING_CHECK_MS + 1);
    EXPECT_EQ(fx.events(), (std::vector<std::string>{"KEY_SET_MOTION_ON", r.led}));
  }
}

TEST(AutoParking, DrivingKeepsNormalModeAndStartsANewWindow) {
  SensorFixture fx;
  sen_3g_reset();
  const uint64_t t0 = 1000000;
  sen_3g_checkpoint(t0);
  move(179, 16, t0 + 5000);
  EXPECT_EQ(auto_parking_count.load(), 179u);
  // Reaching 180 clears the counter and moves the check point to t0 + 20000. The check at t0 +
  // 600001 therefore sees only 580001 ms and must not enter parking mode.
  move(1, 16, t0 + 20000);  // the 180th moving sample: the vehicle is moving
  EXPECT_EQ(auto_parking_count.load(), 0u);
  EXPECT_EQ(tcheckautoparking_old.load(), t0 + 20000);
  sen_3g_checkpoint(t0 + SEN_3G_PARKING_CHECK_MS + 1);
  EXPECT_EQ(mod_mode_flag.load(), 0) << "the window started again at the 180th moving sample";
  sen_3g_checkpoint(t0 + 20000 + SEN_3G_PARKING_CHECK_MS + 1);
  EXPECT_EQ(mod_mode_flag.load(), 1);
}

TEST(AutoParking, MovementOfFifteenIsStillAndParkingNeedsMoreThanTwenty) {
  SensorFixture fx;
  sen_3g_reset();
  move(40, 15, 1000);
  EXPECT_EQ(auto_parking_count.load(), 0u) << "15 is not movement in normal mode";
  // The same pattern, one count higher, now counts as movement; 40 samples stay well below the 180
  // that would clear the counter.
  move(40, 16, 1000);
  EXPECT_GE(auto_parking_count.load(), 39u);
  sen_3g_reset();
  mod_mode_flag = 1;
  move(40, 20, 1000);
  EXPECT_EQ(auto_parking_count.load(), 0u) << "20 is not movement in parking mode";
}

TEST(AutoParking, SustainedMovementLeavesParkingMode) {
  SensorFixture fx;
  sen_3g_reset();
  fx.config().led_normalmode_color = 7;
  // A step of 28 lies between the parking-mode movement limit of 20 and this impact threshold of
  // 80, so it counts as movement without raising the flag.
  fx.config().g3_modsensitivity_x = 80;
  const uint64_t t0 = 1000000;
  sen_3g_checkpoint(t0);
  sen_3g_checkpoint(t0 + SEN_3G_PARKING_CHECK_MS + 1);
  ASSERT_EQ(mod_mode_flag.load(), 1);
  // Drops the prompt and LED change of entering parking mode, so that only those of leaving it are
  // compared below.
  fx.clear_events();
  settle({0, 0, 0}, t0);
  move(179, 28, t0 + SEN_3G_PARKING_CHECK_MS + 100);
  EXPECT_EQ(mod_mode_flag.load(), 1);
  EXPECT_EQ(sen_3g_event_take(), 0) << "driving off is not an impact";
  move(1, 28, t0 + SEN_3G_PARKING_CHECK_MS + 18100);
  EXPECT_EQ(mod_mode_flag.load(), 0);
  EXPECT_EQ(fx.events(), (std::vector<std::string>{"KEY_SET_MOTION_OFF", "LED_SECURITY_OFF"}));
}

TEST(AutoParking, OffWhenDisabledAndSilentWithoutTheVoiceSetting) {
  SensorFixture fx;
  sen_3g_reset();
  fx.config().no_auto_parking = 1;
  sen_3g_checkpoint(1000);
  sen_3g_checkpoint(1000 + 2 * SEN_3G_PARKING_CHECK_MS);
  EXPECT_EQ(mod_mode_flag.load(), 0);
  // With auto parking off the check point is not even recorded, so the window starts afresh once
  // it is switched on below.
  EXPECT_EQ(tcheckautoparking_old.load(), 0u);
  move(400, 50, 2000);
  EXPECT_EQ(auto_parking_count.load(), 0u);

  fx.config().no_auto_parking = 0;
  fx.config().alert_record_mod_event = 0;
  sen_3g_checkpoint(1000);
  sen_3g_checkpoint(1000 + SEN_3G_PARKING_CHECK_MS + 1);
  EXPECT_EQ(mod_mode_flag.load(), 1);
  EXPECT_EQ(fx.events(), (std::vector<std::string>{"LED_SECURITY_ON"})) << "no prompt, the LED all the same";
}

TEST(SampleRing, BigEndianSlotsAndAFullRingDropsNewSamples) {
  SensorFixture fx;
  sen_3g_reset();
  acc_t s = {-1, 0, 256};
  ASSERT_EQ(sen_3g_ring_put(&s, 5000), 0);
  const uint8_t want[6] = {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(memcmp(sen_3g_buf[0].axisData, want, 6), 0);
  EXPECT_EQ(sen_3g_buf[0].timeStamp, 5000u);
  EXPECT_EQ(curr3GBufIdx.load(), 0u);
  // Fills the other 149 slots; the write index wraps to slot 0, which has not been taken yet.
  for (int i = 1; i < SEN_3G_RING; i++) ASSERT_EQ(sen_3g_ring_put(&s, 5000 + i), 0);
  EXPECT_EQ(sen3gBufIdx.load(), 0u) << "wrapped";
  acc_t late = {7, 7, 7};
  // The slot is still marked as filled, so the new sample is dropped and the index stays. Once
  // slot 0 is taken, the next put lands there.
  EXPECT_EQ(sen_3g_ring_put(&late, 9999), -1);
  EXPECT_EQ(sen3gBufIdx.load(), 0u);
  EXPECT_EQ(sen_3g_buf[0].timeStamp, 5000u) << "the oldest sample is not overwritten";
  Sen3GBuf got;
  ASSERT_EQ(sen_3g_take(0, &got), 1);
  EXPECT_EQ(sen_3g_take(0, &got), 0);
  ASSERT_EQ(sen_3g_ring_put(&late, 9999), 0);
  EXPECT_EQ(sen_3g_buf[0].timeStamp, 9999u);
  EXPECT_EQ(sen3gBufIdx.load(), 1u);
}

TEST(SamplingThread, SamplesTheBoardAndRaisesTheImpactFlag) {
  SensorFixture fx;
  board::set_speed(5);
  ASSERT_EQ(sen_3g_init(nullptr), 0);
  EXPECT_EQ(I2C_ADDR, BMA250_ADDR);
  EXPECT_TRUE(eventually([] {
    Sen3GBuf s;
    // Byte 5 is the low byte of the big-endian z value.
    return sen_3g_take(0, &s) == 1 && s.axisData[5] == board::kAccelRest[2];
  })) << "no sample of the resting car reached the ring";
  EXPECT_TRUE(eventually([] { return (sensor_liveness_word.load() & SEN_3G_LIVENESS_BIT) != 0; }));
  // The flag must be clear at rest, or the check after the impact would prove nothing.
  EXPECT_EQ(sen_3g_event_take(), 0);
  ASSERT_EQ(board::accel_impact(0, 0, 200), 0);
  EXPECT_TRUE(eventually([] { return sen_3g_event_take() == 1; })) << "the impact did not raise the flag";
  closeapp_flag = CLOSE_NORMAL;
  // The thread must have ended before closeapp_flag is set back, or it could miss the request and
  // run on into later tests.
  pthread_join(sen_3g_thread_handle, nullptr);
  closeapp_flag = CLOSE_RUNNING;
}
