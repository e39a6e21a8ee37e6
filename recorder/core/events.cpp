// Start of the button, power and LED threads (see events.h).
#include "events.h"

#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "button.h"
#include "led_manager.h"
#include "log.h"
#include "platform/plat.h"
#include "power.h"

// Opens the live-view message queue, then starts three threads from one table so that they share
// the same error report and pause. led_blink_main and power_main detach themselves, so their ids
// must not be joined.
pthread_t button_thread;
pthread_t power_thread;
pthread_t led_blink_thread;
int VodLiveID = -1;

int event_start(void) {
  VodLiveID = msgget(VOD_LIVE_KEY, IPC_CREAT | 0666);
  struct Start {
    pthread_t *id;
    void *(*body)(void *);
    const char *code, *what;
  } starts[] = {
      {&button_thread, button_main, "EOUT4-0", "pthread_create : button_thread"},
      {&power_thread, power_main, "EOUT4-1", "pthread_create : power_thread"},
      {&led_blink_thread, led_blink_main, "EOUT4-2", "pthread_create : led_blink_main"},
  };
  for (const Start &s : starts) {
    int rc = pthread_create(s.id, nullptr, s.body, nullptr);
    // pthread_create returns its error number instead of setting errno, so rc goes to strerror.
    if (rc != 0) {
      LOG_AT(LOG_NAND, "%s\n", s.code);
      fprintf(stderr, "%s: %s\n", s.what, strerror(rc));
    }
    plat_usleep(1000);
  }
  return 0;
}
