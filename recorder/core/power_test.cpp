// The power thread's state machine, driven pass by pass as the thread drives it: a pass that only
// starts the loss timer repeats at once, every other pass is followed by 200 ms.
#include "power.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Outcome {
  std::string steps;   // board ms of each confirmed step, from the start of the loss
  int flag_at_end;     // power_status_flag after power came back (or at the end)
  bool restart;        // more than 15 steps
};

Outcome lose_power(uint64_t loss_ms, uint64_t watch_ms) {
  POWER_STATE s;
  power_state_init(&s);
  Outcome o{"", 0, false};
  int flag = 0;
  const uint64_t start = 5000;  // power present before
  for (uint64_t now = 0; now < start + watch_ms && !o.restart;) {
    bool present = now < start || now >= start + loss_ms;
    POWER_ACTION a = power_tick(&s, present ? 1 : 0, now);
    if (a == POWER_PRESENT) flag = 0;
    if (a == POWER_STEP) {
      flag = 1;
      o.steps += std::to_string(now - start) + " ";
    }
    if (s.steps > POWER_RESTART_STEPS) o.restart = true;
    if (a != POWER_TIMER_STARTED) now += 200;
  }
  o.flag_at_end = flag;
  return o;
}

TEST(PowerStateMachine, LossesOfEachLength) {
  struct Case {
    const char *name;
    uint64_t loss_ms, watch_ms;
    const char *steps;
    int flag_at_end;
    bool restart;
  } cases[] = {
      {"0.8 s: nothing", 800, 3000, "", 0, false},
      {"5 s: a step about every second, cleared when power returns", 5000, 8000, "1000 2200 3400 4600 ", 0, false},
      {"20 s: the 16th step restarts the board", 20000, 25000,
       "1000 2200 3400 4600 5800 7000 8200 9400 10600 11800 13000 14200 15400 16600 17800 19000 ", 1, true},
      {"still out after 10 s: flag up", 30000, 10000, "1000 2200 3400 4600 5800 7000 8200 9400 ", 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = lose_power(c.loss_ms, c.watch_ms);
    EXPECT_EQ(o.steps, c.steps);
    EXPECT_EQ(o.flag_at_end, c.flag_at_end);
    EXPECT_EQ(o.restart, c.restart);
  }
}

TEST(PowerStateMachine, PowerBackClearsTheCount) {
  POWER_STATE s;
  power_state_init(&s);
  uint64_t now = 0;
  for (int i = 0; i < 30; i++, now += 200) power_tick(&s, 0, now);
  EXPECT_GT(s.steps, 0);
  EXPECT_EQ(power_tick(&s, 1, now), POWER_PRESENT);
  EXPECT_EQ(s.steps, 0);
  EXPECT_EQ(s.timing, 0);
  // A new loss starts from the beginning.
  EXPECT_EQ(power_tick(&s, 0, now + 200), POWER_TIMER_STARTED);
  EXPECT_EQ(power_tick(&s, 0, now + 1000), POWER_WAITING);
  EXPECT_EQ(power_tick(&s, 0, now + 1200), POWER_STEP);
  EXPECT_EQ(s.steps, 1);
}

TEST(PowerStateMachine, DisplayValueOfTheCable) {
  EXPECT_EQ(power_display_value(1, 1), 2);
  EXPECT_EQ(power_display_value(1, 0), 1);
  EXPECT_EQ(power_display_value(0, 1), 0);
  EXPECT_EQ(power_display_value(0, 0), 0);
}

}  // namespace
