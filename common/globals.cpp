// Definitions of the process-wide stop and power words.
#include "globals.h"

std::atomic<unsigned long> closeapp_flag{0};
std::atomic<unsigned long> power_status_flag{0};
pthread_mutex_t power_status_mutex = PTHREAD_MUTEX_INITIALIZER;
