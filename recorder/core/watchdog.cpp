// The watchdog thread (see watchdog.h).
#include "watchdog.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "config.h"
#include "globals.h"
#include "log.h"
#include "platform/plat.h"

pthread_t heartbeat_server_thread;

int watchdog_take(int *word, bool test_mode, int *missing) {
  *missing = 0;
  if (*word == ECHO_ALL) {
    *word = test_mode ? ECHO_RECORD : 0;
    return 1;
  }
  *missing = ECHO_ALL & ~*word;
  return 0;
}

void watchdog_log_missing(int missing) {
  for (int bit = 0; bit < 6; bit++)
    if (missing & (1 << bit)) log_msg(LOG_AUTO, "[%s:%d]EOUT1-%d\n", "watchdog_main", __LINE__, bit + 3);
}

int watchdog_check(int *word, bool test_mode) {
  int missing;
  const int fed = watchdog_take(word, test_mode, &missing);
  watchdog_log_missing(missing);
  return fed;
}

void *watchdog_main(void *) {
  if (pthread_detach(pthread_self()) != 0) LOG_AT(LOG_NAND, "EOUT1-0\n");
  int fd = plat_open(WATCHDOG_DEVICE, O_WRONLY);
  if (fd < 0) {
    LOG_AT(LOG_NAND, "EOUT1-1\n");
    perror("watchdog");
    exit(1);
  }
  pthread_mutex_lock(&echo_thre_mutex);
  echo_thre_flag = ECHO_ALL;
  pthread_mutex_unlock(&echo_thre_mutex);
  for (;;) {
    plat_system("killall -9 telnetd > /dev/null 2>&1");
    plat_system("killall -9 inetd > /dev/null 2>&1");
    // Every supervised loop takes echo_thre_mutex on each pass: hold it only for the word and
    // the feed. The lines about missing loops go to the card after it is released, so a card
    // that stalls its writes stalls this thread alone.
    int missing = 0;
    bool feed_failed = false;
    pthread_mutex_lock(&echo_thre_mutex);
    if (watchdog_take(&echo_thre_flag, config_test_mode, &missing)) feed_failed = plat_write(fd, "", 1) != 1;
    pthread_mutex_unlock(&echo_thre_mutex);
    watchdog_log_missing(missing);
    if (feed_failed) {
      LOG_AT(LOG_AUTO, "EOUT1-2\n");
      break;  // closed without the magic close: the hardware still restarts the board
    }
    if (power_status_flag.load(std::memory_order_relaxed) == 1 || closeapp_flag.load(std::memory_order_relaxed) != 0) {
      plat_write(fd, "V", 1);
      plat_sleep(1);
      break;
    }
    plat_sleep(WATCHDOG_PERIOD_S);
  }
  LOG_AT(LOG_CARD, "OUT1-0\n");
  plat_close(fd);
  return nullptr;
}

int watchdog_start(void) {
  return pthread_create(&heartbeat_server_thread, nullptr, watchdog_main, nullptr);
}
