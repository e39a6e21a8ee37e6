// The recorder's LED manager: other parts choose a named pattern (a recording index for the red
// and green recording LEDs, a security index for the security LED) and the LED thread turns the
// patterns into blink modes every 100 ms for the blink engine (led.h).
#pragma once

#include <pthread.h>

#include "led.h"

enum LED_TYPE {
  LED_RECORD_OFF = 8,
  LED_RECORD_ON = 9,
  LED_SD_BLINK = 13,
  LED_NORMAL_REC = 14,
  LED_MANUAL_REC = 15,
  LED_EVENT_REC = 16,
  LED_MOTION_REC = 17,
  LED_POWER_EJECT = 18,
  LED_POWER_EJECT_REC_RED = 19,
  LED_SECURITY_ON = 24,
  LED_SECURITY_OFF = 25,
};

// The chosen patterns, guarded by led_set_flag_mutex (starting at 9 and 24).
extern int led_rec_index;
extern int led_sec_index;
extern pthread_mutex_t led_set_flag_mutex;
extern pthread_mutex_t led_control_flag_mutex;

void led_rec_index_set(int index);
void led_sec_index_set(int index);

// One pass of the LED thread without its heartbeat and pause: applies a changed pattern and
// runs one step of the blink engine, all under led_set_flag_mutex.
void led_manager_pass(void);
// The LED thread's body (runs until the process ends).
void *led_blink_main(void *arg);
