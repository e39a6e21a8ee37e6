// The GPS receiver. A thread reads NMEA 0183 sentences from the serial line "/dev/tts/0", cuts
// them into one block per fix (from one RMC sentence to the next; $GP, $GN, $GL, $GA and $GB
// talkers alike), drops sentences whose checksum is wrong, checks whether the fix is
// usable, sets the real-time clock from satellite time, shows the speed in the AV server's video
// overlay and stores each block, with a time label in front of every sentence, in a ring of 15
// slots from which the recording thread copies blocks into the ".gps" side file.
//
// Every reader of a block stays inside it: a sentence without a line end, with missing fields or
// with a field longer than the reader's buffer makes the block unusable; it is never read past.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

struct MainBB;

constexpr int GPS_RING = 15;
constexpr unsigned GPS_SLOT_CHARS = 2048;       // characters of one slot's labelled block
constexpr unsigned GPS_READ_CHUNK = 1024;       // bytes read from the line at a time
constexpr unsigned GPS_TEXT_CHARS = 2048;       // the text buffer blocks are cut from
constexpr unsigned GPS_NO_RMC_LIMIT = 600;      // a text without a further RMC is cut here
constexpr int GPS_WAIT_MS = 2000;               // wait for input before the "no GPS" speed value
constexpr int GPS_NO_SPEED = 255;               // speed value shown when there is no GPS
constexpr uint64_t GPS_RTC_CHECK_MS = 540000;   // at most one clock check in this time
constexpr long GPS_RTC_TOLERANCE_S = 10;        // the clock is left alone when this close
constexpr uint64_t GPS_SLOT_UNBLOCK_MS = 12000; // a slot nobody takes is freed after this
constexpr uint64_t GPS_LOCK_REARM_MS = 600000;  // the lock prompt sounds again after a fix lost this long
constexpr int GPS_CLOCK_YEARS_AHEAD = 20;       // satellite dates from this many years after the build year on are refused
constexpr int GPS_POWER_PIN = 24;
constexpr const char *GPS_SERIAL_DEVICE = "/dev/tts/0";

// One ring slot.
struct GPSBuf {
  char axisData[GPS_SLOT_CHARS];  // the labelled block (not terminated when size is 2048)
  uint64_t timeStamp;             // the block's corrected time, ms since 1970 UTC
  uint8_t buffer_status;          // 1 filled and not yet taken
  uint32_t size;                  // characters used
};

extern GPSBuf gps_buf[GPS_RING];
extern pthread_mutex_t gps_mutex[GPS_RING];
extern std::atomic<unsigned> gpsBufIdx;      // next slot to fill
extern std::atomic<unsigned> currGPSBufIdx;  // the slot after the last one filled
extern std::atomic<unsigned> writegpsbuf_idx;

// Correction added to the clock for block times (ms), 1 after the first block, valid-fix counter
// 0..4, speed overlay on, last clock check (ms, 0 never), start of a wait for a full slot (0 none).
extern std::atomic<int32_t> tstampgps_revision;
extern int binputdata;
extern int isvalid;
extern int bPrevValidFlag;
extern uint64_t t_rtcwrite;
extern uint64_t t_bufferstatus0;
// 1 once the lock prompt has sounded for the fix in hand.
extern int gps_lock_announced;

// Starts the GPS thread (slot mutexes made, slots emptied). 0, or -1 when it cannot be started.
int GPS_Start(MainBB *main);
// The thread; ends when closeapp_flag or power_status_flag is set.
void *GPS_main(void *arg);
extern pthread_t gps_thread;

// Handles one block of `size` characters (need not be terminated).
void insert_gps_data(const char *block, unsigned size);

// 1 when the block's fix is usable: GGA (at a line start) fix quality 1 or 2 and HDOP at most
// 2.0 (an empty HDOP reads as 0), and RMC status A. Fields are counted by commas (empty ones
// count). 0 otherwise, also for a sentence without a line end or with an overlong field.
int isvalid_gps_data(const char *block, unsigned size);

// Field of the block's RMC sentence (its text up to its line end, split at commas, empty
// fields skipped): 0 UTC time hhmmss.sss (field 1), 1 date ddmmyy (9), 2 speed in knots (7),
// 3 latitude ddmm.mmmm (3), 4 N/S (4), 5 longitude dddmm.mmmm (5), 6 E/W (6). Copied into out
// (terminated). 0, or -1 when there is no RMC, no line end after it, no such field, or the
// field does not fit into outlen - 1 characters (out is then "").
int Get_gps_data(const char *block, unsigned size, int index, char *out, unsigned outlen);

// Overwrites one character: 0 the first of GGA field 6 (fix quality), 1 the first of GGA
// field 8 (HDOP), 2 the first of RMC field 2 (status). 0, or -1 when the field is not there
// or empty (nothing is changed).
int Set_gps_data(char *block, unsigned size, int index, char value);

// True when the `len` characters at `s` begin a sentence of `type` ("RMC", "GGA") from a talker
// the camera reads: $GP (GPS), $GL (GLONASS), $GA (Galileo), $GB (BeiDou), $GN (several).
bool gps_talker_sentence(const char *s, unsigned len, const char *type);
// The checksum of one sentence (from "$" to its end, without the line end): 1 right, 0 none sent,
// -1 wrong or malformed ("*" not followed by exactly two hexadecimal digits).
int gps_sentence_checksum(const char *s, unsigned len);
// Removes from the block, in place, every whole sentence whose checksum is wrong (with its line
// ends) and prints it on the console. Returns the new size.
unsigned gps_drop_bad_sentences(char *b, unsigned size);
// The year the firmware was built; satellite time sets the clock only from that year up to
// GPS_CLOCK_YEARS_AHEAD years later (gps_time_plausible). A receiver past a week-number rollover
// reports a date 1024 weeks (19.6 years) back: that date is refused, not corrected.
int gps_build_year();
bool gps_time_plausible(time_t t_utc, int build_year);

// Builds the labelled text of a block into data (capacity `cap` characters, terminated): each
// piece between line breaks is kept, consecutive pieces are joined by two NL characters and the
// label; a block starting with line breaks keeps them followed by the label; a block ending with
// two line breaks keeps them. Returns the length, 0 when the block has no line break (no label
// could be inserted). Never writes more than `cap` characters: a block whose labelled form would
// not fit is cut after the last whole sentence that fits, and the cut is logged.
unsigned inserttime(char *data, unsigned cap, const char *input, unsigned inlen, const char *label);

// The block time correction: the time of a block handled at now_ms, given the time of the last
// filled slot (first: this is the first block). Updates tstampgps_revision.
uint64_t gps_block_time(uint64_t now_ms, uint64_t last_slot_ms, bool first);

// Speed overlay value for a speed in knots: speed_type 0 km/h (x 1.852), 1 mph (x 1.15), both
// truncated; -1 for 2 (no overlay value).
int gps_speed_value(double knots, int speed_type);

// The label "[%llu]" of a block: T's seconds as local time (shifted by the UTC offset) in ms plus
// the current millisecond of now_ms.
void gps_label(uint64_t t_ms, uint64_t now_ms, char *out, unsigned outlen);

// Clears the ring and the block state (a fresh start; also for tests).
void gps_reset();
// Takes the ring slot `idx` when it is filled: copies it and marks it free. 1 taken, 0 empty.
int gps_take(unsigned idx, GPSBuf *out);
