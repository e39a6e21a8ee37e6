// The simulated AV server's media: reshaping Annex B and ADTS input, and the build's loops (every
// commanded bit rate has a loop within 25 %, every loop has the commanded size and a key frame a
// second).
#include "media.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Appends one unit behind a 3-byte start code, or a 4-byte one when `long_start` is set.
void nal(std::vector<uint8_t> *s, bool long_start, std::vector<uint8_t> unit) {
  if (long_start) s->push_back(0);
  s->insert(s->end(), {0, 0, 1});
  s->insert(s->end(), unit.begin(), unit.end());
}

// Mixes both start code lengths with units that must vanish, so the expected bytes show the
// dropping, the rewriting to 4-byte codes and the repeated parameter sets together.
TEST(Media, AnnexBIsReshapedIntoFramesAsTheCameraDeliversThem) {
  std::vector<uint8_t> in;
  nal(&in, true, {0x09, 0xf0});              // access unit delimiter
  nal(&in, true, {0x67, 0x42, 0x00, 0x1f});  // SPS
  nal(&in, false, {0x68, 0xce, 0x3c});       // PPS, 3-byte start code
  nal(&in, false, {0x06, 0x05, 0x01, 0x80});  // SEI
  nal(&in, false, {0x65, 0x88, 0x84});       // IDR slice
  nal(&in, false, {0x41, 0x9a, 0x11});       // P slice
  nal(&in, true, {0x0c, 0xff, 0xff});        // filler
  nal(&in, true, {0x65, 0x88, 0x99});        // IDR without its own SPS/PPS
  VideoClip c;
  std::string err;
  ASSERT_TRUE(video_from_annexb(in, &c, &err)) << err;
  // Eight units go in, but only the three slices make frames.
  ASSERT_EQ(3u, c.frames.size());
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce,
                                    0x3c, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(idr, c.frames[0].bytes);
  EXPECT_TRUE(c.frames[0].key);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x9a, 0x11}), c.frames[1].bytes);
  EXPECT_FALSE(c.frames[1].key);
  EXPECT_EQ(0x99, c.frames[2].bytes.back());
  // 8 bytes of SPS, 7 of PPS and 7 of slice, each with its 4-byte start code. This slice had no
  // parameter sets directly before it, so they come from the remembered ones.
  EXPECT_EQ(22u, c.frames[2].bytes.size()) << "SPS and PPS repeated before every IDR frame";
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c}),
            c.header);
}

TEST(Media, BrokenVideoIsRefused) {
  std::vector<uint8_t> p_only;
  nal(&p_only, true, {0x41, 0x9a});
  std::vector<uint8_t> idr_without_sps;
  nal(&idr_without_sps, true, {0x65, 0x88});
  // Each input fails for its own reason: no frames at all, a first frame that is not a key frame,
  // and an IDR slice with no parameter sets before it.
  for (const auto &in : {std::vector<uint8_t>{}, p_only, idr_without_sps}) {
    VideoClip c;
    std::string err;
    EXPECT_FALSE(video_from_annexb(in, &c, &err));
    EXPECT_FALSE(err.empty());
  }
}

// Builds one frame with a 7-byte header without CRC, the reverse of what audio_from_adts() reads.
// The length field counts the header as well: a payload of 3 bytes is written as 10.
std::vector<uint8_t> adts(int object, int sfi, int ch, std::vector<uint8_t> payload) {
  const size_t len = payload.size() + 7;
  std::vector<uint8_t> h = {0xff, 0xf1,
                            static_cast<uint8_t>(((object - 1) << 6) | (sfi << 2) | (ch >> 2)),
                            static_cast<uint8_t>(((ch & 3) << 6) | (len >> 11)),
                            static_cast<uint8_t>((len >> 3) & 0xff),
                            static_cast<uint8_t>(((len & 7) << 5) | 0x1f), 0xfc};
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

TEST(Media, AdtsIsSplitIntoRawFrames) {
  std::vector<uint8_t> in = adts(2, 11, 1, {1, 2, 3});
  std::vector<uint8_t> second = adts(2, 11, 1, {4, 5});
  in.insert(in.end(), second.begin(), second.end());
  AudioClip c;
  std::string err;
  ASSERT_TRUE(audio_from_adts(in, &c, &err)) << err;
  ASSERT_EQ(2u, c.frames.size());
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), c.frames[0].bytes);
  EXPECT_EQ((std::vector<uint8_t>{4, 5}), c.frames[1].bytes);
  // Rate index 11 stands for 8000 Hz.
  EXPECT_EQ(8000, c.sample_rate);
  EXPECT_EQ(1, c.channels);
  EXPECT_EQ((std::vector<uint8_t>{0x15, 0x88}), c.config);

  std::vector<uint8_t> truncated = adts(2, 11, 1, {1, 2, 3, 4});
  // The header still announces 11 bytes while only 9 are left.
  truncated.resize(truncated.size() - 2);
  std::vector<uint8_t> garbage = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
  // The second input is well formed but has object type 1, which is not AAC-LC; the third fails at
  // the sync word.
  for (const auto &bad : {truncated, adts(1, 11, 1, {1}), garbage}) {
    AudioClip b;
    EXPECT_FALSE(audio_from_adts(bad, &b, &err));
  }
}

// Works on the real loops in media_dir(), so those must have been built before the test runs.
TEST(Media, EveryCommandedBitRateHasALoopWithin25Percent) {
  const std::string dir = media_dir();
  // Rates the launcher can command (kbit/s): the preset table and the direct settings.
  const int rates[] = {1024, 2000, 3000, 4000, 5000, 6000, 7500, 8000, 10000, 12288, 15360, 20480};
  for (const char *res : {"1080p", "720p", "d1"}) {
    for (const char *profile : {"baseline", "high"}) {
      for (int fps : {30, 15}) {
        std::vector<VideoVariant> v = video_variants(dir, res, profile, fps);
        // Stops the test at the first missing group, since nearest_variant() would have nothing to
        // choose from.
        ASSERT_FALSE(v.empty()) << res << " " << profile << " " << fps << " in " << dir;
        for (int kbps : rates) {
          int i = nearest_variant(v, kbps);
          ASSERT_GE(i, 0);
          // Measured over commanded rate: for a command of 4000 the nearest loop must lie between
          // 3000 and 5000 kbit/s.
          const double ratio = v[static_cast<size_t>(i)].kbps / kbps;
          EXPECT_GE(ratio, 0.75) << v[static_cast<size_t>(i)].name << " for " << kbps;
          EXPECT_LE(ratio, 1.25) << v[static_cast<size_t>(i)].name << " for " << kbps;
        }
      }
    }
  }
}

TEST(Media, LoopsHaveAKeyFrameEverySecondAndTheRightAudio) {
  const std::string dir = media_dir();
  for (int fps : {30, 15}) {
    VideoClip c;
    std::string err;
    ASSERT_TRUE(load_video(dir, "720p", "high", fps, 4000, &c, &err)) << err;
    // A whole number of seconds keeps the key frames one second apart when the loop starts over.
    ASSERT_EQ(0u, c.frames.size() % static_cast<size_t>(fps));
    // At 30 fps frames 0, 30, 60 and so on must be key frames, and those between must not be.
    for (size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(i % static_cast<size_t>(fps) == 0, c.frames[i].key) << c.name << " frame " << i;
  }
  for (const char *name : {"/aac_tone.aac", "/aac_silence.aac"}) {
    AudioClip a;
    std::string err;
    ASSERT_TRUE(load_audio(dir + name, &a, &err)) << err;
    EXPECT_EQ(8000, a.sample_rate);
    EXPECT_EQ(1, a.channels);
  }
  std::vector<MediaFrame> pics;
  std::string err;
  ASSERT_TRUE(load_jpegs(dir, &pics, &err)) << err;
  for (const MediaFrame &p : pics) {
    // Must be an ASSERT: the loop reads the first two bytes below.
    ASSERT_GT(p.bytes.size(), 4u);
    EXPECT_LE(p.bytes.size(), 44988u);
    // A JPEG file begins with the start-of-image marker, 0xff 0xd8.
    EXPECT_EQ(0xff, p.bytes[0]);
    EXPECT_EQ(0xd8, p.bytes[1]);
  }
}

}  // namespace
