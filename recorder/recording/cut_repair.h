// The camera's repair of its own cut recordings. A power cut, a card pulled in the middle of a file
// or a card that failed leaves the file being written without its index (no moov). At the next
// start the recorder picks the newest recording of each kind (impact, parking, normal) from the
// file list, before it records anything itself, and repairs those that lack an index, in place and
// in the background once recording runs: the same recovery walk as the PC tool (mp4_recover.h),
// the index appended behind the last whole sample, the cut-off tail dropped. Bounded work: at most
// one file per kind, one file at a time. A repair that would take the room the recording needs is
// skipped and logged; what was repaired and what was dropped is logged.
//
// A cut during a repair loses nothing: the index is written behind the samples and put on the card
// before the mdat size is set and the tail cut off, so until then the file is still a cut file that
// the next start repairs again.
#pragma once

#include <stdint.h>

// Outcome of repairing one file.
enum CUT_REPAIR_RESULT {
  CUT_REPAIR_DONE = 0,       // repaired: the file has its index now
  CUT_REPAIR_WHOLE = 1,      // it had its index already: nothing done
  CUT_REPAIR_SKIPPED = -1,   // not repaired: no room on the card, or the recorder stops
  CUT_REPAIR_FAILED = -2,    // not a recording that can be repaired, or the card failed
  CUT_REPAIR_DROPPED = -3,   // a recording with no whole frame on the card: removed with its side files
};

// Repairs the recording `path` (device path of an ".mp4") in place when it has no index; the file's
// times are kept. `room_bytes`: free space the card must keep beside the index (the recording's
// own reserve). Logs what it did.
int cut_repair_file(const char *path, uint64_t room_bytes);

// Picks the candidates (the newest ".mp4" of each kind in the file list); call once the list is
// built and before the recording thread starts. Returns how many were picked.
int cut_repair_pick();
// Path of the i-th picked file, nullptr past the last.
const char *cut_repair_picked(int i);

// Starts the background repair of the picked files after `delay_ms` (board ms), keeping
// `room_bytes` free. 0, or the pthread_create error.
int cut_repair_start(unsigned delay_ms, uint64_t room_bytes);

// Waits until the background repair has ended (tests), at most `timeout_ms`. False on timeout.
bool cut_repair_wait(unsigned timeout_ms);
