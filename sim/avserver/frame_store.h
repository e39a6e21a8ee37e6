// The simulated AV server's frame area: one contiguous memory area (the board's CMEM device
// mapped at a physical address) divided into a header block and one ring per stream.
//
// A ring places each new frame after the previous one and overwrites the oldest frames as it goes
// round; a frame pinned by a client (locked) is never overwritten: the ring places new frames
// around it until it is unlocked. Serial numbers rise by one per stored frame of a stream.
// Not thread-safe: the server calls it under its own mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "vidra_msg.h"

// Frame area as the AV server announces it (MSG_CMD_GET_MEM).
constexpr uint32_t AVS_AREA_PHYS = 0x01000000u;  // physical address (16 MiB into the CMEM file)
constexpr uint32_t AVS_AREA_SIZE = 0x00C00000u;  // 12 MiB

struct StreamLayout {
  uint32_t offset;  // start of the stream's ring in the area, bytes
  uint32_t size;    // bytes
};
// Header block (one 1 KiB header slot per stream) then the rings.
constexpr uint32_t AVS_HEADER_SLOT = 1024;
extern const StreamLayout kStreamLayout[FMT_MAX_NUM];

// What the server knows of one stored frame.
struct StoredFrame {
  FrameInfo_t info;  // offset (area-relative), serial_no, size, flags, timestamp ...
  int locks;         // pins held by clients
};

class StreamRing {
 public:
  StreamRing(uint8_t *area, uint32_t ring_offset, uint32_t ring_size, int format);

  // Copies a frame into the ring. `info` gives everything but offset, serial_no, size and
  // format. Returns the new serial, or -1 when the frame cannot be placed (too large, or the
  // ring is pinned full): the frame is dropped and no serial is used.
  int put(const uint8_t *data, uint32_t size, const FrameInfo_t &info);

  // Pins a frame: VIDRA_RET_OK with its description, VIDRA_RET_NOT_YET for a serial not produced
  // yet, VIDRA_RET_OVERWRITE for one already overwritten, VIDRA_RET_ERROR_OP for a negative one.
  int lock(int serial, FrameInfo_t *out);
  // Releases one pin; false when the frame is not pinned.
  bool unlock(int serial);
  // Newest frame; false when there is none.
  bool current(FrameInfo_t *out) const;
  // Pins the newest key frame; false when there is none.
  bool lock_newest_key(FrameInfo_t *out);

  int next_serial() const { return next_serial_; }
  size_t stored() const { return frames_.size(); }
  uint32_t ring_size() const { return size_; }

 private:
  bool place(uint32_t size, uint32_t *where);

  uint8_t *area_;
  uint32_t base_;    // ring start in the area
  uint32_t size_;    // ring length
  uint32_t cursor_;  // next write position, ring-relative
  int format_;
  int next_serial_;
  std::map<int, StoredFrame> frames_;  // live frames by serial
};
