// Motion detection in parking mode. The AV server analyses the picture; this configures it,
// listens for its motion reports on the motion queue (key 200) and turns them into the motion
// flag that the recording thread acts on while the recorder is in parking mode.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct MainBB;

// 1 = motion seen in parking mode; the recording thread tests and clears it under the mutex.
extern uint8_t mod_status_flag;
extern pthread_mutex_t mod_status_flag_mutex;
// Returns the motion flag and clears it, under its mutex.
int mod_status_take();
// Clears the motion flag (video_init does so before the threads start).
void mod_status_clear();

// 1: parking recordings are disabled and motion is ignored.
extern std::atomic<int> parking_norecord_flag;

// Configures detection from the configuration: parking recordings are on when a share of the card
// is kept for them (Protected_Parking != 0) or overwriting is off (overwrite != 1); then a motion
// sensitivity of 1..100 is sent to the AV server. Returns 0.
int motion_init(MainBB *main);
// The motion thread: waits for the AV server's reports until the application stops. -1 when the
// queue cannot be opened or a receive fails, else 0.
int motion_main();
// motion_main as a pthread start routine (its result is the return value cast to a pointer).
void *motion_thread_main(void *);
extern pthread_t motion_thread;

// Starts the acceleration thread (sen_3g_init) and the motion thread, as video_init does once the
// ring buffer exists. 0 (a thread that cannot be started is logged, as video_init goes on).
int sensors_start_threads(MainBB *main);
