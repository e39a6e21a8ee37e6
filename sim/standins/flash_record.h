// What the board's MTD tools have done to each raw NAND partition, kept beside the partition
// files so that "boardctl flash" can show where a partition's content came from.
//
// One record per partition, "<root>/.board/flash/mtdN", lines "key=value":
//   state=erased|writing|written   (writing: a write began and never ended: a power cut)
//   image=<device path of the image written>
//   offset=<where the write began in the partition, bytes>
//   bytes=<bytes written, padding included>
//   sha256=<SHA-256 of those bytes, as they were meant to land>
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace standins {

struct FlashRecord {
  std::string state;   // "" when the partition was never touched on this board
  std::string image;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  std::string sha256;
};

// Reads the record of partition `mtd`; an untouched partition gives an empty state.
FlashRecord flash_record_read(int mtd);
// Replaces the record of partition `mtd`. 0, or -1 with errno.
int flash_record_write(int mtd, const FlashRecord &rec);

// Writes that are to fail ("boardctl flash fail N"): the count left, kept in the board's flash
// folder. flash_fail_take() uses one up; true when this write is to fail.
int flash_fail_set(int count);
bool flash_fail_take(void);

// A held MTD tool ("boardctl flash hold N"): the N-th flash_eraseall or nandwrite from now
// waits before it touches the partition until "boardctl flash release", so that a test can
// change the card between the flash writer's checks and its writes. flash_hold_set arms it;
// flash_hold_wait, called by every MTD tool, counts down and, on the N-th, marks the board held
// and waits (at most 10 minutes) for the release. flash_held tells whether a tool is waiting;
// flash_release lets it go.
int flash_hold_set(int nth);
void flash_hold_wait(const char *tool);
bool flash_held(void);
int flash_release(void);

// SHA-256 of `len` bytes, in lower-case hex.
std::string sha256_hex(const void *data, size_t len);

}  // namespace standins
