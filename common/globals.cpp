// Definitions of the process-wide stop and power words.
#include "globals.h"

// Defines the process-wide stop, power and liveness words, all zero at start; the mutex keeps
// simultaneous ORs from losing a thread's bit.
std::atomic<unsigned long> closeapp_flag{0};
std::atomic<unsigned long> power_status_flag{0};
pthread_mutex_t power_status_mutex = PTHREAD_MUTEX_INITIALIZER;

int echo_thre_flag = 0;
pthread_mutex_t echo_thre_mutex = PTHREAD_MUTEX_INITIALIZER;

void echo_thre_set(int bit) {
  pthread_mutex_lock(&echo_thre_mutex);
  echo_thre_flag |= bit;
  pthread_mutex_unlock(&echo_thre_mutex);
}
