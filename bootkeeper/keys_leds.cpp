// Key watcher and LED thread of the boot supervisor.
#include "keys_leds.h"

#include <pthread.h>
#include <stdio.h>

#include "audio.h"
#include "boot_state.h"
#include "led.h"
#include "log.h"
#include "pins.h"
#include "platform/plat.h"

namespace {

// Runs two endless polling loops with a period of about 100 ms, one for the button and one for the
// LEDs. The key loop feeds readings and times to key_watch_step, which keeps its state in a
// KeyWatch, and turns the returned action into a beep or a format request. The LED loop picks up
// the pattern index that led_pattern_set leaves under led_mutex.
constexpr int PIN_POWER_SENSE = 26;
constexpr int PIN_POWER_HOLD = 28;
constexpr int kHoldTicks = 100;  // 10 s in 100 ms periods

pthread_mutex_t led_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_led_index = LED_PATTERN_START;

void blink(int led, int ticks) {
  led_mode(led, LEDMODE_BLINK);
  led_blink_timeset(led, ticks);
}

// Applies a pattern; restarts the blink countdowns of LEDs 1 and 3.
void apply_pattern(int index) {
  if (index == LED_PATTERN_POWER_LOSS) {
    blink(LED_RECORD, 1);
    led_mode(LED_RECORD_GREEN, LEDMODE_OFF);
  } else {
    printf("led_rec_index invalid status:%d\n", index);
  }
  led_blink_reset(LED_RECORD);
  led_blink_reset(LED_RECORD_GREEN);
}

}  // namespace

void key_watch_init(KeyWatch *k) {
  // -1 stands for no reading yet, so the first step cannot report a release.
  k->word = -1;
  k->held_since = 0;
  k->count = 0;
  k->beeped = false;
}

KeyAction key_watch_step(KeyWatch *k, int word, uint64_t now_ms) {
  const bool held = (word & 1) == 0;
  KeyAction action = KEY_NONE;
  // A change in any bit restarts the count. The release branch needs the old count, so it comes
  // before the reset.
  if (word != k->word) {
    if (!held && k->word >= 0) {
      if (k->count <= 9)
        printf("[%s:%d] releassed KEY0 low period :%d00ms\n", __func__, __LINE__, k->count);
      else if (k->count > kHoldTicks) {
        printf("[%s:%d] releassed KEY0 low perioding :%d00ms\n", __func__, __LINE__, k->count);
        action = KEY_FORMAT;
      }
    }
    k->word = word;
    k->count = held ? 1 : 0;
    k->held_since = now_ms;
    k->beeped = false;
  } else if (held) {
    // Derived from elapsed time, not from the number of polls, so late polls do not stretch the
    // hold. 9900 ms gives 100, which beeps; a format on release needs 101, seen at 10000 ms or
    // later.
    k->count = static_cast<int>((now_ms - k->held_since) / 100) + 1;
  }
  // Tests for at least kHoldTicks because a late poll can jump from 99 to 101; beeped limits it to
  // one beep per hold.
  if (held && k->count >= kHoldTicks && !k->beeped) {
    k->beeped = true;
    action = KEY_BEEP;
  }
  return action;
}

void led_pattern_set(int index) {
  pthread_mutex_lock(&led_mutex);
  // Only records the request; the LED loop applies it on a later pass.
  g_led_index = index;
  pthread_mutex_unlock(&led_mutex);
}

void boot_led_init() { led_all_init(); }

void *led_blink_main(void *) {
  for (int pin : {61, 63, 64, 57, PIN_POWER_HOLD}) set_gio_mode(pin, 1);
  for (int led = 0; led < BIT_LEDMAX_NUM; led++) set_gio_status(led_table[led], 1);
  set_gio_mode(PIN_POWER_SENSE, 2);
  for (int led : {LED_SECURITY, LED_RECORD, LED_MIC}) blink(led, 5);
  led_mode(LED_RECORD_GREEN, LEDMODE_OFF);
  int applied = -1;
  for (;;) {
    pthread_mutex_lock(&led_mutex);
    const int index = g_led_index;
    // Applied only on a change, since apply_pattern restarts the blink countdowns and doing so
    // every pass would keep resetting them.
    if (index != applied) {
      apply_pattern(index);
      applied = index;
    }
    led_task();
    // Released before the sleep so that led_pattern_set does not wait out the period.
    pthread_mutex_unlock(&led_mutex);
    plat_sleep_ms(100);
  }
  return nullptr;
}

void *key_check_main(void *) {
  KeyWatch k;
  key_watch_init(&k);
  for (;;) {
    int word = get_button_status();
    if (word < 0) {
      if (word == -1) printf("[kr:%s:%d]DRV_regRead() fail...\n", __func__, __LINE__);
      else fprintf(stderr, " ERROR  (%s|%s|%d): CSL_sysInit()\n", __FILE__, __func__, __LINE__);
      word = 0x1;  // a failed read counts as released
    }
    switch (key_watch_step(&k, word, plat_monotonic_ms())) {
      case KEY_BEEP:
        audio_play(PROMPT_EVENT_BEEP);
        break;
      case KEY_FORMAT:
        // Relaxed order is enough because no other data is handed over with the flag.
        format_request.store(1, std::memory_order_relaxed);
        break;
      case KEY_NONE:
        break;
    }
    plat_sleep_ms(100);
  }
  return nullptr;
}
