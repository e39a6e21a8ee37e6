// bootkeeper: the boot supervisor. The start-up script runs it before the recorder; it mounts and
// repairs the card, checks the configuration, version record and language against the internal
// flash, sets the clock and zone, hands a verified firmware package over to the flash writer, and
// ends with exit status 100 to have the recorder started.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "audio.h"
#include "boot_flow.h"
#include "keys_leds.h"
#include "log.h"
#include "platform/plat.h"

int main(int, char **argv) {
  plat_init(argv[0]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  plat_system("killall telnetd");
  plat_system("killall inetd");
  LanguagePathSet();
  plat_system("amixer set 'Left PCM' on;amixer set 'PCM' 95%");
  plat_system("/mnt/nand/System/av_server.out DM368 MENUOFF &");

  boot_led_init();
  pthread_t th;
  int rc = pthread_create(&th, nullptr, led_blink_main, nullptr);
  if (rc != 0) {
    LOG_AT(LOG_NAND, "led threads : EOUT0000\n");
    printf("pthread_create fail : led_blink_main %s\n", strerror(rc));
  } else {
    pthread_detach(th);
    rc = pthread_create(&th, nullptr, key_check_main, nullptr);
    if (rc != 0) {
      LOG_AT(LOG_NAND, "led threads : EOUT0001\n");
      printf("pthread_create fail : key_check_main %s\n", strerror(rc));
    } else {
      pthread_detach(th);
    }
  }
  // Without its threads the supervisor goes straight to its end.
  const int status = rc != 0 ? boot_finish() : boot_run();
  // The LED and key threads never end: leave without running destructors under their feet.
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
