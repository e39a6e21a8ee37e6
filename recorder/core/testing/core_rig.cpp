// core_rig: runs the recorder's board services alone on a board, the way the recorder's start
// runs them, for system tests and for trying them by hand: LEDs initialised with the security LED
// blinking, the button, power and LED threads, the watchdog thread, and the loops this program
// does not have (frame intake, recording, acceleration) reporting alive every 100 ms.
//
//   core_rig [--longkey SECONDS] [--audio-disable] [--avout N] [--led-recording 0|1]
//            [--no-watchdog] [--av] [--play N]...
//
// Prints "closeapp_flag=N" and "power_status_flag=N" on stdout whenever they change. --play asks
// for the prompts in the order given, right after the threads start. --av attaches to the board's
// running AV server first (boardctl av start), as the recorder does, so that the microphone and
// display requests reach it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bb_config.h"
#include "config.h"
#include "events.h"
#include "globals.h"
#include "led_manager.h"
#include "platform/plat.h"
#include "vidra_interface.h"
#include "voice_prompt.h"
#include "watchdog.h"

int main(int argc, char **argv) {
  plat_init(argv[0]);
  static BBConfig cfg;
  config_load_defaults(&cfg);
  bb_config_live = &cfg;
  snprintf(path_sys_lang, sizeof path_sys_lang, "%s/ENG/WOMAN", VOICES_PATH);
  bool watchdog = true, av = false;
  std::vector<unsigned> prompts;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!strcmp(a, "--longkey") && v) cfg.longkey_sec = atoi(argv[++i]);
    else if (!strcmp(a, "--audio-disable")) cfg.audio_disable = 1;
    else if (!strcmp(a, "--avout") && v) cfg.avout_type = atoi(argv[++i]);
    else if (!strcmp(a, "--led-recording") && v) cfg.led_recording = (char)atoi(argv[++i]);
    else if (!strcmp(a, "--no-watchdog")) watchdog = false;
    else if (!strcmp(a, "--av")) av = true;
    else if (!strcmp(a, "--play") && v) prompts.push_back((unsigned)atoi(argv[++i]));
    else {
      fprintf(stderr, "usage: core_rig [--longkey S] [--audio-disable] [--avout N] [--led-recording 0|1] "
                      "[--no-watchdog] [--av] [--play N]...\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (av && VidraDrvInit(VIDRA_RECORDER_ID) != 0) {
    fprintf(stderr, "core_rig: cannot attach to the AV server\n");
    return 1;
  }
  led_all_init();
  led_blink_timeset(LED_SECURITY, 10);
  led_mode(LED_SECURITY, LEDMODE_BLINK);
  event_start();
  if (watchdog && watchdog_start() != 0) perror("pthread_create heartbeat_server_thread");
  for (unsigned p : prompts) audio_play(p);
  printf("core_rig: running\n");
  unsigned long close_seen = 0, power_seen = 0;
  for (;;) {
    echo_thre_set(ECHO_MAIN | ECHO_RECORD | ECHO_SENSOR);
    unsigned long c = closeapp_flag.load(std::memory_order_relaxed);
    unsigned long p = power_status_flag.load(std::memory_order_relaxed);
    if (c != close_seen) printf("closeapp_flag=%lu\n", c);
    if (p != power_seen) printf("power_status_flag=%lu\n", p);
    close_seen = c;
    power_seen = p;
    plat_sleep_ms(100);
  }
}
