// Housekeeping of the recording thread and the clock check at recording start.
//  - remove_logfile: the tick run on every pass of the recording loop: the parking-mode reminder
//    every ten minutes, and every twelve hours the pruning of old log files (10 card logs, 10 NAND
//    logs kept on the card, 5 logs in internal flash).
//  - check_RTC: after a clock reset, moves the clock past the end of the newest recording on the
//    card, so that the next recording is never named earlier than the ones already there.
// (The card remount and the card node lookup, SD_card_remount and access_mmcblkx, live with the
// card error classification in common/card_error.h.)
#pragma once

#include <dirent.h>
#include <stdint.h>

// What the tick needs from the rest of the recorder (set once at start).
// A hook: dashrecd installs these functions at start; storage calls up through them, never into dashrecd.
struct HOUSEKEEPING_CFG {
  int (*parking_mode)();      // 1 in parking mode (may be null: never)
  void (*parking_prompt)();   // plays the parking-mode reminder (may be null)
  char alert_record_periodic; // both 1: the reminder is spoken
  char no_auto_parking;
};
extern HOUSEKEEPING_CFG housekeeping_cfg;

// Timers of the tick (ms since 1970, 0 = not started).
extern uint64_t modannounce_t, logcheck_t;

// Directory-scan filter: a name other than "." and ".." whose part from the first "." on is
// exactly ".log".
int file_select(const struct dirent *entry);

// Deletes the alphabetically first ".log" files of `folder` (a device path ending in "/") until
// `keep` remain. `variant` picks the message codes (0 card logs, 1 card copies of NAND logs,
// 2 internal flash). 0, -1 when the folder cannot be scanned, -2 when a deletion stopped the tick.
int prune_logs(const char *folder, int keep, int variant);

// The housekeeping tick. 0, or negative when the pruning stopped early.
int remove_logfile();

// The clock check; `normal_minutes` and `event_minutes` are the configured file lengths.
int check_RTC(int normal_minutes, int event_minutes);
