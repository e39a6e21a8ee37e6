// The boot supervisor's key watcher (KEY0 held over 10 s asks for a card format) and its LED
// thread (start pattern, power-loss pattern).
#pragma once

#include <stdint.h>

// One KEY0 watcher: the last status word and when the key was first seen held.
struct KeyWatch {
  int word;             // last status word (-1 before the first sample)
  uint64_t held_since;  // ms (monotonic) of the first sample that showed the key held
  int count;            // 100 ms periods the key has been held, the first sample counting as one
  bool beeped;
};

enum KeyAction {
  KEY_NONE = 0,
  KEY_BEEP,    // held for 10 s: play the beep once
  KEY_FORMAT,  // released after more than 10 s: format request
};

void key_watch_init(KeyWatch *k);
// One sample of the status word (masked with 0x777; bit 0 is 1 while released) at `now_ms`.
// The hold is measured on the clock, so samples delayed by a busy system count the same.
KeyAction key_watch_step(KeyWatch *k, int word, uint64_t now_ms);

// LED pattern indices.
constexpr int LED_PATTERN_START = 0;
constexpr int LED_PATTERN_POWER_LOSS = 8;

// Selects an LED pattern (under the LED mutex).
void led_pattern_set(int index);

// Sets the LEDs to their start state (before the LED thread runs).
void boot_led_init();
// Thread bodies: LEDs every 100 ms; KEY0 every 100 ms.
void *led_blink_main(void *);
void *key_check_main(void *);
