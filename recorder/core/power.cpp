// The power thread (see power.h).
#include "power.h"

#include <pthread.h>
#include <stdio.h>

#include "bb_config.h"
#include "globals.h"
#include "led_manager.h"
#include "log.h"
#include "pins.h"
#include "platform/plat.h"
#include "vidra_interface.h"
#include "voice_prompt.h"

namespace {
// Polls the cable and power pins and acts on what power_tick decides. power_tick touches only the
// state and the time it is given, so tests can drive it without a board; power_main does the pin,
// flag, LED and restart work, holding power_status_mutex for the power part.
constexpr int kPinGpsPower = 24;
constexpr int kPinPower = 26;
constexpr int kPinAvCable = 27;
constexpr uint64_t kStepMs = 1000;
}  // namespace

void power_state_init(POWER_STATE *s) {
  s->cable_prev = 0;
  s->ullLossStart = 0;
  s->timing = 0;
  s->steps = 0;
}

POWER_ACTION power_tick(POWER_STATE *s, int power_pin, uint64_t now_ms) {
  if (power_pin == 1) {
    // One reading of 1 clears the whole count; any other value counts as lost.
    s->timing = 0;
    s->ullLossStart = 0;
    s->steps = 0;
    return POWER_PRESENT;
  }
  if (!s->timing) {
    s->ullLossStart = now_ms;
    s->timing = 1;
    return POWER_TIMER_STARTED;
  }
  if (now_ms - s->ullLossStart >= kStepMs) {
    // The next step's timer starts on the following pass, not here. With 200 ms passes the steps
    // therefore fall at 1000, 2200 and 3400 ms, and the 16th at 19000 ms.
    s->timing = 0;
    s->ullLossStart = 0;
    s->steps++;
    return POWER_STEP;
  }
  return POWER_WAITING;
}

int power_display_value(int cable, int avout_type) {
  if (cable > 0) return avout_type > 0 ? 2 : 1;
  return 0;
}

void *power_main(void *) {
  if (pthread_detach(pthread_self()) != 0) LOG_AT(LOG_NAND, "EOUT2-0\n");
  POWER_STATE s;
  power_state_init(&s);
  for (;;) {
    echo_thre_set(ECHO_POWER);
    int cable = get_gio_status(kPinAvCable);
    if (cable != s.cable_prev) {
      SetDisplayValue(power_display_value(cable, bb_config_live->avout_type));
      s.cable_prev = cable;
    }
    int power = get_gio_status(kPinPower);
    pthread_mutex_lock(&power_status_mutex);
    // The step timer runs on the monotonic clock: setting the clock (GPS, the RTC) during a loss
    // must neither confirm nor delay a step.
    POWER_ACTION a = power_tick(&s, power, plat_monotonic_ms());
    if (a == POWER_TIMER_STARTED) {
      pthread_mutex_unlock(&power_status_mutex);
      // Skips the pause but cannot spin: timing is now set, so the next pass gets another result.
      continue;
    }
    if (a == POWER_PRESENT) power_status_flag.store(0, std::memory_order_relaxed);
    if (a == POWER_STEP) {
      // steps is 1 just once per loss, so the pin is switched once.
      if (s.steps == 1) set_gio_status(kPinGpsPower, 0);
      if (card_untrusted()) LOG_AT(LOG_NAND, " Power OFF\n");
      else log_msg(LOG_CARD, "Power OFF\n");
      power_status_flag.store(1, std::memory_order_relaxed);
      led_rec_index_set(LED_POWER_EJECT_REC_RED);
    }
    if (s.steps > POWER_RESTART_STEPS) {
      LOG_AT(LOG_AUTO, "OUT2-0\n");
      plat_umount("/mnt/mmc");
      audio_play(EXECPTION_POWER_OFF);
      // audio_play returns at once; this second gives the player thread time before the restart.
      plat_sleep(1);
      reboot_set();
    }
    pthread_mutex_unlock(&power_status_mutex);
    plat_sleep_ms(200);
  }
  return nullptr;
}
