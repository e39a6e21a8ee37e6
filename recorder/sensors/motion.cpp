// Motion detection in parking mode (see motion.h).
#include "motion.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "bb_config.h"
#include "globals.h"
#include "log.h"
#include "platform/plat.h"
#include "sen_3g.h"
#include "vidra_interface.h"
#include "vidra_msg.h"

// Turns motion messages from a System V queue into a one-bit flag for another thread. motion_init
// decides whether parking recordings are on, and motion_main checks that decision and
// mod_mode_flag for each message before it sets the flag. The flag is shared under its mutex and
// holds no count, so several reports between two takes become one.
uint8_t mod_status_flag = 0;
pthread_mutex_t mod_status_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> parking_norecord_flag{0};
pthread_t motion_thread;

int mod_status_take() {
  pthread_mutex_lock(&mod_status_flag_mutex);
  // Read and clear share one lock, so a report arriving in between cannot be lost.
  int v = mod_status_flag;
  mod_status_flag = 0;
  pthread_mutex_unlock(&mod_status_flag_mutex);
  return v;
}

void mod_status_clear() {
  pthread_mutex_lock(&mod_status_flag_mutex);
  mod_status_flag = 0;
  pthread_mutex_unlock(&mod_status_flag_mutex);
}

int motion_init(MainBB *) {
  const BBConfig &c = *bb_config_live;
  // Protected_Parking 0 with overwrite 1 is the one combination that disables parking recordings;
  // 10 with 1 enables them.
  if (c.Protected_Parking != 0 || c.overwrite != 1) {
    parking_norecord_flag.store(0, std::memory_order_relaxed);
    LOG_AT(LOG_CARD, "Record Parking\n");
    // A sensitivity outside 1..100, such as 0, sends nothing to the AV server.
    if (c.mod_sensitivity >= 1 && c.mod_sensitivity <= 100) {
      VidraMotionPrm p = {1, 1, 0, c.mod_sensitivity, 0xFFF};
      VidraSetMotion(&p);
    }
  } else {
    parking_norecord_flag.store(1, std::memory_order_relaxed);
    LOG_AT(LOG_CARD, "No Record Parking\n");
  }
  return 0;
}

int motion_main() {
  int q = msgget(VIDRA_MOTION_MSG_KEY, IPC_CREAT | 0666);
  if (q < 0) {
    LOG_AT(LOG_CARD, "EOUT1-0\n");
    return -1;
  }
  bool first = true;
  while (closeapp_flag.load(std::memory_order_relaxed) == 0) {
    VidraMotionMsg_t m;
    // The size excludes the message type, as msgrcv requires. The call blocks, so a stop is
    // noticed only when a message or a signal arrives.
    if (msgrcv(q, &m, sizeof m.body, VIDRA_MOTION_MSG_TYPE, 0) < 0) {
      if (errno == EINTR) continue;
      LOG_AT(LOG_AUTO, "EOUT1-1\n");
      return -1;
    }
    // The message that woke the thread during a stop must not set the flag.
    if (closeapp_flag.load(std::memory_order_relaxed) != 0) break;
    bool parking = mod_mode_flag.load(std::memory_order_relaxed) == 1;
    if (first) {
      first = false;
      if (!parking) {
        // Detection started with motion_init's parameters; it belongs to parking mode only.
        EnableMotionDetect(0);
        continue;
      }
    }
    if (parking && parking_norecord_flag.load(std::memory_order_relaxed) == 0) {
      pthread_mutex_lock(&mod_status_flag_mutex);
      mod_status_flag = 1;
      pthread_mutex_unlock(&mod_status_flag_mutex);
      plat_sleep_ms(100);
    }
  }
  return 0;
}

void *motion_thread_main(void *) { return (void *)(intptr_t)motion_main(); }

int sensors_start_threads(MainBB *main) {
  // Runs first because it resets mod_mode_flag, which the motion thread reads.
  sen_3g_init(main);
  if (pthread_create(&motion_thread, nullptr, motion_thread_main, nullptr) != 0) {
    LOG_AT(LOG_NAND, "EOUT0-0\n");
    perror("pthread_create : motion_main");
  }
  return 0;
}
