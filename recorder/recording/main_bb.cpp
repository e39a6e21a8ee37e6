// The application state and the shared words of the application core.
#include "main_bb.h"

MainBB main_bb;
int echo_thre_flag = 0;
pthread_mutex_t echo_thre_mutex = PTHREAD_MUTEX_INITIALIZER;
int is_morvenTestMode = 0;
unsigned aud_enable = 0;
unsigned char revision_num = 0;
int Gps_enable = 0;

void echo_thre_set(unsigned bit) {
  pthread_mutex_lock(&echo_thre_mutex);
  echo_thre_flag |= static_cast<int>(bit);
  pthread_mutex_unlock(&echo_thre_mutex);
}

int morvenTestMode() { return is_morvenTestMode; }
