// Process-wide stop and power words shared by every thread of a program (and read by the log
// facility to choose its destination). Words written by one thread and read by others without a
// lock are atomics with relaxed order.
#pragma once

#include <atomic>
#include <pthread.h>

// The recorder's stop reason; 0 while running.
enum CLOSE_TYPE : unsigned long {
  CLOSE_RUNNING = 0,
  CLOSE_NORMAL = 1,
  CLOSE_STORAGE = 2,
  CLOSE_CHECKSD = 3,    // card read-only
  CLOSE_TOOFAST = 4,
  CLOSE_NOSPACE = 5,    // card full
  CLOSE_SDEIO = 6,      // card I/O error
  CLOSE_SDFORMAT = 7,   // card format requested
  CLOSE_SDFORMAT2 = 8,  // recording stopped for the format
};

extern std::atomic<unsigned long> closeapp_flag;
// 0 while external power is present, 1 after a loss was confirmed (written by the power thread).
extern std::atomic<unsigned long> power_status_flag;
extern pthread_mutex_t power_status_mutex;

// True when the card must not be written (stop reason 3 or 6).
inline bool card_untrusted() {
  unsigned long c = closeapp_flag.load(std::memory_order_relaxed);
  return c == CLOSE_CHECKSD || c == CLOSE_SDEIO;
}

// Liveness bits of the supervised loops, guarded by echo_thre_mutex: each loop ORs its bit in on
// every pass; the watchdog feeds the hardware only when all six are set, then clears the word.
enum ECHO_THRE_BIT : int {
  ECHO_MAIN = 0x01,       // frame intake loop
  ECHO_RECORD = 0x02,     // recording thread
  ECHO_BUTTON = 0x04,     // button thread
  ECHO_POWER = 0x08,      // power thread
  ECHO_LED = 0x10,        // LED thread
  ECHO_SENSOR = 0x20,     // acceleration thread
  ECHO_ALL = 0x3f,
};
extern int echo_thre_flag;
extern pthread_mutex_t echo_thre_mutex;
// ORs `bit` into echo_thre_flag under echo_thre_mutex.
void echo_thre_set(int bit);
