// The LED blink engine (see led.h).
#include "led.h"

#include <stdio.h>

#include "pins.h"

// Turns each LED's mode into a level once per tick and drives only the pins whose level changed.
// Other threads store modes and times into tled; led_task reads them, advances the timers, gathers
// the lit LEDs in a mask and compares it with the mask last driven. Each field is atomic by
// itself, but a group of stores is not, so a step may see only some of them.
led_mng tled[BIT_LEDMAX_NUM];
const int led_table[BIT_LEDMAX_NUM] = {61, 63, 64, 57};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// Levels last driven, bit n for LED n; only the thread running led_task uses it.
std::atomic<unsigned> g_driven_mask{0};

bool valid(int lednum) { return lednum >= 0 && lednum < BIT_LEDMAX_NUM; }

}  // namespace

void led_mode(int lednum, int mode) {
  if (valid(lednum)) tled[lednum].mode.store(mode, kRelaxed);
}

void led_onoff(int lednum, int onoff) {
  if (valid(lednum)) tled[lednum].onoff.store(onoff, kRelaxed);
}

void led_blink_timeset(int lednum, int intervalBlink) {
  if (!valid(lednum)) return;
  tled[lednum].on_time.store(intervalBlink, kRelaxed);
  tled[lednum].off_time.store(intervalBlink, kRelaxed);
}

void led_blink_reset(int lednum) {
  if (valid(lednum)) tled[lednum].timer.store(0, kRelaxed);
}

void led_all_init(void) {
  for (led_mng &l : tled) {
    l.mode.store(LEDMODE_OFF, kRelaxed);
    l.onoff.store(1, kRelaxed);
    l.on_time.store(5, kRelaxed);
    l.off_time.store(5, kRelaxed);
    l.timer.store(0, kRelaxed);
    l.busy.store(0, kRelaxed);
  }
}

int led_control(unsigned index, unsigned level, unsigned blink_set_flag) {
  (void)blink_set_flag;
  // The index is unsigned, so a negative number arrives as a huge one and is refused here too.
  if (index >= BIT_LEDMAX_NUM) {
    printf("[%s:%d] invalid led index:%u\n", __func__, __LINE__, index);
    return -1;
  }
  set_gio_status(led_table[index], (int)(level & 1));
  return 0;
}

void led_task(void) {
  unsigned mask = 0;
  for (int n = 0; n < BIT_LEDMAX_NUM; n++) {
    led_mng &l = tled[n];
    if (l.timer.load(kRelaxed) > 0) l.timer.fetch_sub(1, kRelaxed);
    switch (l.mode.load(kRelaxed)) {
      case LEDMODE_BLINK:
        // With on_time 5, the step that lights the LED sets the timer to 5 and the fifth step
        // after it counts down to 0 and darkens it: 500 ms lit.
        if (l.timer.load(kRelaxed) == 0) {
          l.busy.store(0, kRelaxed);
          if (l.onoff.load(kRelaxed) == 1) {
            l.onoff.store(0, kRelaxed);
            l.timer.store(l.off_time.load(kRelaxed), kRelaxed);
          } else {
            l.onoff.store(1, kRelaxed);
            l.timer.store(l.on_time.load(kRelaxed), kRelaxed);
          }
        }
        break;
      case LEDMODE_BLINK_ONE:
        // A lit LED goes dark when the timer runs out, waits off_time ticks, then drops to
        // LEDMODE_OFF, so the blink does not repeat.
        if (l.timer.load(kRelaxed) == 0) {
          if (l.onoff.load(kRelaxed) == 1) {
            l.onoff.store(0, kRelaxed);
            l.timer.store(l.off_time.load(kRelaxed), kRelaxed);
          } else {
            l.busy.store(0, kRelaxed);
            l.mode.store(LEDMODE_OFF, kRelaxed);
          }
        }
        break;
      default:
        l.busy.store(0, kRelaxed);
        l.onoff.store(l.mode.load(kRelaxed) == LEDMODE_ON ? 1 : 0, kRelaxed);
        break;
    }
    if (l.onoff.load(kRelaxed) == 1) mask |= 1u << n;
  }
  unsigned old = g_driven_mask.load(kRelaxed);
  // XOR leaves the changed bits: from 0011 to 0110 gives 0101, so only LEDs 0 and 2 are driven.
  if (mask != old) {
    for (int n = 0; n < BIT_LEDMAX_NUM; n++)
      if (((mask ^ old) >> n) & 1) led_control((unsigned)n, (unsigned)tled[n].onoff.load(kRelaxed), 0);
    g_driven_mask.store(mask, kRelaxed);
  }
}

unsigned led_driven_mask(void) { return g_driven_mask.load(kRelaxed); }
