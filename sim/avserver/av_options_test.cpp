// The simulated AV server's command line: the recorder's form, the boot supervisor's form and
// broken values.
#include "av_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Splits at runs of white space, so no empty words arise; quotes have no special meaning here.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

// The first three rows give every value explicitly, while the last gives only the platform and
// menu, so its other expectations are the defaults in AvOptions.
TEST(AvOptions, CommandLines) {
  const struct {
    const char *line;
    const char *resolution;
    int width, height, bitrate, profile, peak;
    bool audio;
    const char *codec;
    bool menu;
  } cases[] = {
      {"DM368 AUDIO 8000 AAC 24000 AEWB TI2A 1080P H264 10000000 1 VBR AUTO 11000000 MJPEG 10 MENUOFF &",
       "1080P", 1920, 1080, 10000000, 1, 11000000, true, "H264", false},
      {"DM368 AUDIO 8000 AAC 24000 AEWB TI2A 720P H264 15360000 0 VBR AUTO 16896000 MJPEG 10 MENUOFF",
       "720P", 1280, 720, 15360000, 0, 16896000, true, "H264", false},
      {"DM368 AUDIO 8000 AAC 24000 AEWB TI2A D1 MPEG4 2000000 0 VBR AUTO 2200000 MJPEG 10 MENUON",
       "D1", 720, 480, 2000000, 0, 2200000, true, "MPEG4", true},
      {"DM368 MENUOFF &", "1080P", 1920, 1080, 7500000, 1, 8250000, false, "H264", false},
  };
  for (const auto &c : cases) {
    AvOptions o = parse_av_options(words(c.line));
    // Names the failing row's command line, since all rows share the same expectations.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.resolution, o.resolution);
    EXPECT_EQ(c.width, o.width);
    EXPECT_EQ(c.height, o.height);
    EXPECT_EQ(c.bitrate, o.bitrate);
    EXPECT_EQ(c.profile, o.profile);
    EXPECT_EQ(c.peak, o.peak_bitrate);
    EXPECT_EQ(c.audio, o.audio);
    EXPECT_EQ(c.codec, o.codec);
    EXPECT_EQ(c.menu, o.menu);
    // Both lists empty means that each word was consumed, including the trailing "&", which the
    // parser skips silently.
    EXPECT_TRUE(o.problems.empty());
    EXPECT_TRUE(o.ignored.empty());
    EXPECT_EQ(10, o.mjpeg_rate);
  }
}

TEST(AvOptions, BadValuesKeepDefaultsAndAreReported) {
  // Three values fail in different ways: "lots" is no number, 7 is above the profile limit of 1,
  // and 0 is below the MJPEG minimum of 1. None is a keyword, so each is consumed and only FOO
  // reaches the ignored list.
  AvOptions o = parse_av_options(words("DM368 1080P H264 lots 7 MJPEG 0 FOO"));
  EXPECT_EQ(7500000, o.bitrate);
  EXPECT_EQ(1, o.profile);
  EXPECT_EQ(10, o.mjpeg_rate);
  EXPECT_EQ(3u, o.problems.size());
  // ASSERT stops the test here on a mismatch, because indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(1u, o.ignored.size());
  EXPECT_EQ("FOO", o.ignored[0]);
  std::string d = describe_av_options(o);
  EXPECT_NE(std::string::npos, d.find("bad bit rate \"lots\""));
  EXPECT_NE(std::string::npos, d.find("ignored \"FOO\""));
}

}  // namespace
