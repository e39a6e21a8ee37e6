// Test helpers for the MP4 writer: sinks that keep the bytes in memory or fail on demand, and a
// small independent reader of ISO BMFF boxes for checking the files against their layout.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "file_format.h"

// Keeps the file in memory, exactly as a file descriptor would (append + patch in place).
class MemSink : public ML_MP4_SINK {
 public:
  ssize_t Writev(const struct iovec *iov, int iovcnt) override;
  ssize_t Pwrite(const void *buf, size_t len, uint64_t offset) override;
  std::string bytes;
  unsigned calls = 0;  // Writev and Pwrite calls so far
  // When > 0, the call with this number (1-based, counting both kinds) fails with fail_errno.
  unsigned fail_at = 0;
  int fail_errno = 0;
  // When > 0, every Writev writes at most this many bytes (short writes).
  size_t max_chunk = 0;
};

// Reading big-endian fields.
uint16_t be16(const std::string &s, size_t at);
uint32_t be32(const std::string &s, size_t at);
uint64_t be64(const std::string &s, size_t at);

struct Box {
  std::string type;
  size_t offset = 0;  // of the size field
  size_t size = 0;    // whole box, header included
  size_t body() const { return offset + 8; }
};

// The boxes laid side by side in [from, to); a size of 0 means "to the end". Stops at the first
// box whose size does not fit (ok = false then).
std::vector<Box> read_boxes(const std::string &s, size_t from, size_t to, bool *ok = nullptr);
// The box at a path like "moov/trak[1]/mdia/minf/stbl/stts" below [from, to) (whole file by
// default); a container's children start after `skip` bytes of its body for "stsd" (8), "avc1"
// (78), "mp4a" (28) and "dref" (8), right after the header otherwise. Empty type when missing.
Box find_box(const std::string &s, const std::string &path);

// One sample found in mdat by its recovery header.
struct RecoveredSample {
  uint16_t kind = 0;  // 1 video, 2 audio
  uint16_t key = 0;
  uint32_t time_offset = 0;
  uint32_t size = 0;
  size_t data_offset = 0;  // file offset of the sample bytes
};
// Walks mdat from its first sample; `complete` = the walk ended exactly at the end of mdat.
std::vector<RecoveredSample> read_recovery_headers(const std::string &s, bool *complete);

// Entries of a full box table (entry count at body + 4, entries after it, `width` u32 each).
std::vector<std::vector<uint32_t>> read_table(const std::string &s, const Box &b, int width, size_t skip = 0);

std::string read_file(const std::string &host_path);

// What a shell command line prints (standard output and error together).
std::string shell_output(const std::string &cmd);
// NAL units of an Annex B stream (3- or 4-byte start codes removed).
std::vector<std::string> annexb_nal_units(const std::string &s);
// Raw AAC frames of an ADTS stream (headers, with or without CRC, removed).
std::vector<std::string> adts_frames(const std::string &s);
