// Start of the recorder's board services: the button, power and LED threads.
#pragma once

#include <pthread.h>

extern pthread_t button_thread;
extern pthread_t power_thread;
extern pthread_t led_blink_thread;
// The message queue with key 32554 (created for the live-view service; nothing else uses it).
extern int VodLiveID;
constexpr int VOD_LIVE_KEY = 32554;

// Creates (or opens) the message queue, then starts the button, power and LED threads in that
// order, pausing 1 ms after each. A thread that cannot be created is logged; the others still
// start. Returns 0.
int event_start(void);
