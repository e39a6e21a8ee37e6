// avdump: options, the ADTS header, the statistics, and a short dump from the simulated AV server.
#include "avdump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "test_board.h"

namespace {

// Puts a program name in front because avdump_parse skips argv[0]; without it the first option of
// a test would be lost. The list is taken by value, so the insert changes only this copy.
bool parse(std::vector<const char *> args, AvdumpOptions *o, std::string *err) {
  args.insert(args.begin(), "avdump");
  return avdump_parse(static_cast<int>(args.size()), const_cast<char **>(args.data()), o, err);
}

TEST(AvdumpOptions, Parsing) {
  AvdumpOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--seconds", "5", "--h264", "a.h264", "--aac=b.aac"}, &o, &err)) << err;
  EXPECT_EQ(5, o.seconds);
  EXPECT_EQ("a.h264", o.h264);
  EXPECT_EQ("b.aac", o.aac);
  EXPECT_EQ(17, o.proc_id);
  ASSERT_TRUE(parse({"--seconds=2", "--aac", "b.aac", "--proc-id", "5"}, &o, &err));
  EXPECT_EQ(5, o.proc_id);
  // A fresh record: o already holds an AAC output, and --aac together with --record is refused, as
  // the table below checks.
  AvdumpOptions r;
  ASSERT_TRUE(parse({"--seconds=3", "--record", "/mnt/mmc/Roadlens/Record", "--files", "4"}, &r, &err)) << err;
  EXPECT_EQ("/mnt/mmc/Roadlens/Record", r.record);
  EXPECT_EQ(4, r.files);

  // Each message is a fragment that must occur somewhere in err, so the wording around it may
  // change without breaking the test.
  const struct {
    std::vector<const char *> args;
    const char *message;
  } bad[] = {
      {{"--h264", "a"}, "--seconds is required"},
      {{"--seconds", "0", "--h264", "a"}, "bad value \"0\" for --seconds"},
      {{"--seconds", "5x", "--h264", "a"}, "bad value \"5x\" for --seconds"},
      {{"--seconds", "5"}, "nothing to write"},
      {{"--seconds", "5", "--h264"}, "--h264 needs FILE"},
      {{"--seconds", "5", "--h264", "a", "--proc-id", "21"}, "bad value \"21\" for --proc-id"},
      {{"--seconds", "5", "--mp3", "a"}, "unknown option \"--mp3\""},
      {{"--seconds", "5", "--record", "Record"}, "bad value \"Record\" for --record"},
      {{"--seconds", "5", "--record", "/mnt/mmc/R", "--aac", "a"}, "--record takes the streams by itself"},
      {{"--seconds", "5", "--mp4", "a.mp4", "--record", "/mnt/mmc/R"}, "--mp4 takes the streams by itself"},
      {{"--seconds", "5", "--mp4", "a.mp4", "--files", "2"}, "--files goes with --record"},
  };
  for (const auto &b : bad) {
    // A new record for each row, so that options taken from one command line cannot affect the
    // verdict on the next.
    AvdumpOptions x;
    EXPECT_FALSE(parse(b.args, &x, &err));
    EXPECT_NE(std::string::npos, err.find(b.message)) << err;
  }
}

TEST(AvdumpAdts, HeaderFields) {
  uint8_t h[7];
  adts_header(h, 100, 8000, 1);
  const uint8_t want[7] = {0xff, 0xf1, 0x6c, 0x40, 0x0d, 0x7f, 0xfc};
  // 0x6c: AAC-LC (1 << 6) | 8000 Hz (11 << 2); frame length 107 = 0x6b over bytes 3..5.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(want[i], h[i]) << i;
  // Puts the 13-bit frame length together again from its three pieces: (0x40 & 3) << 11 is 0, 0x0d
  // << 3 is 104 and 0x7f >> 5 is 3, which gives 107: the 100 payload bytes plus the 7 of the
  // header itself.
  const size_t len = (static_cast<size_t>(h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
  EXPECT_EQ(107u, len);
}

TEST(AvdumpStats, GapsInSerialsAndTimeStamps) {
  StreamStats s;
  const struct {
    // Serials 12 and 13 are missing, hence two serial gaps. The time steps are 30 ms (16 up to the
    // 32-bit wrap and 14 after it), 32 ms and 32 ms. With a 20 ms period the limit is 30 ms, and a
    // step must be longer than that to count, so the first is no gap and the other two are.
    uint32_t serial, ts, flags, size;
  } frames[] = {{10, 0xfffffff0u, 1, 100}, {11, 0x0000000eu, 0, 50}, {14, 0x2e, 0, 50}, {15, 0x4e, 1, 80}};
  for (const auto &f : frames) {
    AV_DATA d = {};
    d.serial = f.serial;
    d.timestamp = f.ts;
    d.flags = f.flags;
    d.size = f.size;
    s.add(d, 20);
  }
  EXPECT_EQ(4u, s.frames);
  EXPECT_EQ(2u, s.key_frames);
  EXPECT_EQ(280u, s.bytes);
  EXPECT_EQ(2u, s.serial_gaps);
  EXPECT_EQ(32u, s.largest_step_ms) << "a step across the 32-bit wrap is small";
  EXPECT_EQ(2u, s.time_gaps) << "steps of 32 ms against 20 ms frames";
  std::string line = describe_stats("video", s, true);
  EXPECT_NE(std::string::npos, line.find("4 frames, 2 key frames, 280 bytes"));
  EXPECT_NE(std::string::npos, line.find("serial gaps 2"));
  // The same statistics, which hold two key frames, described as audio: the flag alone must keep
  // the key frame count out of the line.
  EXPECT_EQ(std::string::npos, describe_stats("audio", s, false).find("key"));
}

TEST(AvdumpConnect, NoBoardOrNoServerIsReportedAsUnavailable) {
  AvdumpOptions o;
  std::string err;
  const char *saved = getenv("ROADLENS_ROOT");
  // Copied before the environment is changed, because the pointer from getenv may not stay valid
  // after unsetenv or setenv.
  std::string keep = saved ? saved : "";
  unsetenv("ROADLENS_ROOT");
  EXPECT_EQ(AVDUMP_UNAVAILABLE, avdump_connect(o, &err));
  EXPECT_NE(std::string::npos, err.find("ROADLENS_ROOT is not set"));
  setenv("ROADLENS_ROOT", "/nonexistent-board", 1);
  EXPECT_EQ(AVDUMP_UNAVAILABLE, avdump_connect(o, &err));
  EXPECT_NE(std::string::npos, err.find("not a board root"));
  if (saved) setenv("ROADLENS_ROOT", keep.c_str(), 1); else unsetenv("ROADLENS_ROOT");
  static TestBoard board;  // the only board of this program
  // With a board in place the connect gets past both earlier errors, so the message must now be
  // about the server.
  EXPECT_EQ(AVDUMP_UNAVAILABLE, avdump_connect(o, &err));
  EXPECT_NE(std::string::npos, err.find("no AV server is running"));
}

TEST(AvdumpSinks, UnwritableOutputIsReported) {
  AvdumpOptions o;
  // A missing directory makes the open fail whatever rights the user running the test has.
  o.h264 = "/nonexistent-dir/x.h264";
  std::vector<std::unique_ptr<FrameSink>> sinks;
  std::string err;
  EXPECT_FALSE(avdump_make_sinks(o, &sinks, &err));
  EXPECT_NE(std::string::npos, err.find("/nonexistent-dir/x.h264"));
}

}  // namespace
