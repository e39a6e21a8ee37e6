// What the simulated AV server understood of its command line.
//
// Two forms are in use: the recorder's
//   DM368 AUDIO 8000 AAC 24000 AEWB TI2A 1080P H264 10000000 1 VBR AUTO 11000000 MJPEG 10 MENUOFF
// and the boot supervisor's "DM368 MENUOFF". Words that are absent keep the defaults below.
#pragma once

#include <string>
#include <vector>

struct AvOptions {
  std::string platform = "DM368";
  bool audio = false;           // "AUDIO <rate> AAC <bit rate>" given
  int audio_rate = 8000;        // Hz
  std::string audio_codec = "AAC";
  int audio_bitrate = 24000;    // bit/s
  std::string aewb = "";        // 2A mode ("TI2A"), "" when absent
  std::string resolution = "1080P";
  int width = 1920, height = 1080;  // pixels
  std::string codec = "H264";   // "H264" or "MPEG4"
  int bitrate = 7500000;        // bit/s, target
  int profile = 1;              // 0 baseline, 1 high
  std::string rate_control = "VBR";
  std::string mode = "";        // "AUTO"
  int peak_bitrate = 8250000;   // bit/s
  int mjpeg_rate = 10;          // live-view pictures per second
  bool menu = false;            // MENUON / MENUOFF
  std::vector<std::string> ignored;  // words that were not understood
  std::vector<std::string> problems; // values that were not valid (defaults kept)
};

AvOptions parse_av_options(const std::vector<std::string> &args);
// One line describing the options, for the console.
std::string describe_av_options(const AvOptions &o);
