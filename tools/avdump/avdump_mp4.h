// avdump --mp4: records N seconds of the board's AV server into one MP4 file through the
// recorder's own frame intake, frame ring buffer and MP4 writer, the way the recording thread
// does (the file begins on a video key frame), without the recorder's event logic.
#pragma once

#include <stdint.h>

#include <string>

#include "avdump.h"

struct Mp4RunStats {
  uint64_t video_frames = 0, key_frames = 0, audio_frames = 0;
  uint64_t first_video_ms = 0, last_video_ms = 0;  // time stamps, ms since 1970
  uint64_t first_audio_ms = 0;
  uint64_t media_bytes = 0;   // bytes of the frames as the AV server delivered them
  uint64_t file_bytes = 0;    // bytes written to the file
  uint64_t write_calls = 0;   // writev and pwrite calls on the file
  // The intake's share: requests to the AV server (with and without reply), its sleeps, and the
  // writer's looks at an empty frame buffer.
  uint64_t exchanges = 0, intake_sleeps = 0, intake_video_frames = 0, reader_sleeps = 0;
  uint64_t files = 0;         // files finished
};

// Takes o.seconds of video (and the audio of that time) from the AV server avdump_connect
// attached to and writes them to `path` (a PC file); with o.record, files of o.seconds each into
// that card folder, one after the other, until o.files are finished (0: until stopped).
// AVDUMP_OK, or AVDUMP_FAILED with a message.
int avdump_mp4_run(const AvdumpOptions &o, const std::string &path, Mp4RunStats *stats, std::string *err);
std::string describe_mp4_stats(const std::string &path, const Mp4RunStats &s);
