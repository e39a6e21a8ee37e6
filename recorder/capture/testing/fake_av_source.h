// A scripted AV source for tests of the frame intake: it stands in for GetAVData at link time and
// serves frames of the main video stream and the audio stream from memory, the way the AV server
// answers (lock, unlock, current frame, stream header), including frames not produced yet and
// frames already overwritten.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct FakeFrame {
  std::string bytes;
  uint32_t timestamp = 0;  // ms, low 32 bits of the wall clock
  uint32_t flags = 0;      // 1 on a key frame
  int32_t audio_serial = 0;  // ref_serial[3]: the audio serial at this video frame
};

struct FakeStream {
  std::vector<FakeFrame> frames;  // frame i has serial first_serial + i
  uint32_t first_serial = 0;
  size_t produced = 0;            // frames the source has made so far
  uint32_t overwritten_below = 0; // serials below this are gone
  std::set<int> locked;           // serials held by the intake
  unsigned lock_calls = 0;
  // A lock of a frame not produced yet makes the next one appear, as time passes.
  bool produce_on_wait = true;
  // Instead: a frame is there once the board's wall clock (low 32 bits, ms) reaches its stamp.
  bool by_clock = false;
  unsigned early_requests = 0;    // lock requests for a scripted frame not there yet
  int last() const { return static_cast<int>(first_serial + produced) - 1; }
};

namespace fake_av {
extern FakeStream video, audio;
extern bool header_fails;  // AVD_HEADER_MAIN answers an error
// The intake asked for a video frame beyond the script; power_status_flag was raised to end it.
extern bool exhausted;
void reset();
}  // namespace fake_av
