// Readers of the side files that the camera writes beside every recording, for the programs that
// show or export a drive (the recordings page on the camera, cardexport on a PC):
//   "<base>.3gf"  acceleration: 10-byte big-endian records, ms since the file's first sample and
//                 x, y, z in raw sensor counts (128 counts per g), one every 100 ms
//   "<base>.gps"  position: the GPS blocks as text, every NMEA sentence preceded by the block's
//                 label "[ms]" (local time in ms) and followed by two line ends
// and of what a recording's name and MP4 header say about its start. Every reader takes bytes
// from anywhere (a cut file, a damaged card, a hostile request): it stays inside them, skips what
// it cannot read and says how much it skipped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr unsigned SIDE_3GF_RECORD = 10;     // bytes of one acceleration record
constexpr double SIDE_COUNTS_PER_G = 128.0;  // both sensors run at +-4 g with 10 bits
constexpr size_t SIDE_GPS_LINE_MAX = 512;    // a longer line is not a sentence of the module

// One acceleration sample.
struct SideAccel {
  uint32_t t_ms;   // since the file's first sample
  int16_t x, y, z; // raw sensor counts
};

// Reads `len` bytes of a ".3gf" file. A cut last record is left out and its byte count put into
// *trailing (may be null). Returns the number of samples.
size_t SIDE_3GF_Parse(const uint8_t *data, size_t len, std::vector<SideAccel> *out, size_t *trailing);

// One position fix: a $GPRMC sentence with, when its block has one, the $GPGGA beside it.
struct SideFix {
  uint64_t label_ms = 0;   // the block's label: local time in ms
  int64_t utc_ms = -1;     // the satellite's date and time (ms since 1970 UTC), -1 when unreadable
  bool valid = false;      // status A
  double lat = 0, lon = 0; // degrees, north and east positive
  double kmh = 0;          // speed over ground
  double course = -1;      // degrees from north, -1 when not given
  bool has_alt = false;
  double alt_m = 0;        // altitude above mean sea level ($GPGGA)
  int quality = -1;        // $GPGGA fix quality, -1 without $GPGGA
  int sats = -1;
  double hdop = -1;
};

struct SideGpsStats {
  size_t sentences = 0;    // labelled sentences read
  size_t bad_checksum = 0; // sentences whose checksum did not match (skipped)
  size_t malformed = 0;    // lines that are not a labelled sentence, or fields that do not parse
};

// Reads `len` bytes of a ".gps" file; fixes in file order (invalid ones included, valid = false).
// Returns the number of fixes.
size_t SIDE_GPS_Parse(const char *text, size_t len, std::vector<SideFix> *out, SideGpsStats *stats);

// A recording's name "YYYYMMDD_HHMMSS_K" (K one of N, E, P, M), with or without an extension.
struct SideName {
  int year, month, day, hour, minute, second;
  char kind;              // 'N' normal, 'E' impact event, 'P' parking event, 'M' manual event
  int64_t local_s;        // the start as local wall time, seconds since 1970 as if it were UTC
};
// 0, or -1 when `name` is not a recording's name.
int SIDE_ParseName(const char *name, SideName *out);
// "normal", "event", "parking", "manual" (or "unknown").
const char *SIDE_KindName(char kind);

// The start of the recording from its MP4 file's first bytes: the `sttm` box, ms since 1970 in
// local time. 0, or -1 when the bytes hold no such box.
int SIDE_MP4Start(const uint8_t *data, size_t len, uint64_t *local_ms);
// The length of the recording from its `mvhd` box (searched in the whole buffer): ms. 0 or -1.
int SIDE_MP4Length(const uint8_t *data, size_t len, uint64_t *ms);

// What a recording's MP4 file says of itself, from its head and its top-level box headers (a few
// small reads, whatever the file's size): the start (`sttm`), and whether it is whole. A whole
// file ends in its index (`moov` with `mvhd`, whose duration is the length); a file whose `mdat`
// runs to the end (size 0) has no index yet: it is being written, or was cut off and not yet
// repaired.
struct SideMp4Info {
  bool has_start = false;
  uint64_t start_local_ms = 0;  // `sttm`: ms since 1970 in local time
  bool indexed = false;         // the index is there and readable
  uint64_t length_ms = 0;       // `mvhd` duration when indexed
};
// Reads the open file `fd` of `size` bytes. 0, or -1 when a read fails.
int SIDE_MP4Probe(int fd, uint64_t size, SideMp4Info *out);

// The card: its recordings folder and the recordings in it.
struct SideRecording {
  std::string base;            // "20240501_100000_N"
  SideName name;
  std::string mp4, accel, gps; // file names as found (any case), "" when absent
  uint64_t mp4_bytes = 0, accel_bytes = 0, gps_bytes = 0;
};
// Finds "Roadlens/Record" under `card_dir` (names of any case, as on the FAT card); `card_dir` may
// also be the Roadlens folder or the Record folder itself. 0, or -1 with a message in *err.
int SIDE_FindRecordDir(const std::string &card_dir, std::string *record_dir, std::string *err);
// Lists the recordings (one per base name that has an MP4 or a side file), oldest first. Files of
// other names are ignored. 0, or -1 with a message in *err.
int SIDE_ListRecordings(const std::string &record_dir, std::vector<SideRecording> *out, std::string *err);
// As SIDE_ListRecordings from the names alone (no file is opened or examined; the byte counts are
// left 0): a folder of many thousands of recordings is listed in a few milliseconds.
int SIDE_ListRecordingNames(const std::string &record_dir, std::vector<SideRecording> *out, std::string *err);
// Reads a whole file, at most `max` bytes (a longer one fails with EFBIG). 0, or -1 with errno set.
int SIDE_ReadFile(const std::string &path, size_t max, std::string *out);
// Reads the first `n` bytes of a file (fewer when it is shorter). 0, or -1 with errno set.
int SIDE_ReadHead(const std::string &path, size_t n, std::string *out);

// A recording's start (ms since 1970 in local time): its MP4 header's `sttm` when that agrees with
// its name, else the name's second.
uint64_t SIDE_RecordingStart(const std::string &record_dir, const SideRecording &r);

// Local time minus UTC (ms) from fixes that carry both (the label and the satellite time), rounded
// to a quarter of an hour. 0, or -1 when no fix carries both.
int SIDE_OffsetFromFixes(const std::vector<SideFix> &fixes, int64_t *offset_ms);
