// The watchdog thread: every 10 s it feeds the hardware watchdog, but only when all six
// supervised loops have set their liveness bit since the last feed; a stuck loop therefore lets
// the hardware restart the board. It also keeps the telnet services from running.
#pragma once

#include <pthread.h>

extern pthread_t heartbeat_server_thread;

constexpr const char WATCHDOG_DEVICE[] = "/dev/watchdog";
constexpr unsigned WATCHDOG_PERIOD_S = 10;

// One check of the liveness word (caller holds echo_thre_mutex). All six bits set: the word is
// cleared (bit 2 set again in test mode, where no recording thread runs) and 1 is returned, the
// hardware may be fed. Otherwise the word is left as it is, the message code of each missing bit
// is logged in bit order ("EOUT1-3" for bit 0x01 ... "EOUT1-8" for 0x20) and 0 is returned.
int watchdog_check(int *word, bool test_mode);
// watchdog_check in its two halves, so that the thread logs outside echo_thre_mutex: the check
// of the word (caller holds the mutex; *missing gets the bits that were not set, 0 when fed), and
// the messages of the missing bits.
int watchdog_take(int *word, bool test_mode, int *missing);
void watchdog_log_missing(int missing);

// The watchdog thread's body. Ends the process with status 1 when the device cannot be opened.
void *watchdog_main(void *arg);
// Starts it as heartbeat_server_thread. 0, or the pthread_create error (the caller reports it).
int watchdog_start(void);
