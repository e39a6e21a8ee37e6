// The sensors' hooks into the rest of the recorder (see sensor_hooks.h).
#include "sensor_hooks.h"

#include <stdio.h>

std::atomic<unsigned> sensor_liveness_word{0};

namespace {

void default_prompt(SENSOR_PROMPT p) { printf("[sensors] prompt %s\n", sensor_prompt_name(p)); }
void default_led(SENSOR_LED i) { printf("[sensors] security LED %s\n", sensor_led_name(i)); }
// An atomic OR, so threads setting different bits at the same time lose none. Relaxed order is
// enough because the word publishes no other data.
void default_liveness(unsigned bit) { sensor_liveness_word.fetch_or(bit, std::memory_order_relaxed); }
int default_revision() { return 0; }
int default_gps_enable() { return 0; }

// Starts complete and is only overwritten by non-null members, so callers need no null check.
SENSOR_HOOKS g_hooks = {default_prompt, default_led, default_liveness, default_revision, default_gps_enable};

}  // namespace

// A null member keeps whatever is in force, which after an earlier call may be an installed
// function instead of the default.
void sensors_set_hooks(const SENSOR_HOOKS *h) {
  if (!h) return;
  if (h->play_prompt) g_hooks.play_prompt = h->play_prompt;
  if (h->set_security_led) g_hooks.set_security_led = h->set_security_led;
  if (h->liveness) g_hooks.liveness = h->liveness;
  if (h->board_revision) g_hooks.board_revision = h->board_revision;
  if (h->gps_enable) g_hooks.gps_enable = h->gps_enable;
}

const SENSOR_HOOKS *sensors_hooks() { return &g_hooks; }

const char *sensor_prompt_name(SENSOR_PROMPT p) {
  switch (p) {
    case SENSOR_PROMPT_MOTION_ON: return "KEY_SET_MOTION_ON";
    case SENSOR_PROMPT_MOTION_OFF: return "KEY_SET_MOTION_OFF";
    case SENSOR_PROMPT_GPS_LOCK: return "GPS_LOCK";
  }
  // Reached only by a value outside the enum.
  return "?";
}

const char *sensor_led_name(SENSOR_LED i) {
  return i == SENSOR_LED_SECURITY_ON ? "LED_SECURITY_ON" : "LED_SECURITY_OFF";
}
