// Recording files: opening, closing and finishing the set of files of one recording, the MP4
// file and its ".3gf" acceleration file, named after the local time of the first frame
// ("/mnt/mmc/Roadlens/Record/YYYYMMDD_HHMMSS_K" + ".mp4" / ".3gf", K = N, P, M or E by kind).
// Room is made on the card before a file is opened; finished files are stamped with the local
// wall-clock time (as the FAT card shows it) and entered into the file list.
//
// Recording thread only.
#pragma once

#include <stdint.h>

#include "file_format.h"

// What the recording files and the controller ask of the rest of the recorder (set once at
// start; null members do nothing).
// A hook: dashrecd installs its LED and prompt functions at start; recording calls up through them.
enum REC_LED { REC_LED_OFF = 0, REC_LED_NORMAL, REC_LED_MOTION, REC_LED_MANUAL, REC_LED_EVENT };
enum REC_PROMPT { REC_PROMPT_EVENT_BEEP = 0, REC_PROMPT_MOTION_ON, REC_PROMPT_NORMAL_ON, REC_PROMPT_NORMAL_OFF };
struct REC_HOOKS {
  void (*set_rec_led)(REC_LED index);
  void (*play_prompt)(REC_PROMPT prompt);
};
extern REC_HOOKS rec_hooks;

// The kind of the file being recorded (FILE_TYPE), 0 when none; owned by the controller.
extern int recording_type;

// "YYYYMMDD_HHMMSS" of a time stamp (ms since 1970 UTC) in the board's local time.
void rec_file_stamp(uint64_t ts_ms, char *out, unsigned len);
// Kind suffix ("_N", "_P", "_M", "_E") of a recording type; "_N" for anything else.
const char *rec_file_suffix(int type);

// Opens a new recording whose first frame is stamped `timestamp`; `filemaxsec` is its length in
// minutes. 0 (also when a file is already open), -1 on failure.
int recfile_start(BBFileFormat *ff, int filemaxsec, uint64_t timestamp);
// Creates the MP4 file for base path `tmp_name` (without the kind suffix). 0 or -1.
int mvn_open(BBFileFormat *ff, const char *tmp_name);
int mvn_file_open(BBFileFormat *ff, const char *tmp_name);
// Finishes and closes the MP4 file (0 also when none is open, -1 on failure).
int mvn_close(BBFileFormat *ff);
// Flushes pending side-file data before a close: with GPS recording on, the GPS block waiting in
// the ring (taken), then the acceleration bytes. 0 or -1.
int closewritebuf(BBFileFormat *ff);
// Closes the side files: the ".gps" file (with GPS recording on), then the ".3gf" file.
void close_side_files(BBFileFormat *ff);
// Stamps the closed files with local time and lists them (not while the recorder stops).
void modify_ftime(BBFileFormat *ff);
// The full close: MP4, side files, stamps and list. 0 or -1 (the MP4 close failed).
int rec_file_close(BBFileFormat *ff);
