// The recording controller: the recording thread `mvn_main` walks the frame ring buffer in time
// order, one frame per pass, and decides what is recorded:
//  - continuous ("normal") recording in files of the configured length, each opened on a video
//    key frame and closed at the first key frame after its planned end, that key frame opening
//    the next file;
//  - events: an impact or (in parking mode) motion closes the running file, moves the reader
//    back to the key frame about 5 s before the newest one and records an "_E" or "_P" file from
//    there; an event during an event file is absorbed by it unless it comes in its last 10 s;
//    an event seen while the reader is still behind the pre-event point waits (is deferred) until
//    the reader gets there, and keeps its kind;
//  - the acceleration samples of the same time go into the ".3gf" side file;
//  - on a stop request or power loss the file is closed and finished, and the stop reason is
//    handed back to the application core in closeapp_flag.
#pragma once

#include <stdint.h>

#include "bb_buffer.h"
#include "file_format.h"

struct MainBB;

// Liveness bit of the recording thread in the watchdog's word.
constexpr unsigned MVN_LIVENESS_BIT = 2;
// Seconds of pre-event footage asked of the ring buffer.
constexpr unsigned MVN_PREEVENT_SECONDS = 5;
// An event in the last 10 s of an event file starts a new event file after it.
constexpr uint64_t MVN_EVENT_TAIL_MS = 10000;

// What the controller asks of the rest of the recorder (set once at start; null: nothing).
struct MVN_ENV {
  void (*liveness)(unsigned bit);  // OR a bit into the watchdog's liveness word
  int (*test_mode)();              // 1 in test mode (nothing is recorded)
  unsigned aud_enable;             // 1: audio frames are recorded
};
extern MVN_ENV mvn_env;

// Copies the settings of the application state into the recording state. 0.
int mvn_parameter_init(MainBB *main, BBFileFormat *ff);
// Recording state, file list, card-space thread, clock check. 0, -1 when the thread cannot start.
int mvn_start(MainBB *main);
// Record-start prompt, 6 s, then the recording thread. 0, or -1 when it cannot be started.
int mvn_main_start(MainBB *main);
// The recording thread body (argument: the BBFileFormat).
void *mvn_main(void *ff);
// End of the thread: tables freed, LED off, shared segment removed. 0.
int mvn_stop(BBFileFormat *ff);
// Waits until the recording thread has closed its files and ended (at once when it never ran).
// False when it still runs after `timeout_ms` (board ms).
bool mvn_wait_finished(unsigned timeout_ms);
// Moves the acceleration ring's read position to the event start. The just-closed file, when it
// lies wholly inside the pre-roll, is held: it is removed once the event file holds its frames on
// the card (synced after its last frame, or closed whole), kept when the event file is lost.
void mvn_event_buff_reposition(BBFileFormat *ff, uint64_t eventStart);

// ---- the loop, step by step (the thread runs these; tests drive them on one thread) --------
// Resets the controller's state and configures the writer (thread start, steps 2 to 4).
int mvn_begin(BBFileFormat *ff);
enum MVN_PASS { MVN_PASS_NEXT = 0, MVN_PASS_FINAL = 1, MVN_PASS_STEP_E = 2 };
// One pass of the main loop (one frame).
MVN_PASS mvn_pass(BBFileFormat *ff);
// The end of the thread after the loop: final close (unless `direct`), then step E and mvn_stop.
void mvn_finish(BBFileFormat *ff, bool direct);
// The held file (path without extension), "" when none.
const char *mvn_preroll_held();
// True while an event waits for the reader to reach its pre-event point.
bool mvn_event_deferred();
