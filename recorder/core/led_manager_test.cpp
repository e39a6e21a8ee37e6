// The LED manager's patterns: which LEDs light, blink and how fast for each index, pass by pass.
#include "led_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "bb_config.h"
#include "test_board.h"

namespace {

// Drives the LED manager without its thread: a test sets indices, calls led_manager_pass itself
// and reads the resulting levels from tled, so one character stands for one 100 ms pass. The
// manager's remembered indices are file-level state that outlives a test, so SetUp runs a pass
// with both patterns off before each test. Levels are compared exactly where a blink starts
// afresh, and searched for a run where an earlier phase may still be ending.
class LedPatterns : public ::testing::Test {
 protected:
  void SetUp() override {
    config_load_defaults(&cfg_);
    bb_config_live = &cfg_;
    led_all_init();
    led_rec_index_set(LED_RECORD_OFF);
    led_sec_index_set(LED_SECURITY_OFF);
    led_manager_pass();
  }
  // Levels of one LED over `passes` passes ('1' lit, '0' dark).
  static std::string levels(int led, int passes) {
    // Reading advances the blink by one step per character, so a second call carries on where the
    // first one stopped.
    std::string out;
    for (int i = 0; i < passes; i++) {
      led_manager_pass();
      out += static_cast<char>('0' + tled[led].onoff.load());
    }
    return out;
  }
  // Red and green together over `passes` passes ("rg" per pass: "10" red lit, green dark).
  static std::string record_levels(int passes) {
    std::string out;
    for (int i = 0; i < passes; i++) {
      led_manager_pass();
      out += std::to_string(tled[LED_RECORD].onoff.load()) + std::to_string(tled[LED_RECORD_GREEN].onoff.load()) + " ";
    }
    return out;
  }
  TestBoard board_;
  // bb_config_live points here, so a test changes led_recording directly; the manager reads it
  // when it next applies a recording pattern.
  BBConfig cfg_;
};

TEST_F(LedPatterns, RecordingIndices) {
  struct Case {
    int index;
    char led_recording;
    const char *red, *green;  // 24 passes each
  } cases[] = {
      {LED_RECORD_OFF, 1, "000000000000000000000000", "000000000000000000000000"},
      {LED_RECORD_ON, 0, "111111111111111111111111", "111111111111111111111111"},
      {LED_SD_BLINK, 0, "110011001100110011001100", "000000000000000000000000"},
      {LED_NORMAL_REC, 0, "000000000000000000000000", "000000000000000000000000"},
      {LED_NORMAL_REC, 1, "111111111100000000001111", "111111111100000000001111"},
      {LED_EVENT_REC, 0, "000000000000000000000000", "000000000000000000000000"},
      {LED_EVENT_REC, 1, "111110000011111000001111", "000000000000000000000000"},
      {LED_MOTION_REC, 1, "000000000000000000000000", "111110000011111000001111"},
      {LED_POWER_EJECT_REC_RED, 0, "101010101010101010101010", "000000000000000000000000"},
      {LED_MANUAL_REC, 1, "000000000000000000000000", "000000000000000000000000"},
      {LED_POWER_EJECT, 1, "000000000000000000000000", "000000000000000000000000"},
  };
  // With 10 ticks, 24 passes show 10 lit, 10 dark and 4 lit; with 5 ticks they show two full
  // periods and 4 lit.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    SCOPED_TRACE(c.led_recording);
    cfg_.led_recording = c.led_recording;
    // The pass through LED_RECORD_OFF makes each case a change of index. Without it the second
    // LED_NORMAL_REC row would equal the index already applied, and its new led_recording value
    // would not be read.
    led_rec_index_set(LED_RECORD_OFF);
    led_manager_pass();
    led_rec_index_set(c.index);
    std::string red, green;
    for (int i = 0; i < 24; i++) {
      led_manager_pass();
      red += static_cast<char>('0' + tled[LED_RECORD].onoff.load());
      green += static_cast<char>('0' + tled[LED_RECORD_GREEN].onoff.load());
    }
    EXPECT_EQ(red, c.red);
    EXPECT_EQ(green, c.green);
  }
}

TEST_F(LedPatterns, InvalidRecordingIndexIsReported) {
  testing::internal::CaptureStdout();
  // Index 15 is in LED_TYPE but has no case in the pattern switch, so it takes the default branch.
  led_rec_index_set(LED_MANUAL_REC);
  led_manager_pass();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("led_rec_index invalid status:15\n"), std::string::npos);
}

TEST_F(LedPatterns, SecurityBlinkFollowsTheRecordingIndex) {
  cfg_.led_recording = 1;
  led_rec_index_set(LED_EVENT_REC);
  led_sec_index_set(LED_SECURITY_ON);
  EXPECT_EQ(levels(LED_SECURITY, 20), "11111000001111100000");
  // 16 -> 17: the recording LEDs start again from dark, the security LED keeps 5-tick phases.
  led_rec_index_set(LED_MOTION_REC);
  // Green is lit for five passes and dark on the sixth, while red, which blinked for index 16,
  // stays dark.
  EXPECT_EQ(record_levels(6), "01 01 01 01 01 00 ");
  // -> 14: slower, 10-tick phases (once the running phase has ended).
  led_rec_index_set(LED_NORMAL_REC);
  std::string sec = levels(LED_SECURITY, 60);
  // The string is 10 dark, 10 lit, 10 dark and 2 lit. It is searched for because the 60 passes
  // begin inside a phase of the old speed.
  EXPECT_NE(sec.find("00000000001111111111000000000011"), std::string::npos) << sec;
  // A lit run of exactly five passes between dark ones would mean that the old speed was still in
  // use.
  EXPECT_EQ(sec.find("0111110"), std::string::npos) << sec;
}

TEST_F(LedPatterns, SameIndexAgainChangesNothing) {
  cfg_.led_recording = 1;
  led_rec_index_set(LED_NORMAL_REC);
  // Five of the ten lit passes are used up here; the seven below must therefore show the other
  // five and then two dark ones.
  EXPECT_EQ(record_levels(5), "11 11 11 11 11 ");
  led_rec_index_set(LED_NORMAL_REC);
  // The blink goes on where it was; it does not start again from dark.
  EXPECT_EQ(record_levels(7), "11 11 11 11 11 00 00 ");
}

TEST_F(LedPatterns, SecurityOffAtOnceAndUnknownIndexLeavesIt) {
  led_sec_index_set(LED_SECURITY_ON);
  EXPECT_EQ(levels(LED_SECURITY, 3), "111");
  led_sec_index_set(LED_SECURITY_OFF);
  EXPECT_EQ(levels(LED_SECURITY, 1), "0");
  led_sec_index_set(LED_SECURITY_ON);
  // Turning the security LED off sets its mode without resetting the blink, so the test looks for
  // a full lit run and not for an exact start.
  EXPECT_NE(levels(LED_SECURITY, 22).find("1111111111"), std::string::npos);
  testing::internal::CaptureStdout();
  // 26 is neither security index, so the manager prints the message and leaves the LED's mode and
  // timing alone.
  led_sec_index_set(26);
  std::string seen = levels(LED_SECURITY, 30);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("led_sec_index invalid status:26\n"), std::string::npos);
  // The blink goes on as it was, with 10-tick phases.
  EXPECT_NE(seen.find("01111111111"), std::string::npos) << seen;
  // The leading 1 marks the start of the dark phase, so ten dark passes are counted from its edge.
  EXPECT_NE(seen.find("10000000000"), std::string::npos) << seen;
}

// The pattern code does not address LED_MIC, so a recording pattern must not disturb a mode set
// directly.
TEST_F(LedPatterns, MicrophoneLedIsLeftToItsMode) {
  led_mode(LED_MIC, LEDMODE_ON);
  led_rec_index_set(LED_SD_BLINK);
  EXPECT_EQ(levels(LED_MIC, 3), "111");
  led_mode(LED_MIC, LEDMODE_OFF);
  EXPECT_EQ(levels(LED_MIC, 2), "00");
}

}  // namespace
