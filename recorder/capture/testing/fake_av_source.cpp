// Scripted AV source (see fake_av_source.h).
#include "fake_av_source.h"

#include "av_data.h"
#include "globals.h"
#include "platform/plat.h"

namespace fake_av {
FakeStream video, audio;
bool header_fails = false;
bool exhausted = false;
void reset() {
  exhausted = false;
  video = FakeStream{};
  audio = FakeStream{};
  header_fails = false;
}
}  // namespace fake_av

namespace {

// With by_clock, the frames whose stamps the board clock has reached are produced.
void advance(FakeStream &s) {
  if (!s.by_clock) return;
  const uint32_t now = static_cast<uint32_t>(plat_now_ms() & 0xFFFFFFFFu);
  while (s.produced < s.frames.size() && s.frames[s.produced].timestamp <= now) s.produced++;
}

void describe(const FakeStream &s, int serial, AV_DATA *out) {
  const FakeFrame &f = s.frames[serial - s.first_serial];
  out->serial = static_cast<uint32_t>(serial);
  out->size = static_cast<uint32_t>(f.bytes.size());
  out->width = 1920;
  out->height = 1080;
  out->flags = f.flags;
  out->timestamp = f.timestamp;
  out->ref_serial[3] = f.audio_serial;
}

int lock(FakeStream &s, int serial, AV_DATA *out, int overwritten_code) {
  if (serial < 0) return AVD_ERR_SERIAL;
  s.lock_calls++;
  advance(s);
  if (s.by_clock && serial > s.last()) {
    // A scripted frame whose stamp the clock has not reached was asked for early; one past the
    // script's end is not (a slow run reaches its time while the test still takes video).
    if (static_cast<size_t>(serial - static_cast<int>(s.first_serial)) < s.frames.size()) s.early_requests++;
    if (s.produced == s.frames.size() && &s == &fake_av::video) {
      fake_av::exhausted = true;
      power_status_flag = 1;
    }
    return AVD_ERR_NOT_YET;
  }
  if (static_cast<uint32_t>(serial) < s.overwritten_below || static_cast<uint32_t>(serial) < s.first_serial)
    return overwritten_code;
  if (serial > s.last()) {
    if (s.produce_on_wait && s.produced < s.frames.size()) {
      s.produced++;
    } else if (s.produce_on_wait && &s == &fake_av::video) {
      // The script is over: end the intake's wait the way a power loss would.
      fake_av::exhausted = true;
      power_status_flag = 1;
    }
    return AVD_ERR_NOT_YET;
  }
  describe(s, serial, out);
  out->ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(s.frames[serial - s.first_serial].bytes.data()));
  s.locked.insert(serial);
  return 0;
}

int current(FakeStream &s, int serial, AV_DATA *out) {
  if (serial != -1) return AVD_ERR_SERIAL;
  advance(s);
  if (s.produced == 0) return AVD_ERR_NOT_YET;
  describe(s, s.last(), out);
  return 0;
}

}  // namespace

int GetAVData(unsigned int code, int serial, AV_DATA *out) {
  using fake_av::audio;
  using fake_av::video;
  switch (code) {
    case AVD_LOCK_MAIN: return lock(video, serial, out, AVD_ERR_102);
    case AVD_UNLOCK_MAIN: video.locked.erase(serial); return 0;
    case AVD_CURRENT_MAIN: return current(video, serial, out);
    case AVD_LOCK_AUDIO: return lock(audio, serial, out, AVD_ERR_103);
    case AVD_UNLOCK_AUDIO: audio.locked.erase(serial); return 0;
    case AVD_CURRENT_AUDIO: return current(audio, serial, out);
    case AVD_HEADER_MAIN:
      if (fake_av::header_fails) return AVD_ERR_UNKNOWN;
      out->size = 0;
      out->ptr = nullptr;
      return 0;
    default: return AVD_ERR_UNKNOWN_CODE;
  }
}
