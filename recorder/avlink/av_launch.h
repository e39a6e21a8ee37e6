// The AV server's encoder settings and command line, derived from the configuration.
//
// A pure function: the recorder's launcher fills `main_bb.encoder` from the settings and runs the
// command line through the shell; tests check the rules without starting anything.
#pragma once

#include <string>

struct BBConfig;

struct AvEncoderSettings {
  int width;       // pixels
  int height;      // pixels
  int frame_rate;  // frames per second
  int bit_rate;    // kbit/s
};

struct AvLaunch {
  AvEncoderSettings encoder;
  std::string command;  // the shell command, with the trailing " &"
};

// Target bit rate (kbit/s) of the preset table for profile (0 baseline, 1 high), image setting 0..4
// and quality column (0..3); -1 outside the table.
int av_preset_bitrate(int profile, int setting, int column);

// Settings and command line for the configuration `cfg`, the configuration version of the version
// record (1.04 selects the quality column) and the mode (test mode runs the AV server from
// "/etc/sysconfig").
AvLaunch av_server_launch(const BBConfig &cfg, double config_version, bool test_mode);
