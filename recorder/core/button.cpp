// The button thread (see button.h).
#include "button.h"

#include <pthread.h>
#include <stdio.h>

#include "bb_config.h"
#include "globals.h"
#include "led.h"
#include "log.h"
#include "pins.h"
#include "platform/plat.h"
#include "vidra_interface.h"
#include "voice_prompt.h"

void button_state_init(BUTTON_STATE *s, int longkey_sec) {
  s->prev = BUTTON_IDLE;
  s->count = 0;
  s->lockout = 0;
  s->released = 0;
  // The configuration reader keeps longkey_sec in range; a record from anywhere else must not turn
  // a short press into a card format either.
  if (longkey_sec < BB_LONGKEY_MIN_SEC || longkey_sec > BB_LONGKEY_MAX_SEC) longkey_sec = BB_LONGKEY_DEFAULT_SEC;
  // The range check above also keeps this product within int. A hold of 10 s gives 100 ticks.
  s->threshold = longkey_sec * 10;
}

// Bit 0 low means pressed. A release is noticed and judged within the same tick, before the
// counter below is cleared.
BUTTON_EVENT button_tick(BUTTON_STATE *s, int reading, int *count) {
  // A register that cannot be read reads as "nothing pressed", not as a change of every bit
  // (which would count as a short press and switch the microphone).
  if (reading < 0) reading = BUTTON_IDLE;
  BUTTON_EVENT ev = BUTTON_NONE;
  if (reading != s->prev) {
    // Only the reaction to the change is dropped here: counting goes on below, so a press begun in
    // the lock-out but released after it is judged at full length.
    if (s->lockout != 0) {
      printf("(button locked) ....%d00ms remaining...\n", s->lockout);
    } else if (reading & 1) {
      s->released = 1;
    } else {
      s->released = 0;
      s->count = 0;
    }
  }
  if (s->released) {
    *count = s->count;
    // Counts from 10 up to and including the threshold give no event. Ten ticks down count as 9,
    // since the first one is not counted, and are still short.
    if (s->count <= 9) ev = BUTTON_SHORT;
    else if (s->count > s->threshold) ev = BUTTON_LONG;
    s->released = 0;
    s->count = 0;
    s->lockout = BUTTON_LOCKOUT_TICKS;
  }
  // Needs two pressed readings in a row. The equality test makes the beep sound once per press,
  // however long it is held.
  if (!(reading & 1) && !(s->prev & 1)) {
    if (++s->count == s->threshold) ev = BUTTON_BEEP;
  } else {
    s->count = 0;
  }
  if (s->lockout != 0) s->lockout--;
  // Stored during the lock-out too, so an ignored change is not taken for a new one when the
  // lock-out ends.
  s->prev = reading;
  return ev;
}

namespace {

void set_microphone(bool on) {
  SetOsdVoice(on ? 0 : 1);
  plat_system(on ? "/usr/bin/amixer sset 'ADCL',0 on -n -q" : "/usr/bin/amixer sset 'ADCL',0 off -n -q");
  led_mode(LED_MIC, on ? LEDMODE_ON : LEDMODE_OFF);
}

}  // namespace

namespace {
std::atomic<bool> g_button_cancel{false};
}  // namespace

void button_cancel(void) { g_button_cancel.store(true, std::memory_order_relaxed); }

void *button_main(void *) {
  if (pthread_detach(pthread_self()) != 0) LOG_AT(LOG_NAND, "EOUT3-0\n");
  const BBConfig *cfg = bb_config_live;
  bool mic_on = cfg->audio_disable == 0;
  SetOsdVoice(cfg->audio_disable);
  plat_system(cfg->audio_disable == 1 ? "/usr/bin/amixer sset 'ADCL',0 off -n -q"
                                      : "/usr/bin/amixer sset 'ADCL',0 on -n -q");
  led_mode(LED_MIC, mic_on ? LEDMODE_ON : LEDMODE_OFF);

  BUTTON_STATE s;
  button_state_init(&s, cfg->longkey_sec);
  while (closeapp_flag.load(std::memory_order_relaxed) == 0 && !g_button_cancel.load(std::memory_order_relaxed)) {
    echo_thre_set(ECHO_BUTTON);
    // While the flag is 1 no tick runs, so press length and lock-out stand still.
    if (power_status_flag.load(std::memory_order_relaxed) != 1) {
      int count = 0;
      switch (button_tick(&s, get_button_status(), &count)) {
        case BUTTON_SHORT:
          printf("[%s:%d] releassed KEY0 low period :%d00ms\n", __func__, __LINE__, count);
          // Chosen before mic_on flips: a microphone that is on gets the stop prompt.
          audio_play(mic_on ? VOICE_REC_STOP : VOICE_REC_START);
          mic_on = !mic_on;
          set_microphone(mic_on);
          LOG_AT(LOG_AUTO, " \xEC\x9D\x8C\xEC\x84\xB1 : %s\n", mic_on ? "on" : "off");
          break;
        case BUTTON_LONG:
          printf("[%s:%d] releassed KEY0 low perioding :%d00ms\n", __func__, __LINE__, count);
          // Also ends this thread's own loop at its next check.
          closeapp_flag.store(CLOSE_SDFORMAT, std::memory_order_relaxed);
          audio_play(FORMAT_SDCARD);
          break;
        case BUTTON_BEEP:
          audio_play(EVENT_BEEP);
          break;
        case BUTTON_NONE:
          break;
      }
    }
    // This sleep sets the tick length on which the threshold and lock-out counts rest.
    plat_sleep_ms(100);
  }
  printf("[%s:%d] End of Button thread\n", __func__, __LINE__);
  return nullptr;
}
