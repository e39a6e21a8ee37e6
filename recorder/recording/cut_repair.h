// The camera's repair of its own cut recordings. A power cut, a card pulled in the middle of a file
// or a card that failed leaves the file being written without its index (no moov); a second fault
// before or during the repair leaves several. In the background, once recording runs, the recorder
// reads the head of every recording in the Record folder (listed or not: the card may hold more
// than the file list does), keeps those without a valid index (the recording being written aside),
// and repairs them newest first, one at a time: the same recovery walk as the PC tool
// (mp4_recover.h), the index appended behind the last whole sample, the cut-off tail dropped. A file
// with no whole frame on the card is dropped with its side files through the file list. A repair
// that would take the room the recording needs is skipped and logged; what was found, repaired and
// dropped is logged (the console shows it).
//
// A cut during a repair loses nothing: the index is written behind the samples and put on the card
// before the mdat size is set and the tail cut off, so until then the file is still a cut file that
// the next start finds and repairs again.
//
// The pass keeps its progress in CUT_REPAIR_STATE_FILE (RAM, rewritten whole at each step), for the
// recordings page and for people at the console:
//   state scanning|repairing|done
//   pending|repairing|repaired|dropped|failed|skipped DEVICE-PATH      (one line per cut file)
// "scanning": the heads are being read, any recording of the last run may still be cut.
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

// Where the pass keeps its progress (a device path in RAM).
constexpr const char CUT_REPAIR_STATE_FILE[] = "/tmp/cut_repair";

// Marks the pass as not yet run ("state scanning"); call at start, before recording begins, so
// that nothing reads a state file of an earlier run.
void cut_repair_announce();

// Reads the head of every ".mp4" of the Record folder and keeps, newest first, those without a
// valid index, leaving out the recording being written. Returns how many were found, -1 when the
// folder cannot be read.
int cut_repair_scan();
// Path of the i-th found file (newest first), nullptr past the last.
const char *cut_repair_found(int i);

// What a pass did.
struct CUT_REPAIR_COUNTS {
  int checked, found, repaired, dropped, failed, skipped;
};
// Scans (cut_repair_scan), then repairs the found files newest first, keeping `room_bytes` free.
// Stops early when the recorder stops. Logs the outcome and returns the counts.
CUT_REPAIR_COUNTS cut_repair_pass(uint64_t room_bytes);

// Starts the background pass after `delay_ms` (board ms), keeping `room_bytes` free. 0, or the
// pthread_create error.
int cut_repair_start(unsigned delay_ms, uint64_t room_bytes);

// Waits until the background repair has ended (tests), at most `timeout_ms`. False on timeout.
bool cut_repair_wait(unsigned timeout_ms);
