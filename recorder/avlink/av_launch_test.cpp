// The AV server's encoder settings and command line: the bit-rate table, the size and rate rules
// and the exact command, as a table of configurations.
#include "av_launch.h"

#include <gtest/gtest.h>

#include "common/bb_config.h"

namespace {

// Table-driven checks of how a configuration turns into encoder settings and a shell command, plus
// direct checks of the preset lookup beneath them. Each row holds the inputs first and then the
// expected results, and one loop feeds the rows through av_server_launch. Rows are filled by
// position, so reordering fields means reordering every row. A null command means that only the
// four encoder values are compared.
struct Case {
  int setting, profile, quality;
  double version;
  char recording_type;
  bool test_mode;
  int width, height, fps, kbps;
  const char *command;
};

// The second rate in a command is the target plus 10 percent in integer kbit/s, then times 1000:
// setting 45 gives (45 - 30) * 1024 = 15360, and 15360 + 1536 = 16896 becomes 16896000. Settings
// such as 11, 30, 31, 70, 71 and 130 sit on range ends, where an off-by-one in the limits would
// show.
const Case kCases[] = {
    // Table of step 2: version 1.04 takes the quality column, any other version column 3.
    {0, 1, 0, 1.04, 0, false, 1920, 1080, 30, 10000,
     "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A 1080P H264 10000000 1 "
     "VBR AUTO 11000000 MJPEG 10 MENUOFF &"},
    {0, 1, 0, 1.03, 0, false, 1920, 1080, 30, 5000,
     "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A 1080P H264 5000000 1 "
     "VBR AUTO 5500000 MJPEG 10 MENUOFF &"},
    {0, 1, 2, 1.03, 0, false, 1920, 1080, 30, 5000, nullptr},
    {1, 1, 1, 1.04, 0, false, 1920, 1080, 15, 6000, nullptr},
    {2, 1, 2, 1.04, 0, false, 1280, 720, 30, 4000, nullptr},
    {3, 1, 3, 1.04, 0, false, 1280, 720, 15, 3000, nullptr},
    {4, 1, 0, 1.04, 0, false, 720, 480, 30, 4000,
     "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A D1 H264 4000000 1 VBR "
     "AUTO 4400000 MJPEG 10 MENUOFF &"},
    {0, 0, 0, 1.04, 0, false, 1920, 1080, 30, 7500, nullptr},
    {1, 0, 3, 1.04, 0, false, 1920, 1080, 15, 5000, nullptr},
    {3, 0, 1, 1.02, 0, false, 1280, 720, 15, 3000, nullptr},
    {4, 0, 2, 1.04, 1, true, 720, 480, 30, 2000,
     "/etc/sysconfig/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A D1 MPEG4 2000000 0 VBR "
     "AUTO 2200000 MJPEG 10 MENUOFF &"},
    // Settings that name size, rate and bit rate directly: (s - base) x 1024 kbit/s.
    {45, 1, 0, 1.04, 0, false, 1280, 720, 30, 15360,
     "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A 720P H264 15360000 1 "
     "VBR AUTO 16896000 MJPEG 10 MENUOFF &"},
    {11, 1, 0, 1.04, 0, false, 1920, 1080, 30, 1024, nullptr},
    {30, 0, 0, 1.04, 0, false, 1920, 1080, 30, 20480, nullptr},
    {31, 1, 0, 1.04, 0, false, 1280, 720, 30, 1024, nullptr},
    {51, 1, 0, 1.04, 0, false, 720, 480, 30, 1024, nullptr},
    {70, 1, 0, 1.04, 0, false, 720, 480, 30, 20480, nullptr},
    {71, 1, 0, 1.04, 0, false, 1920, 1080, 15, 1024, nullptr},
    {95, 1, 0, 1.04, 0, false, 1280, 720, 15, 5120, nullptr},
    {130, 1, 0, 1.04, 0, false, 720, 480, 15, 20480,
     "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A D1 H264 20480000 1 VBR "
     "AUTO 22528000 MJPEG 10 MENUOFF &"},
    // Anything else: 1080P at 30 and 7500 kbit/s.
    {5, 1, 0, 1.04, 0, false, 1920, 1080, 30, 7500,
     "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 AEWB TI2A 1080P H264 7500000 1 "
     "VBR AUTO 8250000 MJPEG 10 MENUOFF &"},
    {10, 0, 0, 1.04, 0, false, 1920, 1080, 30, 7500, nullptr},
    {-1, 1, 0, 1.04, 0, false, 1920, 1080, 30, 7500, nullptr},
    {131, 1, 0, 1.04, 0, false, 1920, 1080, 30, 7500, nullptr},
};

TEST(AvLaunch, SettingsAndCommandLineFollowTheConfiguration) {
  for (const Case &c : kCases) {
    // Built anew for each row, so no value carries over from the row before.
    BBConfig cfg = {};
    cfg.video_imagesetting = c.setting;
    cfg.video_profile_type = c.profile;
    cfg.video_quality = c.quality;
    cfg.recording_type = c.recording_type;
    AvLaunch l = av_server_launch(cfg, c.version, c.test_mode);
    // The trace lasts until the end of this iteration and names the row in any failure below;
    // EXPECT lets the remaining rows run after a mismatch.
    SCOPED_TRACE("setting " + std::to_string(c.setting) + " profile " + std::to_string(c.profile) +
                 " quality " + std::to_string(c.quality) + " version " + std::to_string(c.version));
    EXPECT_EQ(c.width, l.encoder.width);
    EXPECT_EQ(c.height, l.encoder.height);
    EXPECT_EQ(c.fps, l.encoder.frame_rate);
    EXPECT_EQ(c.kbps, l.encoder.bit_rate);
    if (c.command != nullptr) {
      // Compares text, not pointers, because l.command is a std::string; the null check must come
      // first.
      EXPECT_EQ(c.command, l.command);
    }
  }
}

TEST(AvLaunch, PresetTable) {
  // Indexed [column][setting], so row 0 here corresponds to row 1 of the preset table.
  const int high[4][5] = {{10000, 8000, 8000, 6000, 4000},
                          {7500, 6000, 6000, 4000, 3000},
                          {5000, 4000, 4000, 3000, 2000},
                          {5000, 4000, 4000, 3000, 2000}};
  const int base[5] = {7500, 5000, 5000, 3000, 2000};
  for (int col = 0; col < 4; ++col) {
    for (int s = 0; s < 5; ++s) {
      EXPECT_EQ(high[col][s], av_preset_bitrate(1, s, col));
      // The baseline profile ignores the column, so the same value is expected for all four.
      EXPECT_EQ(base[s], av_preset_bitrate(0, s, col));
    }
  }
  // Each call puts one argument just past its range and keeps the others valid, so each limit is
  // tested alone.
  EXPECT_EQ(-1, av_preset_bitrate(2, 0, 0));
  EXPECT_EQ(-1, av_preset_bitrate(1, 5, 0));
  EXPECT_EQ(-1, av_preset_bitrate(1, 0, 4));
}

}  // namespace
