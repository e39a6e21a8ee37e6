// The simulated AV server's frame area: per-stream rings that never overwrite a pinned frame.
#include "frame_store.h"

#include <string.h>

// Header block 4 KiB, then JPEG 1 MiB, main video 8 MiB, second video 2 MiB, audio 256 KiB
// (about 3 s of the main stream at 20 Mbit/s).
const StreamLayout kStreamLayout[FMT_MAX_NUM] = {
    {0x00001000u, 0x00100000u},  // FMT_MJPEG
    {0x00101000u, 0x00800000u},  // FMT_MPEG4
    {0x00901000u, 0x00200000u},  // FMT_MPEG4_EXT
    {0x00B01000u, 0x00040000u},  // FMT_AUDIO
};
static_assert(0x00B01000u + 0x00040000u <= AVS_AREA_SIZE, "rings fit in the area");

StreamRing::StreamRing(uint8_t *area, uint32_t ring_offset, uint32_t ring_size, int format)
    : area_(area), base_(ring_offset), size_(ring_size), cursor_(0), format_(format),
      next_serial_(0) {}

// Finds room for `size` bytes at or after the cursor (wrapping to the start of the ring once),
// stepping over pinned frames and evicting the unpinned frames in the way. The position only moves
// forward, so the search ends.
bool StreamRing::place(uint32_t size, uint32_t *where) {
  if (size == 0 || size > size_) return false;
  uint32_t pos = cursor_;
  bool wrapped = false;
  for (;;) {
    if (pos + size > size_) {
      if (wrapped) return false;
      pos = 0;
      wrapped = true;
    }
    const uint32_t end = pos + size;
    bool blocked = false;
    for (const auto &kv : frames_) {
      const uint32_t fo = static_cast<uint32_t>(kv.second.info.offset) - base_;
      const uint32_t fe = fo + kv.second.info.size;
      if (kv.second.locks > 0 && fo < end && pos < fe) {
        pos = fe;
        blocked = true;
        break;
      }
    }
    if (blocked) continue;
    for (auto it = frames_.begin(); it != frames_.end();) {
      const uint32_t fo = static_cast<uint32_t>(it->second.info.offset) - base_;
      const uint32_t fe = fo + it->second.info.size;
      if (fo < end && pos < fe) {
        it = frames_.erase(it);
      } else {
        ++it;
      }
    }
    *where = pos;
    return true;
  }
}

int StreamRing::put(const uint8_t *data, uint32_t size, const FrameInfo_t &info) {
  uint32_t pos;
  if (!place(size, &pos)) return -1;
  memcpy(area_ + base_ + pos, data, size);
  StoredFrame f;
  f.info = info;
  f.info.offset = static_cast<int32_t>(base_ + pos);
  f.info.serial_no = next_serial_;
  f.info.size = size;
  f.info.format = format_;
  f.locks = 0;
  frames_[next_serial_] = f;
  cursor_ = pos + size;
  return next_serial_++;
}

int StreamRing::lock(int serial, FrameInfo_t *out) {
  if (serial < 0) return VIDRA_RET_ERROR_OP;
  if (serial >= next_serial_) return VIDRA_RET_NOT_YET;
  auto it = frames_.find(serial);
  if (it == frames_.end()) return VIDRA_RET_OVERWRITE;
  it->second.locks++;
  *out = it->second.info;
  return VIDRA_RET_OK;
}

bool StreamRing::unlock(int serial) {
  auto it = frames_.find(serial);
  if (it == frames_.end() || it->second.locks == 0) return false;
  it->second.locks--;
  return true;
}

bool StreamRing::current(FrameInfo_t *out) const {
  if (frames_.empty()) return false;
  *out = frames_.rbegin()->second.info;
  return true;
}

bool StreamRing::lock_newest_key(FrameInfo_t *out) {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->second.info.flags == 1) {
      it->second.locks++;
      *out = it->second.info;
      return true;
    }
  }
  return false;
}
