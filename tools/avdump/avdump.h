// avdump: takes the AV server's main video and audio streams on a running board, the way the
// recorder does (process id 17, GetAVData only), and writes them to files on the PC.
//
// The options are one record and one table; each output is a FrameSink, so a new output (an MP4
// file, say) is one more option and one more sink.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "av_data.h"

struct AvdumpOptions {
  int seconds = 0;         // board seconds of stream to take
  std::string h264;        // H.264 Annex B output, "" for none
  std::string aac;         // ADTS AAC output, "" for none
  std::string mp4;         // MP4 file made by the recorder's intake and writer, "" for none
  std::string record;      // card folder (device path) for consecutive MP4 files, "" for none
  int files = 0;           // with `record`: files to finish before ending (0: until stopped)
  int proc_id = 17;        // reply type; the recorder's own id unless told otherwise
};

// Exit statuses (a run ended by SIGINT or SIGTERM exits with 128 + the signal, after finishing
// its files).
enum { AVDUMP_OK = 0, AVDUMP_FAILED = 1, AVDUMP_UNAVAILABLE = 2 };

// Set by the SIGINT and SIGTERM handlers: the run ends early and finishes its files.
extern std::atomic<int> avdump_stop_signal;

// Parses the command line (argv[0] is skipped). false with a message in *err.
bool avdump_parse(int argc, char **argv, AvdumpOptions *o, std::string *err);
const char *avdump_usage();

// A destination of frames. Frames are handed over in stream order; the bytes are valid only
// during the call.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool video(const AV_DATA &frame) = 0;  // flags == 1 on key frames
  virtual bool audio(const AV_DATA &frame) = 0;
  virtual bool finish() = 0;
  virtual std::string error() const = 0;
};

// Raw H.264 Annex B (the frames as the AV server delivers them, parameter sets included).
std::unique_ptr<FrameSink> make_h264_sink(const std::string &path);
// AAC with a 7-byte ADTS header in front of each raw frame (AAC-LC, 8000 Hz, mono).
std::unique_ptr<FrameSink> make_aac_sink(const std::string &path);
// The sinks the options ask for; false with a message when one cannot be opened.
bool avdump_make_sinks(const AvdumpOptions &o, std::vector<std::unique_ptr<FrameSink>> *sinks,
                       std::string *err);

// ADTS header of one AAC-LC frame of `payload` bytes.
void adts_header(uint8_t out[7], size_t payload, int sample_rate, int channels);

// What came through, per stream.
struct StreamStats {
  uint64_t frames = 0;
  uint64_t key_frames = 0;
  uint64_t bytes = 0;
  uint64_t serial_gaps = 0;      // serials missing between consecutive frames
  uint64_t time_gaps = 0;        // steps longer than 1.5 frame periods
  uint32_t largest_step_ms = 0;  // largest time-stamp step
  uint32_t first_ts = 0, last_ts = 0;
  int last_serial = -1;
  // Adds one frame; `period_ms` is the expected step (0: not known yet, taken from the stream).
  void add(const AV_DATA &f, double period_ms);
};
std::string describe_stats(const char *name, const StreamStats &s, bool video);

// Checks the board and the AV server and attaches (VidraDrvInit, func_get_mem). Returns
// AVDUMP_OK, or AVDUMP_UNAVAILABLE with a message.
int avdump_connect(const AvdumpOptions &o, std::string *err);
// Takes o.seconds of both streams into the sinks. AVDUMP_OK or AVDUMP_FAILED with a message.
int avdump_run(const AvdumpOptions &o, std::vector<std::unique_ptr<FrameSink>> &sinks,
               StreamStats *video, StreamStats *audio, std::string *err);
