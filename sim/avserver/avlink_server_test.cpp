// The recorder's AV server client (recorder/avlink) against the simulated AV server process:
// frames, pins, overwrite and not-yet answers, headers, setters, notices, motion, live view, quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "av_data.h"
#include "av_server_process.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"
#include "vidra_interface.h"

namespace {

// One board for the whole program: the platform keeps the board it has mapped for the process.
TestBoard &test_board() {
  static TestBoard b;
  return b;
}

// Waits (up to 10 s of real time) until `pred` holds.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    usleep(10000);
  }
  return pred();
}


// NAL unit types of an Annex B frame, in order; 0 when a start code is not 4 bytes long.
std::vector<int> nal_types(const unsigned char *p, size_t n) {
  std::vector<int> t;
  for (size_t i = 0; i + 4 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      t.push_back(i >= 1 && p[i - 1] == 0 ? (p[i + 3] & 0x1f) : 0);
      i += 2;
    }
  }
  return t;
}

class AvServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board::set_speed(speed());
    ASSERT_TRUE(server_.start()) << "av_server.out did not start";
    ASSERT_EQ(0, VidraDrvInit(VIDRA_RECORDER_ID));
    ASSERT_EQ(0, func_get_mem(nullptr));
  }
  void TearDown() override {
    VidraInterfaceExit();
    server_.stop();
  }
  virtual double speed() const { return 1.0; }
  // Serial of the newest frame of a stream (waits for the first one).
  int current(unsigned code) {
    AV_DATA d;
    memset(&d, 0, sizeof(d));
    if (!eventually([&] { return GetAVData(code, -1, &d) == 0; })) return -1;
    return static_cast<int>(d.serial);
  }

  TestBoard &board_ = test_board();
  AvServerProcess server_;
};

TEST_F(AvServerTest, MainStreamFramesAreH264AccessUnitsWithParameterSetsOnKeyFrames) {
  int s = current(AVD_CURRENT_MAIN);
  ASSERT_GE(s, 0);
  int keys = 0, frames = 0;
  for (int serial = s; frames < 40; ++serial) {
    AV_DATA d;
    memset(&d, 0, sizeof(d));
    int r;
    ASSERT_TRUE(eventually([&] { return (r = GetAVData(AVD_LOCK_MAIN, serial, &d)) != -1; }));
    ASSERT_EQ(0, r) << "serial " << serial;
    EXPECT_EQ(static_cast<uint32_t>(serial), d.serial);
    EXPECT_EQ(1920u, d.width);
    EXPECT_EQ(1080u, d.height);
    std::vector<int> t = nal_types(d.ptr, d.size);
    if (d.flags == 1) {
      EXPECT_EQ((std::vector<int>{7, 8, 5}), t);
      keys++;
    } else {
      EXPECT_EQ(std::vector<int>{1}, t);
    }
    EXPECT_EQ(0, GetAVData(AVD_UNLOCK_MAIN, serial, &d));
    frames++;
  }
  // 30 frames a second, a key frame every second.
  EXPECT_GE(keys, 1);
  EXPECT_LE(keys, 2);
}

TEST_F(AvServerTest, NotYetProducedFramesAnswerPerStream) {
  const struct {
    unsigned current, lock;
    int expected;
  } cases[] = {
      {AVD_CURRENT_MAIN, AVD_LOCK_MAIN, -1},
      {AVD_CURRENT_JPEG, AVD_LOCK_JPEG, -102},
      {AVD_CURRENT_AUDIO, AVD_LOCK_AUDIO, -1},
      {AVD_CURRENT_SECOND, AVD_LOCK_SECOND, -1},
  };
  for (const auto &c : cases) {
    int s = current(c.current);
    ASSERT_GE(s, 0);
    AV_DATA d;
    EXPECT_EQ(c.expected, GetAVData(c.lock, s + 100000, &d)) << "lock code " << c.lock;
  }
}

TEST_F(AvServerTest, HeaderIsSpsAndPps) {
  AV_DATA d;
  memset(&d, 0, sizeof(d));
  ASSERT_EQ(0, GetAVData(AVD_HEADER_MAIN, 0, &d));
  ASSERT_EQ(VolInfo, d.ptr);
  ASSERT_GT(d.size, 8u);
  EXPECT_EQ((std::vector<int>{7, 8}), nal_types(d.ptr, d.size));
}

TEST_F(AvServerTest, KeyFrameLockAndAudioReference) {
  AV_DATA d;
  memset(&d, 0, sizeof(d));
  ASSERT_TRUE(eventually([&] { return GetAVData(AVD_LOCK_MAIN_KEY, 0, &d) == 0; }));
  EXPECT_EQ(1u, d.flags);
  EXPECT_EQ(5, nal_types(d.ptr, d.size).back());
  GetAVData(AVD_UNLOCK_MAIN, static_cast<int>(d.serial), &d);

  // A video frame names the audio serial of its moment; stamps are the board's wall clock.
  int a = current(AVD_CURRENT_AUDIO);
  ASSERT_GE(a, 0);
  int v = current(AVD_CURRENT_MAIN);
  ASSERT_EQ(0, GetAVData(AVD_LOCK_MAIN, v, &d));
  EXPECT_GE(d.ref_serial[3], a);
  EXPECT_LE(d.ref_serial[3], a + 20);
  uint32_t now = static_cast<uint32_t>(plat_now_ms());
  EXPECT_LT(static_cast<uint32_t>(now - d.timestamp), 5000u);
  GetAVData(AVD_UNLOCK_MAIN, v, &d);

  ASSERT_EQ(0, GetAVData(AVD_LOCK_AUDIO, a, &d));
  EXPECT_GT(d.size, 0u);
  EXPECT_LT(d.size, 1000u);
  EXPECT_NE(0xff, d.ptr[0]) << "audio frames carry no ADTS header";
  GetAVData(AVD_UNLOCK_AUDIO, a, &d);
}

// Stamps are capture times: consecutive video frames are one frame period (33 or 34 ms at 30
// frames a second) apart, also for the frames made late after the server was stopped for a
// while, and a set of the board's clock moves the stamps by as much, once.
TEST_F(AvServerTest, VideoStampsKeepTheFramePeriodAcrossAPauseAndAClockSet) {
  int s = current(AVD_CURRENT_MAIN);
  ASSERT_GE(s, 0);
  auto stamp_of = [&](int serial, uint32_t *ts) {
    AV_DATA d;
    memset(&d, 0, sizeof(d));
    int r = -1;
    if (!eventually([&] { return (r = GetAVData(AVD_LOCK_MAIN, serial, &d)) != -1; }) || r != 0) return false;
    *ts = d.timestamp;
    GetAVData(AVD_UNLOCK_MAIN, serial, &d);
    return true;
  };
  const int64_t jump_ms = 3600 * 1000;
  std::vector<uint32_t> ts;
  for (int serial = s; serial < s + 45; ++serial) {
    uint32_t t = 0;
    ASSERT_TRUE(stamp_of(serial, &t)) << "serial " << serial << " was not served";
    ts.push_back(t);
    if (serial == s + 10) {  // a pause of 0.5 s: the frames due meanwhile come at once after it
      ASSERT_EQ(0, kill(server_.pid(), SIGSTOP));
      usleep(500000);
      ASSERT_EQ(0, kill(server_.pid(), SIGCONT));
    }
    if (serial == s + 30) board::set_now_us(static_cast<int64_t>(plat_now_ms() + jump_ms) * 1000);
  }
  int jumps = 0;
  for (size_t i = 1; i < ts.size(); ++i) {
    const int64_t gap = static_cast<int32_t>(ts[i] - ts[i - 1]);
    if (gap > jump_ms - 1000 && gap < jump_ms + 1000) {
      jumps++;
      continue;
    }
    EXPECT_TRUE(gap == 33 || gap == 34) << "frames " << i - 1 << " and " << i << " are " << gap << " ms apart";
  }
  EXPECT_EQ(1, jumps) << "the clock set did not move the stamps once";
}

TEST_F(AvServerTest, SettersAreKeptInTheBoardState) {
  EXPECT_EQ(0, SetTStamp(1));
  EXPECT_EQ(0, SetBrightControl(7));
  EXPECT_EQ(0, SetOsdVoice(1));
  EXPECT_EQ(0, SetAvOsdText("ROADLENS\nX", 10));
  DateTimePrm dt = {1, 2, 3, 4};
  EXPECT_EQ(0, SetDateTimeFormat(&dt));
  EXPECT_EQ(0, SetStreamFramerate(0, 15000));
  EXPECT_TRUE(eventually([] { return AvServerProcess::state_value("framerate") == "15"; }));
  EXPECT_EQ("1", AvServerProcess::state_value("MSG_CMD_SET_TSTAMP"));
  EXPECT_EQ("7", AvServerProcess::state_value("MSG_CMD_SET_BRIGHT_CONTROL"));
  EXPECT_EQ("1", AvServerProcess::state_value("voice_off"));
  EXPECT_EQ("ROADLENS?X", AvServerProcess::state_value("MSG_CMD_SET_OSDTEXT"));
  EXPECT_EQ("1,2,3,4", AvServerProcess::state_value("MSG_CMD_SET_DATETIMEPRM"));
  EXPECT_NE(std::string::npos, AvServerProcess::state_value("media_main").find("_15_"));
  AudioNotifyAVServerStart();
  EXPECT_TRUE(eventually([] { return AvServerProcess::state_value("audio_start_notice") == "1"; }));
  EXPECT_EQ(0, VidraPollingMsg());
}

// Many threads of one process share one reply type; each must get the answer to its own request.
TEST_F(AvServerTest, RepliesNeverCrossBetweenThreads) {
  const int kWidth[FMT_MAX_NUM] = {640, 1920, 720, 0};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int fmt = (t + i) % FMT_MAX_NUM;
        switch (t % 3) {
          case 0: {
            FrameInfo_t f = GetCurrentFrame(fmt);
            if (f.serial_no >= 0 && (f.format != fmt || f.width != kWidth[fmt])) wrong++;
            break;
          }
          case 1: {
            FrameInfo_t f;
            memset(&f, 0, sizeof(f));
            int size = GetVolInfo(&f, fmt);
            if (f.offset != fmt * 1024 || (fmt == FMT_MPEG4 && size <= 8)) wrong++;
            break;
          }
          default:
            if (SetSpeedValue(t * 1000 + i) != 0 || SetSpeedEnable(i & 1) != 0) wrong++;
        }
        done++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(8 * 150, done.load());
}

TEST_F(AvServerTest, MotionReportsWhenDetectionIsOn) {
  int mq = msgget(VIDRA_MOTION_MSG_KEY, 0);
  ASSERT_GE(mq, 0);
  VidraMotionMsg_t m;
  auto count = [&] {
    int n = 0;
    while (msgrcv(mq, &m, sizeof(m.body), VIDRA_MOTION_MSG_TYPE, IPC_NOWAIT) >= 0) n++;
    return n;
  };
  auto ask = [&](int n) {
    FILE *f = fopen(board::private_path("avserver.motion").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "%d\n", n);
    fclose(f);
  };
  EXPECT_EQ(0, count());
  // The first analysis after switching detection on reports at once.
  VidraMotionPrm p = {1, 1, 0, 50, 0xfff};
  ASSERT_EQ(0, VidraSetMotion(&p));
  int got = 0;
  ASSERT_TRUE(eventually([&] { return (got += count()) >= 1; }));
  EXPECT_EQ(1, got);
  ask(3);
  got = 0;
  ASSERT_TRUE(eventually([&] { return (got += count()) >= 3; }));
  EXPECT_EQ(3, got);
  // Detection off: motion in front of the lens is not reported.
  ASSERT_EQ(0, EnableMotionDetect(0));
  ask(2);
  ASSERT_TRUE(eventually([] {
    struct stat st;
    return stat(board::private_path("avserver.motion").c_str(), &st) == 0 && st.st_size == 0;
  }));
  EXPECT_EQ(0, count());
  EXPECT_EQ("4", AvServerProcess::state_value("motion_sent"));
}

TEST_F(AvServerTest, LiveViewSegmentsHoldJpegPicturesWithRisingStamps) {
  uint64_t last[VIDRA_LIVE_SHM_COUNT] = {};
  for (int k = 0; k < VIDRA_LIVE_SHM_COUNT; ++k) {
    int id = shmget(VIDRA_LIVE_SHM_KEY0 + k, VIDRA_LIVE_SHM_SIZE, 0666);
    ASSERT_GE(id, 0);
    const unsigned char *seg = static_cast<const unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(reinterpret_cast<const void *>(-1), seg);
    auto stamp = [&] {
      uint64_t s = 0;
      for (int i = 0; i < 8; ++i) s = (s << 8) | seg[i];
      return s;
    };
    ASSERT_TRUE(eventually([&] { return stamp() != 0; }));
    last[k] = stamp();
    uint32_t n = (seg[8] << 24) | (seg[9] << 16) | (seg[10] << 8) | seg[11];
    EXPECT_LE(n, VIDRA_LIVE_MAX_PICTURE);
    EXPECT_EQ(0xff, seg[12]);
    EXPECT_EQ(0xd8, seg[13]);
    ASSERT_TRUE(eventually([&] { return stamp() > last[k]; }));
    shmdt(seg);
  }
}

TEST_F(AvServerTest, QuitEndsTheServerAndLaterCallsFail) {
  SendQuitCmd();
  EXPECT_EQ(0, server_.wait_exit());
  EXPECT_EQ(-1, SetTStamp(1)) << "a request after quit must fail, not wait forever";
  EXPECT_EQ("stopped", AvServerProcess::state_value("state"));
}

// Malformed requests from any process on the board: answered with an error or ignored, never
// the end of the server.
TEST_F(AvServerTest, MalformedRequestsDoNotStopTheServer) {
  MSG_BUF m;
  memset(&m, 0, sizeof(m));
  m.Des = VIDRA_SERVER_ID;
  m.body.Src = 9;
  m.body.cmd = 200;  // no such command
  ASSERT_EQ(0, msgsnd(qid, &m, VIDRA_MSG_BODY, 0));
  ASSERT_GE(msgrcv(qid, &m, VIDRA_MSG_BODY, 9, 0), 0);
  EXPECT_EQ(-1, m.body.ret);
  m.Des = VIDRA_SERVER_ID;
  m.body.cmd = MSG_CMD_LOCK_FRAME;
  m.body.frame_info.format = 7;  // no such stream
  ASSERT_EQ(0, msgsnd(qid, &m, VIDRA_MSG_BODY, 0));
  ASSERT_GE(msgrcv(qid, &m, VIDRA_MSG_BODY, 9, 0), 0);
  EXPECT_EQ(VIDRA_RET_ERROR_OP, m.body.ret);
  // A short message and a request without a sender.
  m.Des = VIDRA_SERVER_ID;
  ASSERT_EQ(0, msgsnd(qid, &m, 6, 0));
  m.body.cmd = MSG_CMD_SET_TSTAMP;
  m.body.Src = 0;
  ASSERT_EQ(0, msgsnd(qid, &m, VIDRA_MSG_BODY, 0));
  EXPECT_EQ(0, SetTStamp(1)) << "still answering";
  EXPECT_EQ(-1, SetStreamFramerate(0, 0)) << "a frame rate of 0 is refused";
  EXPECT_EQ(-1, SetEncBitrate(0, -5)) << "a negative bit rate is refused";
}

// Replies left in the queue by an AV server that was killed would be taken by the next client for
// its own answers; a new AV server drops them and keeps the requests waiting for it.
TEST(AvServerStart, StaleRepliesAreDroppedRequestsKept) {
  test_board();
  board::set_speed(1.0);
  int q = msgget(VIDRA_MSG_KEY, IPC_CREAT | 0666);
  ASSERT_GE(q, 0);
  MSG_BUF m;
  memset(&m, 0, sizeof(m));
  m.Des = 17;
  m.body.cmd = MSG_CMD_SET_TSTAMP;
  m.body.ret = 555;
  ASSERT_EQ(0, msgsnd(q, &m, VIDRA_MSG_BODY, 0));
  m.Des = VIDRA_SERVER_ID;
  m.body.Src = 12;
  m.body.cmd = MSG_CMD_SET_BRIGHTNESS;
  m.body.mem_info.addr = 3;
  m.body.ret = 777;
  ASSERT_EQ(0, msgsnd(q, &m, VIDRA_MSG_BODY, 0));
  AvServerProcess server;
  ASSERT_TRUE(server.start());
  ASSERT_GE(msgrcv(q, &m, VIDRA_MSG_BODY, 12, 0), 0);
  EXPECT_EQ(0, m.body.ret) << "the early request was answered";
  EXPECT_LT(msgrcv(q, &m, VIDRA_MSG_BODY, 17, IPC_NOWAIT), 0) << "the stale reply is gone";
  EXPECT_EQ(0, server.stop());
}

// Without its media the AV server cannot serve anything: it says so and ends with status 1.
TEST(AvServerMedia, MissingOrBrokenMediaEndsTheServer) {
  test_board();
  board::set_speed(1.0);
  char dir[] = "/tmp/roadlens-media.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  setenv("ROADLENS_MEDIA", dir, 1);
  {
    AvServerProcess server;
    EXPECT_FALSE(server.start());
    EXPECT_EQ(1, server.start_status()) << "empty media folder";
  }
  // A loop cut short in the middle of a frame: the video parts load, the audio does not.
  std::string src = std::string(ROADLENS_TEST_MEDIA_DIR);
  for (const char *name :
       {"h264_1080p_high_30_10540.h264", "h264_d1_baseline_30_1400.h264", "aac_silence.aac"}) {
    std::string cmd = "cp " + src + "/" + name + " " + dir + "/";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string cut = "head -c 1000 " + src + "/aac_tone.aac > " + dir + "/aac_tone.aac";
  ASSERT_EQ(0, system(cut.c_str()));
  {
    AvServerProcess server;
    EXPECT_FALSE(server.start());
    EXPECT_EQ(1, server.start_status()) << "truncated audio";
  }
  unsetenv("ROADLENS_MEDIA");
  std::string rm = std::string("rm -rf ") + dir;
  ASSERT_EQ(0, system(rm.c_str()));
}

// The main ring holds a few seconds; at ten times the board clock's speed it goes round quickly.
class AvServerFastTest : public AvServerTest {
  double speed() const override { return 10.0; }
};

TEST_F(AvServerFastTest, PinnedFrameStaysWhileOthersAreOverwritten) {
  int s = current(AVD_CURRENT_MAIN);
  ASSERT_GE(s, 0);
  AV_DATA pinned;
  ASSERT_EQ(0, GetAVData(AVD_LOCK_MAIN, s, &pinned));
  std::vector<unsigned char> copy(pinned.ptr, pinned.ptr + pinned.size);
  // Wait until the serial after it has been overwritten.
  AV_DATA d;
  ASSERT_TRUE(eventually([&] {
    int r = GetAVData(AVD_LOCK_MAIN, s + 1, &d);
    if (r == 0) GetAVData(AVD_UNLOCK_MAIN, s + 1, &d);
    return r == -102;
  }));
  EXPECT_EQ(0, memcmp(copy.data(), pinned.ptr, copy.size())) << "a pinned frame was overwritten";
  // Pinned twice, released twice: then it may go.
  AV_DATA again;
  ASSERT_EQ(0, GetAVData(AVD_LOCK_MAIN, s, &again));
  EXPECT_EQ(pinned.ptr, again.ptr);
  GetAVData(AVD_UNLOCK_MAIN, s, &d);
  GetAVData(AVD_UNLOCK_MAIN, s, &d);
  ASSERT_TRUE(eventually([&] {
    int r = GetAVData(AVD_LOCK_MAIN, s, &d);
    if (r == 0) GetAVData(AVD_UNLOCK_MAIN, s, &d);
    return r == -102;
  }));
}


TEST(AvServerBootForm, BootSupervisorCommandLineServesVideoWithoutAudio) {
  test_board();
  board::set_speed(1.0);
  AvServerProcess server({"DM368", "MENUOFF"});
  ASSERT_TRUE(server.start());
  ASSERT_EQ(0, VidraDrvInit(VIDRA_RECORDER_ID));
  ASSERT_EQ(0, func_get_mem(nullptr));
  AV_DATA d;
  ASSERT_TRUE(eventually([&] { return GetAVData(AVD_CURRENT_MAIN, -1, &d) == 0; }));
  EXPECT_EQ(1080u, d.height);
  EXPECT_EQ(-1, GetAVData(AVD_CURRENT_AUDIO, -1, &d));
  EXPECT_EQ("0", AvServerProcess::state_value("audio"));
  EXPECT_EQ("off", AvServerProcess::state_value("menu"));
  VidraInterfaceExit();
  EXPECT_EQ(0, server.stop());
}

}  // namespace
