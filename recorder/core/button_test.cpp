// The button's judging, tick by tick: press lengths, the 5 s lock-out, the long-press threshold
// and changes of the other bits of the register.
#include "button.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

// A stretch of identical register readings, in 100 ms ticks.
struct Hold {
  int reading;
  int ticks;
};
constexpr int UP = BUTTON_IDLE, DOWN = BUTTON_IDLE & ~1;

// The events of a reading sequence, as "EVENT@tick(count)" words.
std::string run(int longkey_sec, const std::vector<Hold> &holds) {
  BUTTON_STATE s;
  button_state_init(&s, longkey_sec);
  std::string out;
  int tick = 0;
  for (const Hold &h : holds) {
    for (int i = 0; i < h.ticks; i++, tick++) {
      int count = -1;
      BUTTON_EVENT ev = button_tick(&s, h.reading, &count);
      const char *name = ev == BUTTON_SHORT ? "SHORT" : ev == BUTTON_LONG ? "LONG" : ev == BUTTON_BEEP ? "BEEP" : nullptr;
      if (name == nullptr) continue;
      char word[48];
      if (ev == BUTTON_BEEP) snprintf(word, sizeof word, "%s@%d ", name, tick);
      else snprintf(word, sizeof word, "%s@%d(%d) ", name, tick, count);
      out += word;
    }
  }
  return out;
}

TEST(ButtonTiming, PressLengthsLockOutAndThreshold) {
  struct Case {
    const char *name;
    int longkey_sec;
    std::vector<Hold> holds;
    const char *events;
  } cases[] = {
      {"0.5 s press: short, judged at the release", 10, {{UP, 5}, {DOWN, 5}, {UP, 5}}, "SHORT@10(4) "},
      {"1 s press is the longest short one", 10, {{UP, 1}, {DOWN, 10}, {UP, 2}}, "SHORT@11(9) "},
      {"1.1 s press: nothing", 10, {{UP, 1}, {DOWN, 11}, {UP, 2}}, ""},
      {"second 0.5 s press 3 s later is ignored, one 6 s later toggles",
       10,
       {{UP, 1}, {DOWN, 5}, {UP, 30}, {DOWN, 5}, {UP, 60}, {DOWN, 5}, {UP, 5}},
       "SHORT@6(4) SHORT@106(4) "},
      {"5 s press with longkey 10: nothing", 10, {{UP, 1}, {DOWN, 50}, {UP, 5}}, ""},
      {"10.2 s press: beep at about 10 s, format on release", 10, {{UP, 1}, {DOWN, 102}, {UP, 5}},
       "BEEP@101 LONG@103(101) "},
      {"release on the beep's tick does nothing", 10, {{UP, 1}, {DOWN, 101}, {UP, 5}}, "BEEP@101 "},
      {"longkey 2: beep after about 2 s, any later release formats", 2, {{UP, 1}, {DOWN, 25}, {UP, 2}},
       "BEEP@21 LONG@26(24) "},
      {"longkey 2: a 1.5 s press does nothing", 2, {{UP, 1}, {DOWN, 15}, {UP, 2}}, ""},
      {"press begun in the lock-out, ended after it: judged from its start",
       10,
       {{UP, 1}, {DOWN, 3}, {UP, 45}, {DOWN, 8}, {UP, 3}},
       "SHORT@4(2) SHORT@57(7) "},
      {"press begun in the lock-out, long: judged whole", 2, {{UP, 1}, {DOWN, 3}, {UP, 45}, {DOWN, 30}, {UP, 3}},
       "SHORT@4(2) BEEP@69 LONG@79(29) "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.longkey_sec, c.holds), c.events);
  }
}

// A record that reached the button with a hold outside the accepted seconds (0, negative, one
// whose tick count overflows int) falls back to 10 s: a 1.3 s press never formats the card.
TEST(ButtonTiming, HoldOutsideItsRangeIsTheFactoryHold) {
  for (int longkey_sec : {0, -1, -2147483647, 1, 61, 214748365, 2147483647}) {
    SCOPED_TRACE(longkey_sec);
    EXPECT_EQ(run(longkey_sec, {{UP, 1}, {DOWN, 13}, {UP, 2}}), "");
    EXPECT_EQ(run(longkey_sec, {{UP, 1}, {DOWN, 102}, {UP, 5}}), "BEEP@101 LONG@103(101) ");
  }
}

TEST(ButtonTiming, OtherMaskedBitsAndUnreadableRegister) {
  struct Case {
    const char *name;
    std::vector<Hold> holds;
    const char *events;
  } cases[] = {
      {"another bit changes while the button is up: a short press of 0 ticks", {{UP, 2}, {UP & ~0x10, 3}},
       "SHORT@2(0) "},
      {"another bit changes while held: the press count restarts",
       {{UP, 1}, {DOWN, 30}, {DOWN & ~0x100, 4}, {UP & ~0x100, 2}},
       "SHORT@35(4) "},
      {"unreadable register while up: nothing", {{UP, 2}, {-1, 3}, {UP, 3}}, ""},
      {"unreadable register while held: counts as released", {{UP, 1}, {DOWN, 4}, {-1, 2}}, "SHORT@5(3) "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(10, c.holds), c.events);
  }
}

}  // namespace
