// The flash writer's LEDs: numbered patterns on the LED lines, and a blink thread that shows the
// run is alive (GPIO 61 on and off every 100 ms) until it is stopped.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "flashkeeper.h"
#include "pins.h"
#include "platform/plat.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};

void *led_blink_main(void *) {
  if (pthread_detach(pthread_self()) != 0) printf("led_blink_main detach failed\n");
  bool on = false;
  while (!g_stop.load(std::memory_order_relaxed)) {
    on = !on;
    led_set(on ? 1 : 0);
    plat_usleep(100 * 1000);
  }
  led_set(0);
  g_running.store(false);
  return nullptr;
}

}  // namespace

void led_set(int pattern) {
  switch (pattern) {
    case 0:
      set_gio_status(61, 0);
      break;
    case 1:
      set_gio_status(61, 1);
      break;
    case 3:
      set_gio_status(64, 1);
      break;
    case 6:
      set_gio_status(57, 0);
      set_gio_status(63, 1);
      break;
    case 10:
      for (int pin : {57, 61, 62, 63, 64}) set_gio_status(pin, 0);
      printf("[KR:%s:%d] LED_ALL_OFF\n", __func__, __LINE__);
      break;
    default:
      printf("[KR:%s:%d] led_index:%d\n", __func__, __LINE__, pattern);
      break;
  }
}

int led_thread_start(void) {
  g_stop.store(false);
  g_running.store(true);
  pthread_t t;
  int rc = pthread_create(&t, nullptr, led_blink_main, nullptr);
  if (rc != 0) {
    g_running.store(false);
    errno = rc;
    return -1;
  }
  return 0;
}

void led_thread_stop(void) {
  g_stop.store(true);
  // The thread ends within one tick; pattern 0 is its last word.
  while (g_running.load()) plat_usleep(20 * 1000);
}
