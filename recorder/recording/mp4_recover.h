// Recovery of a recording whose moov was never written (power cut, card pulled, a close cut
// short): the stream descriptions come from the file's own `mvrh` box (or, when that is damaged,
// from the parameter sets inside the video samples), the samples from the 16-byte recovery
// headers that precede each of them in `mdat`. The result is the input's bytes up to its last
// whole sample, with the `mdat` size set and a `moov` built by the MP4 writer itself, so that
// every sample keeps its place, its recovery header and its original time offset.
//
// What is kept: every whole sample from the first video key frame on; audio only when the file
// describes it. What is dropped (and reported): samples before the first key frame, samples whose
// bytes contradict their header, and the cut-off tail (a partial header or sample, a zeroed or
// unreadable tail). Nothing is ever trusted from the input without a bounds check: a malformed
// file is refused or cut short, never read past its end.
//
// Input and output are reached through small interfaces, so the firmware can recover a file on
// the card and tests can use memory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Where the recovery reads (random access) and writes (strictly forwards).
struct MP4R_SOURCE {
  virtual ~MP4R_SOURCE() = default;
  virtual uint64_t Size() = 0;
  // Like pread(2): bytes read (0 at the end), or -1 with errno set.
  virtual ssize_t Pread(void *buf, size_t len, uint64_t offset) = 0;
};
struct MP4R_DEST {
  virtual ~MP4R_DEST() = default;
  // Like write(2): bytes written, or -1 with errno set.
  virtual ssize_t Write(const void *buf, size_t len) = 0;
};

// Descriptor-backed source and destination (pread/write on the descriptor).
struct MP4R_FdSource : MP4R_SOURCE {
  explicit MP4R_FdSource(int fd) : fd(fd) {}
  uint64_t Size() override;
  ssize_t Pread(void *buf, size_t len, uint64_t offset) override;
  int fd;
};
struct MP4R_FdDest : MP4R_DEST {
  explicit MP4R_FdDest(int fd) : fd(fd) {}
  ssize_t Write(const void *buf, size_t len) override;
  int fd;
};

enum MP4R_STATUS {
  MP4R_RECOVERED = 0,       // a playable file was (or, without an output, can be) written
  MP4R_COMPLETE = 1,        // the file is already whole (moov present): nothing to do
  MP4R_NOT_RECORDING = -1,  // not a recording of this camera (message says why)
  MP4R_NOTHING = -2,        // a recording, but no whole key frame survived
  MP4R_IO_ERROR = -3,       // reading the input or writing the output failed (errno kept)
};

struct MP4R_REPORT {
  uint32_t video_kept, audio_kept, key_frames;
  uint32_t dropped_before_key;   // samples before the first key frame
  uint32_t dropped_malformed;    // samples whose bytes contradict their header
  uint32_t dropped_audio;        // audio samples of a file that does not describe its audio
  uint64_t input_bytes;          // size of the input
  uint64_t kept_bytes;           // input bytes kept (header, mdat up to the last kept sample)
  uint64_t tail_bytes;           // cut-off tail: bytes after the last whole sample
  uint32_t first_video_ms, last_video_ms;  // time offsets of the first and last kept frame
  uint32_t last_audio_ms;
  uint16_t width, height;
  bool audio_described;
  char message[200];             // why the file was refused or cut short
};

// Recovers `in` into `out` (or, with out null, only checks what a recovery would keep).
// Returns an MP4R_STATUS; *report is always filled.
int MP4R_Recover(MP4R_SOURCE *in, MP4R_DEST *out, MP4R_REPORT *report);
