// The AV server's encoder settings and command line (size, frame rate and bit-rate rules).
#include "av_launch.h"

#include <math.h>
#include <stdio.h>

#include "common/bb_config.h"

// Bit rates in kbit/s: [row][setting]; rows 0 baseline (every column), 1..4 high profile columns 0..3.
static const int kPresetKbps[5][5] = {
    {7500, 5000, 5000, 3000, 2000},
    {10000, 8000, 8000, 6000, 4000},
    {7500, 6000, 6000, 4000, 3000},
    {5000, 4000, 4000, 3000, 2000},
    {5000, 4000, 4000, 3000, 2000},
};

int av_preset_bitrate(int profile, int setting, int column) {
  if (setting < 0 || setting > 4 || column < 0 || column > 3) return -1;
  if (profile == 0) return kPresetKbps[0][setting];
  if (profile == 1) return kPresetKbps[1 + column][setting];
  return -1;
}

// The ranges of image settings above 10 that name size, rate and bit rate directly.
struct DirectRange {
  int first, last, base, width, height, fps;
};
static const DirectRange kDirect[] = {
    {11, 30, 10, 1920, 1080, 30},  {31, 50, 30, 1280, 720, 30},  {51, 70, 50, 720, 480, 30},
    {71, 90, 70, 1920, 1080, 15},  {91, 110, 90, 1280, 720, 15}, {111, 130, 110, 720, 480, 15},
};

static AvEncoderSettings encoder_settings(const BBConfig &cfg, double config_version) {
  const int s = cfg.video_imagesetting;
  if (s >= 0 && s <= 4) {
    static const int kSize[5][3] = {
        {1920, 1080, 30}, {1920, 1080, 15}, {1280, 720, 30}, {1280, 720, 15}, {720, 480, 30}};
    // Configuration version 1.04 (as read from the version record) selects the quality column.
    const bool v104 = fabs(config_version - 1.04) < 1e-6;
    int column = v104 ? cfg.video_quality : 3;
    int kbps = av_preset_bitrate(cfg.video_profile_type, s, column);
    if (kbps < 0) {
      // A profile or quality outside the table: the most conservative entry of the setting.
      kbps = av_preset_bitrate(1, s, 3);
    }
    return {kSize[s][0], kSize[s][1], kSize[s][2], kbps};
  }
  for (const DirectRange &r : kDirect) {
    if (s >= r.first && s <= r.last) return {r.width, r.height, r.fps, (s - r.base) * 1024};
  }
  return {1920, 1080, 30, 7500};
}

AvLaunch av_server_launch(const BBConfig &cfg, double config_version, bool test_mode) {
  AvLaunch l;
  l.encoder = encoder_settings(cfg, config_version);
  const char *dir = test_mode ? "/etc/sysconfig" : "/mnt/nand/System";
  const char *res = l.encoder.height == 1080 ? "1080P" : (l.encoder.height == 720 ? "720P" : "D1");
  const char *codec = cfg.recording_type == 0 ? "H264" : "MPEG4";
  const int kbps = l.encoder.bit_rate;
  char line[256];
  snprintf(line, sizeof(line),
           "%s/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A %s %s %d %d VBR AUTO %d MJPEG 10 "
           "MENUOFF &",
           dir, res, codec, kbps * 1000, cfg.video_profile_type, (kbps + kbps * 10 / 100) * 1000);
  l.command = line;
  return l;
}
