// The side files beside each recording: the binary acceleration file "<base>.3gf" (10-byte
// big-endian records: ms since the file's first sample, x, y, z) and the text position file
// "<base>.gps" (the labelled GPS blocks one after another). The recording thread opens them with
// each recording, moves samples and blocks into them and closes them with it; these functions
// fix the formats and the write and error handling.
//
// Card write failures are classified as everywhere else (card_error.h, remount form): EROFS
// remounts the card, ENOSPC and EIO stop the recorder; the internal-flash log gets the code.
#pragma once

#include <stdint.h>

#include "file_format.h"

struct Sen3GBuf;

constexpr unsigned SIDE_3G_RECORD = 10;        // bytes of one acceleration record
constexpr unsigned SIDE_3G_BUF = 30000;        // pending acceleration bytes at most (3000 records)
constexpr unsigned SIDE_3G_FLUSH_ABOVE = 100;  // pending bytes above which a record flushes

// Pending acceleration bytes and their count.
extern uint8_t write_3g_buf[SIDE_3G_BUF];
extern unsigned write3gbuf_idx;

// Create "<file_date>.3gf" (write-only, create, truncate, 0600) into ff->fp_3g. 0 or -1.
int open_3g_file(BBFileFormat *ff);
int open_3g(BBFileFormat *ff);
// Syncs and closes the acceleration file if open (fp_3g = -1), then sleeps 1 ms. A failed sync
// is classified as a failed card write (remount form).
void close_3g(BBFileFormat *ff);
// Writes the pending acceleration bytes in one call. 0 (also with nothing to do), or -1 with the
// bytes kept for the next attempt.
int fflushwrite3gbuf(BBFileFormat *ff);
// Appends one sample record: the first record of a file sets ff->ull_3g_start_time; the time
// field is the slot time minus it (low 32 bits). Flushes when more than 100 bytes are pending.
// 0; -1 when the record was dropped (buffer full) or the flush failed (the record stays pending).
int write_3g_record(BBFileFormat *ff, const Sen3GBuf *slot);
// The 10 bytes of a record (for tests and tools).
void encode_3g_record(uint64_t slot_ms, uint64_t start_ms, const uint8_t axis[6], uint8_t out[10]);

// Create "<file_date>.gps" into ff->fp_gps. 0 or -1.
int open_GPS_file(BBFileFormat *ff);
int open_GPS(BBFileFormat *ff);
// Syncs and closes the position file if open (fp_gps = -1), then sleeps 1 ms (as close_3g).
void close_GPS(BBFileFormat *ff);
// Appends the text of ring slot ff->gps_buff_idx (its size characters; nothing when 0). 0 or -1.
int fflushwritegpsbuf(BBFileFormat *ff);

// Moves every filled sample slot of time <= upto_ms into the ".3gf" file, in ring order from
// ff->sen3g_buff_idx (which follows), keeping ff->sen3gLasttimeStamp. Returns the records moved.
int side_files_take_3g(BBFileFormat *ff, uint64_t upto_ms);
// Appends every filled GPS slot newer than ff->gpsLasttimeStamp and of time <= upto_ms to the
// ".gps" file (from ff->gps_buff_idx, which follows), frees the slots. Returns the blocks moved.
int side_files_take_gps(BBFileFormat *ff, uint64_t upto_ms);
