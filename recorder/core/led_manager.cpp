// The recorder's LED manager (see led_manager.h).
#include "led_manager.h"

#include <stdio.h>

#include "bb_config.h"
#include "config.h"
#include "globals.h"
#include "platform/plat.h"

// Turns two requested pattern indices into LED modes. The setters only store an index under
// led_set_flag_mutex; led_manager_pass compares it with the one applied last, reprograms the LEDs
// on a change and then steps the blink engine. led_blink_main repeats that pass, so a request
// shows at the next pass and not inside the setter.
int led_rec_index = LED_RECORD_ON;
int led_sec_index = LED_SECURITY_ON;
pthread_mutex_t led_set_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t led_control_flag_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Matches no LED_TYPE value, so the first pass applies both patterns.
constexpr int kNoneSeen = 255;
// Indices applied on the previous pass (the LED thread's own, under led_set_flag_mutex).
int g_rec_seen = kNoneSeen;
int g_sec_seen = kNoneSeen;

// The ticks are led_task steps, one per pass: 5 gives about 500 ms lit, then 500 ms dark.
void blink(int led, int ticks) {
  led_mode(led, LEDMODE_BLINK);
  led_blink_timeset(led, ticks);
}

// Relies on the caller having darkened both recording LEDs: a case sets just what must light, and
// LED_RECORD_OFF has nothing to do.
void apply_record_pattern(int index) {
  bool led2 = bb_config_live->led_recording == 1;
  switch (index) {
    case LED_RECORD_OFF:
      break;
    case LED_RECORD_ON:
      led_mode(LED_RECORD, LEDMODE_ON);
      led_mode(LED_RECORD_GREEN, LEDMODE_ON);
      break;
    case LED_SD_BLINK:
      blink(LED_RECORD, 2);
      break;
    case LED_NORMAL_REC:
      if (led2) {
        blink(LED_RECORD, 10);
        blink(LED_RECORD_GREEN, 10);
      }
      break;
    case LED_EVENT_REC:
      if (led2) blink(LED_RECORD, 5);
      break;
    case LED_MOTION_REC:
      if (led2) blink(LED_RECORD_GREEN, 5);
      break;
    case LED_POWER_EJECT_REC_RED:
      blink(LED_RECORD, 1);
      break;
    default:
      printf("led_rec_index invalid status:%d\n", index);
      break;
  }
}

}  // namespace

void led_rec_index_set(int index) {
  pthread_mutex_lock(&led_set_flag_mutex);
  led_rec_index = index;
  pthread_mutex_unlock(&led_set_flag_mutex);
}

void led_sec_index_set(int index) {
  pthread_mutex_lock(&led_set_flag_mutex);
  led_sec_index = index;
  pthread_mutex_unlock(&led_set_flag_mutex);
}

void led_manager_pass(void) {
  pthread_mutex_lock(&led_set_flag_mutex);
  bool rec_changed = led_rec_index != g_rec_seen;
  if (rec_changed) {
    // Both LEDs are cleared because the new pattern may touch one of them: going from 14 to 17
    // must leave red dark.
    for (int led : {LED_RECORD, LED_RECORD_GREEN}) {
      led_mode(led, LEDMODE_OFF);
      led_blink_reset(led);
      led_onoff(led, 0);
    }
    apply_record_pattern(led_rec_index);
  }
  // The security speed depends on the recording index too, so a change of either one comes here.
  if (led_sec_index != g_sec_seen || rec_changed) {
    if (led_sec_index == LED_SECURITY_ON) {
      bool fast = led_rec_index == LED_EVENT_REC || led_rec_index == LED_MOTION_REC;
      blink(LED_SECURITY, fast ? 5 : 10);
    } else if (led_sec_index == LED_SECURITY_OFF) {
      led_mode(LED_SECURITY, LEDMODE_OFF);
    } else {
      printf("led_sec_index invalid status:%d\n", led_sec_index);
    }
    // Remembered even when unknown, so the message is not printed again on every pass.
    g_sec_seen = led_sec_index;
  }
  led_task();
  g_rec_seen = led_rec_index;
  pthread_mutex_unlock(&led_set_flag_mutex);
}

void *led_blink_main(void *) {
  pthread_detach(pthread_self());
  if (config_test_mode) {
    // In test mode every LED blinks alike, and the loop below applies no requested pattern.
    for (int n = 0; n < BIT_LEDMAX_NUM; n++) {
      blink(n, 5);
      led_onoff(n, 0);
      led_blink_reset(n);
    }
  }
  for (;;) {
    echo_thre_set(ECHO_LED);
    if (config_test_mode) {
      pthread_mutex_lock(&led_set_flag_mutex);
      led_task();
      pthread_mutex_unlock(&led_set_flag_mutex);
    } else {
      led_manager_pass();
    }
    plat_sleep_ms(100);
  }
  return nullptr;
}
