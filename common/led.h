// The LED blink engine: four single-colour LEDs on pins, each with a mode (on, off, blink,
// one blink). One step of the engine (led_task, every 100 ms) turns the modes into levels and
// drives a pin only when its LED's level changes. The recorder's and the boot supervisor's LED
// threads choose the modes; nothing else drives the LED pins.
#pragma once

#include <stdint.h>

#include <atomic>

enum LED_NUM {
  LED_SECURITY = 0,
  LED_RECORD = 1,        // red
  LED_MIC = 2,
  LED_RECORD_GREEN = 3,
  BIT_LEDMAX_NUM = 4,
};

enum LED_MODE {
  LEDMODE_ON = 0,
  LEDMODE_OFF = 1,
  LEDMODE_BLINK = 2,
  LEDMODE_BLINK_ONE = 3,  // one lit phase, then off
};

// One LED. Fields are words other threads may store into without a lock (the microphone LED's
// mode), hence atomics with relaxed order.
struct led_mng {
  std::atomic<int32_t> mode;
  std::atomic<int32_t> onoff;          // computed level: 1 lit, 0 dark
  std::atomic<int32_t> isBlink;        // carries no behaviour
  std::atomic<int32_t> onoff_old;      // carries no behaviour
  std::atomic<int32_t> intervalBlink;  // carries no behaviour
  std::atomic<int32_t> on_time;        // lit phase of a blink, 100 ms ticks
  std::atomic<int32_t> off_time;       // dark phase of a blink, 100 ms ticks
  std::atomic<int32_t> timer;          // ticks left in the current phase
  std::atomic<int32_t> busy;           // cleared by every mode but the one-shot blink
};

extern led_mng tled[BIT_LEDMAX_NUM];
// Pin of each LED: security 61, red 63, microphone 64, green 57.
extern const int led_table[BIT_LEDMAX_NUM];

// Plain field stores.
void led_mode(int lednum, int mode);
void led_onoff(int lednum, int onoff);
// on_time and off_time both to intervalBlink ticks.
void led_blink_timeset(int lednum, int intervalBlink);
// timer to 0.
void led_blink_reset(int lednum);

// Every LED: mode off, onoff 1, on and off time 5, timer 0, busy 0.
void led_all_init(void);
// Drives the LED's pin to bit 0 of `level`. 0, or -1 (after a message) for an LED number of 4 or
// more. blink_set_flag has no effect.
int led_control(unsigned index, unsigned level, unsigned blink_set_flag);
// One step of the blink engine.
void led_task(void);
// The level mask last driven (bit n: LED n lit).
unsigned led_driven_mask(void);
