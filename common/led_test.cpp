// The LED blink engine: the level sequence of each mode, and pins written only when a level
// changes (a pin file holding a mark the engine never writes shows which pins were left alone).
#include "led.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "test_board.h"

namespace {

class LedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every LED dark and driven dark, then each pin file marked.
    for (int n = 0; n < BIT_LEDMAX_NUM; n++) led_mode(n, LEDMODE_OFF);
    led_task();
    led_all_init();
    for (int n = 0; n < BIT_LEDMAX_NUM; n++) mark(n);
  }
  void mark(int led) { board_.write_file(value_path(led), "-\n"); }
  std::string value_path(int led) { return "/sys/class/gpio/gpio" + std::to_string(led_table[led]) + "/value"; }
  // The pin file's first character: '0', '1', or '-' when the engine has not written it.
  char pin(int led) { return board_.read_file(value_path(led))[0]; }
  TestBoard board_;
};

TEST_F(LedEngine, PinsOfTheLeds) {
  EXPECT_EQ(led_table[LED_SECURITY], 61);
  EXPECT_EQ(led_table[LED_RECORD], 63);
  EXPECT_EQ(led_table[LED_MIC], 64);
  EXPECT_EQ(led_table[LED_RECORD_GREEN], 57);
}

TEST_F(LedEngine, BlinkPhasesLastTheirTicksStartingLit) {
  struct Case {
    int ticks;
    const char *levels;  // the pin after each step
  } cases[] = {
      {1, "1010101010"},
      {2, "1100110011"},
      {5, "1111100000111"},
      {10, "11111111110000000000111"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ticks);
    led_mode(LED_RECORD, LEDMODE_OFF);
    led_task();
    led_mode(LED_RECORD, LEDMODE_BLINK);
    led_blink_timeset(LED_RECORD, c.ticks);
    led_blink_reset(LED_RECORD);
    led_onoff(LED_RECORD, 0);
    std::string seen;
    for (size_t i = 0; i < strlen(c.levels); i++) {
      led_task();
      seen += pin(LED_RECORD);
    }
    EXPECT_EQ(seen, c.levels);
  }
}

TEST_F(LedEngine, OneShotBlinkLightsOncedThenTurnsOff) {
  led_mode(LED_MIC, LEDMODE_BLINK_ONE);
  tled[LED_MIC].off_time.store(2);
  tled[LED_MIC].timer.store(3);
  tled[LED_MIC].busy.store(1);
  led_onoff(LED_MIC, 1);
  std::string seen;
  for (int i = 0; i < 6; i++) {
    led_task();
    seen += std::to_string(tled[LED_MIC].onoff.load());
  }
  EXPECT_EQ(seen, "110000");
  EXPECT_EQ(tled[LED_MIC].mode.load(), LEDMODE_OFF);
  EXPECT_EQ(tled[LED_MIC].busy.load(), 0);
  EXPECT_EQ(pin(LED_MIC), '0');
}

TEST_F(LedEngine, APinIsWrittenOnlyWhenItsLevelChanges) {
  // Dark from the start: never written.
  for (int i = 0; i < 3; i++) led_task();
  for (int n = 0; n < BIT_LEDMAX_NUM; n++) EXPECT_EQ(pin(n), '-') << "LED " << n;
  // The microphone LED lights: only its pin is written.
  led_mode(LED_MIC, LEDMODE_ON);
  led_task();
  EXPECT_EQ(pin(LED_MIC), '1');
  EXPECT_EQ(pin(LED_SECURITY), '-');
  EXPECT_EQ(pin(LED_RECORD), '-');
  EXPECT_EQ(pin(LED_RECORD_GREEN), '-');
  EXPECT_EQ(led_driven_mask(), 1u << LED_MIC);
  // Same level again: not written again.
  mark(LED_MIC);
  led_task();
  EXPECT_EQ(pin(LED_MIC), '-');
  // A blinking LED is written at each change of phase only.
  led_mode(LED_SECURITY, LEDMODE_BLINK);
  led_blink_timeset(LED_SECURITY, 3);
  led_onoff(LED_SECURITY, 0);
  std::string seen;
  for (int i = 0; i < 7; i++) {
    led_task();
    seen += pin(LED_SECURITY);
    mark(LED_SECURITY);
  }
  EXPECT_EQ(seen, "1--0--1");
  EXPECT_EQ(pin(LED_MIC), '-');
}

TEST_F(LedEngine, InitialisedLedsAreOffWithFiveTickPhases) {
  for (int n = 0; n < BIT_LEDMAX_NUM; n++) {
    EXPECT_EQ(tled[n].mode.load(), LEDMODE_OFF);
    EXPECT_EQ(tled[n].onoff.load(), 1);
    EXPECT_EQ(tled[n].on_time.load(), 5);
    EXPECT_EQ(tled[n].off_time.load(), 5);
    EXPECT_EQ(tled[n].timer.load(), 0);
  }
  // Off mode computes dark at the first step: nothing to drive.
  led_task();
  EXPECT_EQ(led_driven_mask(), 0u);
  for (int n = 0; n < BIT_LEDMAX_NUM; n++) EXPECT_EQ(pin(n), '-');
}

TEST_F(LedEngine, ControlDrivesBitZeroAndRefusesUnknownLeds) {
  EXPECT_EQ(led_control(LED_RECORD_GREEN, 3, 0), 0);
  EXPECT_EQ(pin(LED_RECORD_GREEN), '1');
  EXPECT_EQ(led_control(LED_RECORD_GREEN, 2, 1), 0);
  EXPECT_EQ(pin(LED_RECORD_GREEN), '0');
  testing::internal::CaptureStdout();
  EXPECT_EQ(led_control(BIT_LEDMAX_NUM, 1, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid led index:4"), std::string::npos);
}

}  // namespace
