// Card space manager: the card is a loop recorder. Before every new recording, and once in the
// background after start, the oldest recordings are deleted through the file list so that the new
// one fits. Two policies:
//  - by time: keep six minutes of recording free, deleting the oldest files of any kind;
//  - by record type: each kind (impact, parking, normal) gets a share of the space available for
//    recordings, and the oldest files of a kind over its share are deleted. Until the background
//    pass has measured every file, the by-time rule is used instead.
// Under either policy a new recording always finds room: when the quotas leave less than the
// six-minute reserve free (small cards), the oldest files of any kind go as under the by-time
// rule, so the recorder never stops for a full card that holds deletable recordings.
// A card that does not free (a deletion of a file that held bytes leaves the free space as it was)
// stops all deleting at once: the fault is logged, the recorder stops as for a card error, and no
// further recording is deleted in vain.
#pragma once

#include <stdint.h>

// Settings the manager works with (filled by the recording controller at start).
struct CARD_SPACE_CFG {
  char overwrite;                  // 1 by time, 0 by record type
  char storage_shortage;           // 1: play the storage warning once, on the first quota deletion
  int Protected_Event, Protected_Parking, Protected_Normal;  // percent
  int normal_recording_filesize;   // minutes
  int g3_event_recording_filesize; // minutes
  uint64_t byte_rate;              // bytes per second of recording ((video + audio bit/s) / 8)
  void (*storage_prompt)();        // plays the storage warning (may be null)
};
extern CARD_SPACE_CFG card_space_cfg;

// Quota arithmetic (bytes), unsigned 64-bit as the comparisons are.
struct CARD_SPACE_LIMITS {
  uint64_t reserve;   // six minutes of recording
  uint64_t budget;    // free + the three totals
  uint64_t limit[3];  // indexed by REC_KIND (impact, parking, normal)
};
CARD_SPACE_LIMITS card_space_limits(const CARD_SPACE_CFG &cfg, uint64_t free_bytes, const uint64_t totals[3]);

// Free bytes of the card file system ("/mnt/mmc/"); -1 when it cannot be read.
int64_t card_free_bytes();

// Start of recording: the shared segment, the scan of the Record folder into the file list, and
// the space rule applied once. The handler's result, or -1 when the folder cannot be scanned.
int card_space_init();
// The background pass (thread body). 0, or -1 after too many unreadable files.
int checking_card_space();
// Makes room before a new recording. 0, or -1 when the card's free space cannot be read.
int card_space_handler();
// The free-space rule used under the by-record-type policy until the pass is done.
int prev_card_space_handler();
// Frees space after the card was found full (runs the handler); on a card that does not free,
// leaves the card-error stop reason.
int make_diskfreespace();
// True once a deletion freed nothing on this start's card (then nothing more is deleted and the
// recorder stops as for a card error).
bool card_space_stuck();
// Starts the background pass on its own detached thread; 0 or the pthread error.
int card_space_thread_start();
