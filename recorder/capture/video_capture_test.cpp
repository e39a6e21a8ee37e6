// Frame intake against a scripted AV source: time-stamp continuity, parameter sets, the wait for
// the first key frame, lost frames, and the stall rule.
#include "video_capture.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "av_data.h"
#include "fake_av_source.h"
#include "globals.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

const std::string kSC("\0\0\0\1", 4);
const std::string kSps("\x67\x64\x00\x28\xAC\xD9\x40\x78\x02\x27\xE5\x84", 12);
const std::string kPps("\x68\xEB\xE3\xCB\x22\xC0", 6);
constexpr uint64_t kHigh = 0x19C;  // high word of the board's wall clock in these tests

FakeFrame key_frame(uint32_t ts, size_t payload = 200) {
  FakeFrame f;
  f.bytes = kSC + kSps + kSC + kPps + kSC + "\x65" + std::string(payload, '\x11');
  f.timestamp = ts;
  f.flags = 1;
  f.audio_serial = 700;
  return f;
}
FakeFrame p_frame(uint32_t ts, size_t payload = 100) {
  FakeFrame f;
  f.bytes = kSC + "\x41" + std::string(payload, '\x22');
  f.timestamp = ts;
  return f;
}
FakeFrame audio_frame(uint32_t ts, size_t size = 30) {
  FakeFrame f;
  f.bytes = std::string(size, '\x33');
  f.timestamp = ts;
  return f;
}

struct Stored {
  unsigned long long ts;
  BB_STREAM_TYPE stream;
  BB_FRAME_TYPE type;
  std::string bytes;
};

std::vector<Stored> stored() {
  std::vector<Stored> out;
  for (BB_BUFFER *b = g_pBufferInst->pAllocHead; b; b = b->pNext)
    out.push_back({b->ulTimestamp, b->StreamType, b->FrameType, std::string(b->pData, b->unSize)});
  return out;
}

class Intake : public ::testing::Test {
 protected:
  TestBoard board;

  void SetUp() override {
    closeapp_flag = 0;
    power_status_flag = 0;
    board::set_now_us(static_cast<int64_t>(((kHigh << 32) + 30000) * 1000));
    board::set_speed(1);
    board.write_file("/mnt/mmc/Roadlens/System/.keep", "");
    clear_logs();
    video_capture_reset();
    fake_av::reset();
    capture_aud_enable = 0;
    ASSERT_EQ(0, BB_BUFFER_Create(&g_pBufferInst, 8 * 1000000, 2));
  }
  void TearDown() override {
    EXPECT_FALSE(fake_av::exhausted) << "the intake asked for more frames than the script has";
    power_status_flag = 0;
    video_close(nullptr);
    closeapp_flag = 0;
  }
  static void serve(FakeStream &s, std::vector<FakeFrame> frames, uint32_t first_serial = 100) {
    s.frames = std::move(frames);
    s.first_serial = first_serial;
    s.produced = 1;  // the intake starts at the live edge; later frames appear as it waits
  }
  void clear_logs() const {
    for (const char *dir : {"/mnt/mmc/Roadlens/System", "/mnt/nand/System"}) {
      std::string host = board.host(dir);
      if (DIR *d = opendir(host.c_str())) {
        while (dirent *e = readdir(d))
          if (strstr(e->d_name, ".log")) unlink((host + "/" + e->d_name).c_str());
        closedir(d);
      }
    }
  }
  // Every log line of the board (card and internal flash).
  std::string logs() const {
    std::string all;
    for (const char *dir : {"/mnt/mmc/Roadlens/System", "/mnt/nand/System"}) {
      std::string host = board.host(dir);
      if (DIR *d = opendir(host.c_str())) {
        while (dirent *e = readdir(d)) {
          if (strstr(e->d_name, ".log")) {
            std::ifstream f(host + "/" + e->d_name);
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
          }
        }
        closedir(d);
      }
    }
    return all;
  }
};

TEST_F(Intake, VideoTimestampContinuity) {
  struct Case {
    const char *name;
    std::vector<uint32_t> in;              // 32-bit stamps from the AV server; the first is a key frame
    std::vector<unsigned long long> out;   // 64-bit stamps stored
    std::vector<const char *> logged;      // codes that must appear
    std::vector<const char *> not_logged;
  };
  const unsigned long long H = kHigh << 32, H1 = (kHigh + 1) << 32;
  const Case cases[] = {
      {"steady", {1000, 1033, 1066}, {H + 1000, H + 1033, H + 1066}, {}, {"EOUT0-2"}},
      {"wrap of the 32-bit clock", {0xFFFFFF00u, 0x10}, {H + 0xFFFFFF00u, H1 + 0x10}, {}, {"EOUT0-2"}},
      // Each step back is bridged by one frame from the last accepted stamp.
      {"backwards jump", {5000, 4000, 4033}, {H + 5000, H + 5033, H + 5066}, {"EOUT0-2-1,", "EOUT0-2-2"}, {}},
      {"forward jump over ten minutes", {5000, 5000 + 600001}, {H + 5000, H + 5033}, {"EOUT0-2,", "EOUT0-2-4"}, {}},
      {"forward jump of exactly ten minutes", {5000, 605000}, {H + 5000, H + 605000}, {"EOUT0-2,"}, {"EOUT0-2-4"}},
      {"jitter line", {5000, 5301}, {H + 5000, H + 5301}, {"EOUT0-2,"}, {"EOUT0-2-4"}},
      {"exactly 300 ms is no jitter", {5000, 5300}, {H + 5000, H + 5300}, {}, {"EOUT0-2"}},
      {"backwards at the top of the clock", {0xFFFFFFF0u, 0x7FFFFFFF}, {H + 0xFFFFFFF0u, H1 + 0x12},
       {"EOUT0-2-2"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<FakeFrame> frames;
    for (size_t i = 0; i < c.in.size(); i++) frames.push_back(i == 0 ? key_frame(c.in[i]) : p_frame(c.in[i]));
    serve(fake_av::video, frames);
    for (size_t i = 0; i < c.in.size(); i++) ASSERT_EQ(0, video_get(nullptr));
    std::vector<Stored> s = stored();
    ASSERT_EQ(c.out.size(), s.size());
    for (size_t i = 0; i < s.size(); i++) EXPECT_EQ(c.out[i], s[i].ts) << i;
    std::string l = logs();
    for (const char *code : c.logged) EXPECT_NE(std::string::npos, l.find(code)) << code;
    for (const char *code : c.not_logged) EXPECT_EQ(std::string::npos, l.find(code)) << code;
  }
}

TEST_F(Intake, FirstFrameHighWordAcrossAWrap) {
  // The wall clock's low word is just below its wrap, the frame was stamped just after it.
  board::set_now_us(static_cast<int64_t>(((kHigh << 32) + 0xFFFFF000ULL) * 1000));
  serve(fake_av::video, {key_frame(500)});
  ASSERT_EQ(0, video_get(nullptr));
  ASSERT_EQ(1u, stored().size());
  EXPECT_EQ(((kHigh + 1) << 32) + 500, stored()[0].ts);
}

// Audio is taken from the AV server's current frame on; frames are then taken in serial order.
TEST_F(Intake, AudioFramesInSerialOrderWithContinuousTimestamps) {
  struct Case {
    const char *name;
    std::vector<uint32_t> in;
    std::vector<unsigned long long> out;
    bool jitter;
  };
  const unsigned long long H = kHigh << 32, H1 = (kHigh + 1) << 32;
  const Case cases[] = {
      {"steady", {1000, 1128, 1256}, {H + 1000, H + 1128, H + 1256}, false},
      {"wrap", {0xFFFFFF80u, 0x00000000}, {H + 0xFFFFFF80u, H1}, false},
      {"a small step back is no wrap", {5000, 4000}, {H + 5000, H + 4000}, false},
      {"jitter line", {1000, 1301}, {H + 1000, H + 1301}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    capture_aud_enable = 1;
    std::vector<FakeFrame> v, a;
    for (size_t i = 0; i < c.in.size(); i++) {
      v.push_back(i == 0 ? key_frame(1000 + 33 * static_cast<uint32_t>(i)) : p_frame(1000 + 33 * static_cast<uint32_t>(i)));
      a.push_back(audio_frame(c.in[i]));
    }
    serve(fake_av::video, v);
    serve(fake_av::audio, a, 700);
    for (size_t i = 0; i < c.in.size(); i++) ASSERT_EQ(0, video_get(nullptr));
    std::vector<unsigned long long> got;
    for (const Stored &s : stored())
      if (s.stream == BB_STYPE_AUDIO) {
        got.push_back(s.ts);
        EXPECT_EQ(BB_FTYPE_NOT_DEFINED, s.type);
      }
    EXPECT_EQ(c.out, got);
    EXPECT_EQ(c.jitter, logs().find("EOUT0-1 ") != std::string::npos);
  }
}

TEST_F(Intake, ParameterSetsAreCopiedAndStripped) {
  struct Case {
    const char *name;
    std::string frame;
    uint32_t flags;
    int offset;
    std::string sps, pps;  // expected copy afterwards
  };
  const std::string sps12 = std::string("\x67", 1) + std::string(11, '\x5A');
  const std::string pps6 = std::string("\x68", 1) + std::string(5, '\x6B');
  const Case cases[] = {
      // SPS at byte 4, PPS at byte 20, slice at byte 30.
      {"key frame", kSC + sps12 + kSC + pps6 + kSC + "\x65\x88\x84", 1, 30, sps12, pps6},
      {"P frame", kSC + "\x41\x9A", 0, 4, "", ""},
      {"no start code", std::string("\x41\x9A\x00\x11", 4), 0, 0, "", ""},
      // A unit between the parameter sets and the slice ends the PPS.
      {"key frame with SEI", kSC + sps12 + kSC + pps6 + kSC + "\x06\x05\x01" + kSC + "\x65\x88", 1, 37, sps12, pps6},
      // Positions are not cut to 8 bits: a slice beyond byte 255 is still found.
      {"slice beyond byte 255", kSC + sps12 + kSC + pps6 + kSC + "\x06" + std::string(299, '\x01') + kSC + "\x65\x88",
       1, 334, sps12, pps6},
      // A parameter set longer than the 128-byte copy is not cut short: the old copy stays.
      {"oversized SPS", kSC + "\x67" + std::string(200, '\x01') + kSC + pps6 + kSC + "\x65", 1, 219, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    video_capture_reset();
    AV_DATA d{};
    d.ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(c.frame.data()));
    d.size = static_cast<uint32_t>(c.frame.size());
    d.flags = c.flags;
    EXPECT_EQ(c.offset, GetHeaderInfo(&d));
    SPSPPS_INFO info;
    spspps_copy(&info);
    EXPECT_EQ(c.sps, std::string(reinterpret_cast<char *>(info.sps_data), info.sps_len));
    EXPECT_EQ(c.pps, std::string(reinterpret_cast<char *>(info.pps_data), info.pps_len));
  }
}

// Malformed frames (random bytes, start codes cut off at the end, parameter sets without a
// slice): the scan stays inside the frame and never copies more than the copy holds.
TEST_F(Intake, HeaderScanOfMalformedFrames) {
  std::mt19937 rng(11);
  const std::string pieces[] = {kSC, std::string("\0\0\0", 3), "\x67", "\x68", "\x65", "\x41", "\x06"};
  for (int i = 0; i < 3000; i++) {
    std::string frame;
    int parts = static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; k++) {
      frame += pieces[rng() % 7];
      frame += std::string(rng() % (k == 1 ? 200 : 20), static_cast<char>(rng() % 3));
    }
    std::vector<unsigned char> bytes(frame.begin(), frame.end());  // exactly sized for ASan
    AV_DATA d{};
    d.ptr = bytes.empty() ? nullptr : bytes.data();
    d.size = static_cast<uint32_t>(bytes.size());
    d.flags = 1;
    int off = GetHeaderInfo(&d);
    ASSERT_GE(off, 0);
    ASSERT_LE(static_cast<size_t>(off), bytes.size());
    SPSPPS_INFO info;
    spspps_copy(&info);
    ASSERT_LE(info.sps_len, 128u);
    ASSERT_LE(info.pps_len, 128u);
  }
}

TEST_F(Intake, KeyFramesAreStoredWithoutParameterSets) {
  serve(fake_av::video, {key_frame(1000, 50), p_frame(1033, 40)});
  ASSERT_EQ(0, video_get(nullptr));
  ASSERT_EQ(0, video_get(nullptr));
  std::vector<Stored> s = stored();
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ(BB_FTYPE_I_FRAME, s[0].type);
  EXPECT_EQ("\x65" + std::string(50, '\x11'), s[0].bytes);
  EXPECT_EQ(BB_FTYPE_P_FRAME, s[1].type);
  EXPECT_EQ("\x41" + std::string(40, '\x22'), s[1].bytes);
  SPSPPS_INFO info;
  spspps_copy(&info);
  EXPECT_EQ(kSps, std::string(reinterpret_cast<char *>(info.sps_data), info.sps_len));
  EXPECT_EQ(kPps, std::string(reinterpret_cast<char *>(info.pps_data), info.pps_len));
}

TEST_F(Intake, FramesBeforeTheFirstKeyFrameAreSkipped) {
  capture_aud_enable = 1;
  serve(fake_av::video, {p_frame(1000), p_frame(1033), key_frame(1066), p_frame(1100)}, 100);
  serve(fake_av::audio, {audio_frame(1000)}, 700);
  ASSERT_EQ(0, video_get(nullptr));
  std::vector<Stored> s = stored();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(BB_STYPE_VIDEO, s[0].stream);
  EXPECT_EQ(BB_FTYPE_I_FRAME, s[0].type);
  EXPECT_EQ((kHigh << 32) + 1066, s[0].ts);
  // Only the key frame is held; the skipped ones were released.
  EXPECT_EQ((std::set<int>{102}), fake_av::video.locked);
  EXPECT_EQ(0, IsFirst);
  ASSERT_EQ(0, video_get(nullptr));
  EXPECT_EQ((std::set<int>{103}), fake_av::video.locked);  // the previous one released
  EXPECT_EQ(1, Audio_Serial_Start);
}

// Frames made in real time (30 video frames and about 8 audio frames a second): the intake waits
// until each frame is due instead of asking for it early, and still takes every frame in order.
TEST_F(Intake, FramesAreAskedForWhenDueAndNoneIsLost) {
  capture_aud_enable = 1;
  capture_frame_rate = 30;
  const uint32_t now = static_cast<uint32_t>(plat_now_ms() & 0xFFFFFFFFu);
  std::vector<FakeFrame> v, a;
  for (uint32_t i = 0; i < 24; i++) {
    FakeFrame f = i % 12 == 0 ? key_frame(now + i * 1000 / 30) : p_frame(now + i * 1000 / 30);
    f.audio_serial = 699;
    v.push_back(f);
  }
  for (uint32_t i = 0; i < 7; i++) a.push_back(audio_frame(now + i * 128));
  serve(fake_av::video, v);
  serve(fake_av::audio, a, 700);
  fake_av::video.by_clock = fake_av::audio.by_clock = true;
  for (int i = 0; i < 23; i++) ASSERT_EQ(0, video_get(nullptr)) << i;
  std::vector<unsigned long long> vts, ats;
  for (const Stored &st : stored()) (st.stream == BB_STYPE_VIDEO ? vts : ats).push_back(st.ts);
  ASSERT_EQ(23u, vts.size());
  for (size_t i = 0; i < vts.size(); i++) EXPECT_EQ((kHigh << 32) + now + i * 1000 / 30, vts[i]) << i;
  ASSERT_GE(ats.size(), 4u);
  for (size_t i = 0; i < ats.size(); i++) EXPECT_EQ((kHigh << 32) + now + i * 128, ats[i]) << i;
  EXPECT_EQ(0u, fake_av::video.early_requests) << "video frames asked for before they were due";
  EXPECT_EQ(0u, fake_av::audio.early_requests) << "audio frames asked for before they were due";
  fake_av::video.by_clock = fake_av::audio.by_clock = false;
  fake_av::video.produced = fake_av::video.frames.size();
  fake_av::audio.produced = fake_av::audio.frames.size();
}

TEST_F(Intake, LostVideoFramesAreSkippedByRebooking) {
  serve(fake_av::video, {key_frame(1000), p_frame(1033), p_frame(1066), p_frame(1100), p_frame(1133)}, 100);
  ASSERT_EQ(0, video_get(nullptr));  // 100
  fake_av::video.produced = 5;            // the AV server ran on to 104 ...
  fake_av::video.overwritten_below = 103;  // ... and overwrote 101 and 102 meanwhile
  ASSERT_EQ(0, video_get(nullptr));  // the current frame, 104
  std::vector<Stored> s = stored();
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ((kHigh << 32) + 1133, s[1].ts);
  EXPECT_EQ((std::set<int>{104}), fake_av::video.locked);
}

TEST_F(Intake, CleanCallsReleaseAndStartOver) {
  capture_aud_enable = 1;
  serve(fake_av::video, {key_frame(1000), p_frame(1033)});
  serve(fake_av::audio, {audio_frame(1000)}, 700);
  ASSERT_EQ(0, video_get(nullptr));
  EXPECT_EQ(1u, fake_av::video.locked.size());
  EXPECT_EQ(1u, fake_av::audio.locked.size());
  char *p;
  int n, k;
  unsigned long long t;
  GetVideoInterface(&p, &n, &k, &t, 1);
  GetAudioInterface(&p, &n, &t, 1);
  EXPECT_TRUE(fake_av::video.locked.empty());
  EXPECT_TRUE(fake_av::audio.locked.empty());
  EXPECT_EQ(1, IsFirst);
}

TEST_F(Intake, StallRuleByErrno) {
  struct Case {
    const char *name;
    bool audio;   // the audio frame is the one refused
    int err;
    int result;
    unsigned long flag;
    std::vector<const char *> codes;
  };
  const Case cases[] = {
      {"video EIO", false, EIO, EIO, CLOSE_SDEIO, {"EOUT0-3", "EOUT0-4"}},
      {"video ENOENT", false, ENOENT, ENOENT, CLOSE_CHECKSD, {"EOUT0-3", "EOUT0-5"}},
      {"video ENODEV", false, ENODEV, ENODEV, CLOSE_CHECKSD, {"EOUT0-3", "EOUT0-5"}},
      {"video other", false, EPERM, -1, 0, {"EOUT0-3", "return -1"}},
      {"audio EIO", true, EIO, EIO, CLOSE_SDEIO, {"EOUT0-6", "EOUT0-7"}},
      {"audio ENODEV", true, ENODEV, ENODEV, CLOSE_CHECKSD, {"EOUT0-6", "EOUT0-8"}},
      {"audio other", true, EPERM, -1, 0, {"EOUT0-6"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    board::set_speed(100);  // 600 refusals, 1 ms apart, in a few ms
    BB_BUFFER_Delete(g_pBufferInst);
    ASSERT_EQ(0, BB_BUFFER_Create(&g_pBufferInst, 8 * 2000, 1));  // a 2000-byte pool
    capture_aud_enable = 1;
    serve(fake_av::video, {key_frame(1000, c.audio ? 100 : 5000)});
    serve(fake_av::audio, {audio_frame(1000, c.audio ? 5000 : 30)}, 700);
    errno = c.err;
    EXPECT_EQ(c.result, video_get(nullptr));
    EXPECT_EQ(c.flag, closeapp_flag.load());
    std::string l = logs();
    for (const char *code : c.codes) EXPECT_NE(std::string::npos, l.find(code)) << code;
    EXPECT_NE(std::string::npos, l.find("BB_BUFFER_GetFreeNode NULL"));
    EXPECT_EQ(601, c.audio ? captureA_stop_flag : captureV_stop_flag);
  }
}

// A card that fails while the buffer cannot drain: the stall ends with the card's own reason,
// taken from the card, not from whatever the thread's errno held before.
TEST_F(Intake, StallRuleTakesTheCardsError) {
  struct Case {
    const char *name;
    bool failing;   // every card write fails with EIO
    int trap_errno; // else the first card write from now fails with this
    int result;
    unsigned long flag;
    const char *code;
  };
  const Case cases[] = {
      {"failing card", true, 0, EIO, CLOSE_SDEIO, "EOUT0-4"},
      {"pulled card (ENODEV)", false, ENODEV, ENODEV, CLOSE_CHECKSD, "EOUT0-5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    board::set_speed(100);
    BB_BUFFER_Delete(g_pBufferInst);
    ASSERT_EQ(0, BB_BUFFER_Create(&g_pBufferInst, 8 * 2000, 1));
    serve(fake_av::video, {key_frame(1000, 5000)});
    board::State *s = board::state();
    if (c.failing) {
      s->card_failing = 1;
    } else {
      s->card_fail_errno = c.trap_errno;
      s->card_fail_nth = 1;
    }
    errno = EPERM;  // what the thread's errno held before: no card reason
    EXPECT_EQ(c.result, video_get(nullptr));
    s->card_failing = 0;
    s->card_fail_nth = 0;
    EXPECT_EQ(c.flag, closeapp_flag.load());
    EXPECT_NE(std::string::npos, logs().find(c.code));
  }
}

TEST_F(Intake, RefusalsEndWhenTheApplicationStops) {
  BB_BUFFER_Delete(g_pBufferInst);
  ASSERT_EQ(0, BB_BUFFER_Create(&g_pBufferInst, 8 * 2000, 1));
  serve(fake_av::video, {key_frame(1000, 5000)});
  fake_av::video.produced = 0;  // nothing produced yet: the intake would wait
  power_status_flag = 1;
  EXPECT_EQ(-1, GetVideoInterface(nullptr, nullptr, nullptr, nullptr, 0));
  power_status_flag = 0;
}

TEST_F(Intake, AfterAStallTheNextStoredFrameIsLogged) {
  board::set_speed(100);
  BB_BUFFER_Delete(g_pBufferInst);
  ASSERT_EQ(0, BB_BUFFER_Create(&g_pBufferInst, 8 * 3000, 1));
  serve(fake_av::video, {key_frame(1000, 100), p_frame(1033, 100)});
  ASSERT_EQ(0, video_get(nullptr));
  captureV_stop_flag = 3;  // three refusals before this frame
  ASSERT_EQ(0, video_get(nullptr));
  EXPECT_EQ(0, captureV_stop_flag);
  EXPECT_NE(std::string::npos, logs().find("buffer_status not 0[stop_flag:3]"));
}

}  // namespace

// Started with the AV server (capture_start_early), the intake's first request reaches up to 2 s
// (60 frames at 30 a second) back into the frames the AV server holds, and the first frame stored
// is the first key frame from there: the frames made before the recorder was ready are kept.
// Started later (the plain start), it begins at the AV server's current frame.
TEST_F(Intake, AnEarlyStartTakesTheFramesTheAvServerHolds) {
  for (bool early : {true, false}) {
    video_capture_reset();
    fake_av::reset();
    BB_BUFFER_Delete(g_pBufferInst);
    g_pBufferInst = nullptr;
    if (early) {
      ASSERT_EQ(0, capture_start_early(2000, 30, 0));
    } else {
      ASSERT_EQ(0, BB_BUFFER_Create(&g_pBufferInst, 8 * 1000000, 2));
    }
    ASSERT_NE(nullptr, g_pBufferInst);
    std::vector<FakeFrame> v;
    for (int i = 0; i < 100; i++) v.push_back(i % 30 == 0 ? key_frame(1000 + 33 * i) : p_frame(1000 + 33 * i));
    serve(fake_av::video, v, 100);
    fake_av::video.produced = 80;  // made so far: serials 100..179, the current one 179
    ASSERT_EQ(0, video_get(nullptr));
    std::vector<Stored> s = stored();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(BB_FTYPE_I_FRAME, s[0].type);
    // Early: from serial 119 on, the first key frame is frame 30 (serial 130); plain: from the
    // current frame 179 on, frame 90 (serial 190).
    EXPECT_EQ((kHigh << 32) + 1000 + 33 * (early ? 30 : 90), s[0].ts) << (early ? "early" : "plain");
  }
}
