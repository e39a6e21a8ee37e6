// The AV server client: record layout, set-up rules, every request's command and argument, the
// exchange lock under many threads, and the calls without reply.
#include "vidra_interface.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_av_server.h"
#include "platform/csl.h"
#include "test_board.h"

namespace {

// Offsets are checked as the server sees them: the record begins with a 4-byte type word, so a
// body field lands behind it. mem_info.addr and prm both sit at record offset 16, so a single
// value and a parameter block share the same bytes of a request.
TEST(VidraRecord, FieldsSitAtTheirOffsetsOfThe84ByteRecord) {
  EXPECT_EQ(84u, VIDRA_MSG_RECORD);
  const struct {
    size_t body_offset, record_offset;
  } cases[] = {
      {offsetof(MsgBody_t, cmd), 4},
      {offsetof(MsgBody_t, Src), 8},
      {offsetof(MsgBody_t, ret), 12},
      {offsetof(MsgBody_t, mem_info.addr), 16},
      {offsetof(MsgBody_t, mem_info.size), 20},
      {offsetof(MsgBody_t, frame_info), 24},
      {offsetof(MsgBody_t, frame_info.timestamp), 24 + 36},
      {offsetof(MsgBody_t, frame_info.ref_serial), 24 + 44},
      {offsetof(MsgBody_t, prm), 16},
  };
  for (const auto &c : cases) EXPECT_EQ(c.record_offset, vidra_record_offset(c.body_offset));
  // Commands travel as plain numbers. These values pin the enum at several points, so an entry
  // inserted or removed further up shows as a shift here.
  EXPECT_EQ(MSG_CMD_GET_NEW_FRAME, 10);
  EXPECT_EQ(MSG_CMD_SET_OSDPRM3, 50);
  EXPECT_EQ(MSG_CMD_SET_SPEED_ENABLE, 70);
  EXPECT_EQ(MSG_CMD_END, 78);
  EXPECT_STREQ("MSG_CMD_SET_OSD_VOICE", vidra_cmd_name(MSG_CMD_SET_OSD_VOICE));
  // 79 lies just past MSG_CMD_END, where the name lookup must give its placeholder.
  EXPECT_STREQ("MSG_CMD_?", vidra_cmd_name(79));
}

// Runs without a fake server, so the client itself has to create the queues.
class VidraInit : public ::testing::Test {
 protected:
  void SetUp() override { board_.write_file("/dev/cmem", ""); }
  void TearDown() override {
    // System V queues outlive the code that created them, so both are removed by key; otherwise
    // the next test would not start with them missing. msgget with flags 0 looks a queue up
    // without creating it.
    VidraDrvExit();
    int q = msgget(VIDRA_MSG_KEY, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    q = msgget(VIDRA_AUD_MSG_KEY, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }
  TestBoard &board_ = avlink_board();
};

TEST_F(VidraInit, ProcessIdRange) {
  // 0 and 21 lie just outside the accepted range, 1 and 20 on its ends. No exit runs between the
  // rows, so 17 and 20 also show that a repeated init takes over the new id.
  const struct {
    int id, result, proc_id;
  } cases[] = {{0, -1, 1}, {21, -1, 1}, {-3, -1, 1}, {1, 0, 1}, {17, 0, 17}, {20, 0, 20}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.result, VidraDrvInit(c.id)) << c.id;
    EXPECT_EQ(c.proc_id, gProcId) << c.id;
  }
}

TEST_F(VidraInit, CreatesMissingQueuesAndKeepsCmemAndLockOnASecondInit) {
  // Without this precondition the checks after the init could pass on a queue left from elsewhere.
  ASSERT_LT(msgget(VIDRA_MSG_KEY, 0), 0);
  ASSERT_EQ(0, VidraDrvInit(17));
  EXPECT_GE(msgget(VIDRA_MSG_KEY, 0), 0);
  EXPECT_GE(msgget(VIDRA_AUD_MSG_KEY, 0), 0);
  EXPECT_EQ(1, Testflag);
  // The descriptor and the lock pointer are kept to compare after the second init; a changed lock
  // could split the threads of one process over two locks.
  const int fd = CMEM_fd();
  SemHandl_t lock = hndlVidraDrvSem;
  ASSERT_NE(nullptr, lock);
  ASSERT_EQ(0, VidraDrvInit(17));
  EXPECT_EQ(fd, CMEM_fd());
  EXPECT_EQ(lock, hndlVidraDrvSem);
  EXPECT_EQ(0, VidraDrvExit());
  EXPECT_EQ(1, gProcId);
  EXPECT_EQ(0, Testflag);
  EXPECT_EQ(nullptr, hndlVidraDrvSem);
  EXPECT_LT(CMEM_fd(), 0);
}

TEST_F(VidraInit, FailsWithoutTheCmemDevice) {
  unlink(board_.host("/dev/cmem").c_str());
  EXPECT_EQ(-1, VidraDrvInit(17));
  EXPECT_EQ(1, gProcId);
  EXPECT_EQ(0, Testflag);
}

TEST(VidraProcId, SetProcIdTakesOneToFourteen) {
  // The range is narrower than that of VidraDrvInit: 17 is valid there but becomes 1 here.
  const int cases[][2] = {{1, 1}, {14, 14}, {15, 1}, {0, 1}, {17, 1}};
  for (const auto &c : cases) {
    VidraDrv_SetProcId(c[0]);
    EXPECT_EQ(c[1], gProcId);
  }
  // gProcId is process-wide, so it is put back for the tests that follow.
  VidraDrv_SetProcId(1);
}

// A client attached to a fake AV server that records every request.
class VidraCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.write_file("/dev/cmem", "");
    // The fake is up before the client attaches. Its handler goes through the virtual answer(), so
    // a derived fixture can change the replies.
    server_.reset(new FakeAvServer([this](MsgBody_t *b) { return answer(b); }));
    ASSERT_EQ(0, VidraDrvInit(17));
  }
  void TearDown() override {
    VidraDrvExit();
    server_.reset();
    int q = msgget(VIDRA_AUD_MSG_KEY, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }
  // Default answer: ret = command x 1000 + value, so that a reply names its request.
  virtual bool answer(MsgBody_t *b) {
    std::lock_guard<std::mutex> g(mu_);
    // The request is recorded before the reply is decided, so commands without a reply are seen
    // too, and a call that has returned with its answer finds its request already in seen_.
    seen_.push_back(*b);
    // Returning false sends no reply. The client does not wait after these two commands, so an
    // answer would stay in the queue.
    if (b->cmd == MSG_CMD_QUIT || b->cmd == MSG_CMD_UNLOCK_FRAME) return false;
    // With command 10 and value 3 the reply is 10003. For a parameter block, addr is the first
    // four bytes of the block, so a zeroed block gives command x 1000.
    b->ret = b->cmd * 1000 + static_cast<int32_t>(b->mem_info.addr);
    return true;
  }
  // Replaces the fake with one answering through `h`; the client reopens the new queue.
  void restart(std::function<bool(MsgBody_t *)> h) {
    // The old fake must be gone before the new one is built: reset(new ...) alone would construct
    // the second while the first still served the same key.
    server_.reset();
    server_.reset(new FakeAvServer(std::move(h)));
    ASSERT_EQ(0, VidraDrvInit(17));
  }
  // Returns a copy, so the caller can read it without the lock. At least one request must have
  // been recorded, as back() on an empty vector is undefined.
  MsgBody_t last() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size();
  }

  TestBoard &board_ = avlink_board();
  std::mutex mu_;
  std::vector<MsgBody_t> seen_;
  // Declared last and therefore destroyed first, while the mutex and the vector used by its
  // handler still exist.
  std::unique_ptr<FakeAvServer> server_;
};

TEST_F(VidraCalls, EveryValueSetterSendsItsCommandAndValue) {
  const struct {
    int (*call)(int);
    int cmd;
  } cases[] = {
      {SetTStamp, MSG_CMD_SET_TSTAMP}, {SetAvOsdTextEnable, MSG_CMD_SET_OSDTEXT_EN},
      {SetDisplayValue, MSG_CMD_SET_LOCALDISPLAY}, {SetOSDEnable, MSG_CMD_SET_OSDENABLE},
      {SetSpeedType, MSG_CMD_SET_SPEED_TYPE}, {SetSpeedEnable, MSG_CMD_SET_SPEED_ENABLE},
      {SetSpeedValue, MSG_CMD_SET_SPEED_VALUE}, {SetBrightControl, MSG_CMD_SET_BRIGHT_CONTROL},
      {EnableMotionDetect, MSG_CMD_ENABLE_MOTION_DETECT}, {SetOsdLive, MSG_CMD_SET_OSD_LIVE},
      {SetOsdVoice, MSG_CMD_SET_OSD_VOICE}, {SetOsdVod, MSG_CMD_SET_OSD_VOD},
      {SetAudioAlarmFlag, MSG_CMD_SET_AUDIO_ALARM_FLAG},
      {SetAudioAlarmValue, MSG_CMD_SET_AUDIO_ALARM_LEVEL}, {SendForceIFrameMsg, MSG_CMD_SET_IFRAME},
      {SetClipSnapLocation, MSG_CMD_SET_CLICKSTORAGE}, {SetAvOsdLogoEnable, MSG_CMD_SET_OSDLOGO_EN},
      {SetAACBitrate, MSG_CMD_SET_AAC_BITRATE}, {SetHistEnable, MSG_CMD_SET_HIST_EN},
      {SetROIConfig, MSG_CMD_SET_ROICFG}, {SetBinningSkip, MSG_CMD_SET_BINNING_SKIP},
      {SetPtz, MSG_CMD_PTZ}, {SetTvSystem, MSG_CMD_SET_TV_SYSTEM},
      {Set2APriority, MSG_CMD_2A_PRIORITY}, {SetImage2AType, MSG_CMD_TYPE_2A},
      {SetOSDWindow, MSG_CMD_SET_OSDWINDOW}, {SetMirr, MSG_CMD_SET_MIRROR},
      {SetJpgQuality, MSG_CMD_SET_JPEG_QUALITY}, {SetSharpness, MSG_CMD_SET_SHARPNESS},
      {SetSaturation, MSG_CMD_SET_SATURATION}, {SetContrast, MSG_CMD_SET_CONTRAST},
      {SetBrightness, MSG_CMD_SET_BRIGHTNESS}, {SetBacklight, MSG_CMD_SET_BACKLIGHT},
      {SetWhiteBalance, MSG_CMD_SET_WHITE_BALANCE}, {SetDayNight, MSG_CMD_SET_DAY_NIGHT},
  };
  // Each setter gets its own value, from 4 up to 38. Staying below 1000 keeps the command and the
  // value separable in the reply, and an answer meant for the previous setter cannot match.
  int v = 3;
  for (const auto &c : cases) {
    ++v;
    EXPECT_EQ(c.cmd * 1000 + v, c.call(v)) << vidra_cmd_name(c.cmd);
    MsgBody_t b = last();
    EXPECT_EQ(c.cmd, b.cmd);
    EXPECT_EQ(17, b.Src);
    EXPECT_EQ(static_cast<uint32_t>(v), b.mem_info.addr);
  }
}

TEST_F(VidraCalls, StreamSelectorsPickTheCommandOfTheGroup) {
  const struct {
    std::function<int()> call;
    int cmd;  // -1: refused without a request
  } cases[] = {
      {[] { return SetStreamFramerate(0, 30000); }, MSG_CMD_SET_FRAMERATE1},
      {[] { return SetStreamFramerate(1, 30000); }, MSG_CMD_SET_FRAMERATE2},
      {[] { return SetStreamFramerate(7, 30000); }, MSG_CMD_SET_FRAMERATE3},
      {[] { return SetEncBitrate(0, 30000); }, MSG_CMD_SET_BITRATE1},
      {[] { return SetEncBitrate(2, 30000); }, MSG_CMD_SET_BITRATE2},
      {[] { return SetVNFStatus(0, 30000); }, MSG_CMD_SET_VNFSTATUS1},
      {[] { return SetVNFStatus(2, 30000); }, MSG_CMD_SET_VNFSTATUS3},
      {[] { return SetVNFStatus(3, 30000); }, -1},
      {[] { CodecAdvPrm p = {}; return SetCodecAdvPrmMsg(1, &p); }, MSG_CMD_SET_ADVCODECPRM2},
      {[] { CodecAdvPrm p = {}; return SetCodecAdvPrmMsg(-1, &p); }, -1},
      {[] { CodecROIPrm p = {}; return SetCodecROIMsg(2, &p); }, MSG_CMD_SET_ROIPRM3},
      {[] { OSDPrm p = {}; return SetOSDPrmMsg(0, &p); }, MSG_CMD_SET_OSDPRM1},
  };
  for (const auto &c : cases) {
    size_t before = count();
    int r = c.call();
    if (c.cmd < 0) {
      EXPECT_EQ(-1, r);
      // An unchanged count proves that the selector was refused before anything was sent, not by
      // the server.
      EXPECT_EQ(before, count());
    } else {
      EXPECT_EQ(c.cmd, last().cmd);
      // The values here reach 30000, so the sum alone no longer identifies the command; that is
      // why the recorded command is compared separately.
      EXPECT_EQ(c.cmd * 1000 + static_cast<int>(last().mem_info.addr), r);
    }
  }
}

TEST_F(VidraCalls, ParameterRecordsAndTextsArePlacedFromOffset16) {
  VidraMotionPrm mp = {1, 1, 0, 55, 0xfff};
  VidraSetMotion(&mp);
  EXPECT_EQ(MSG_CMD_SET_MOTION, last().cmd);
  EXPECT_EQ(0, memcmp(&mp, last().prm, sizeof(mp)));
  FaceDetectParam fd;
  // Every 32-bit word gets a different number (1, 2, 3 and so on), so a swapped, shifted or
  // dropped field shows up in the memcmp below.
  for (size_t i = 0; i < sizeof(fd) / 4; ++i) reinterpret_cast<int32_t *>(&fd)[i] = static_cast<int32_t>(i + 1);
  SendFaceDetectMsg(&fd);
  EXPECT_EQ(MSG_CMD_SET_FDETECT, last().cmd);
  EXPECT_EQ(0, memcmp(&fd, last().prm, sizeof(fd)));
  OSDPrm op = {};
  strcpy(op.text, "hello");
  SetOSDPrmMsg(2, &op);
  EXPECT_EQ(0, memcmp(&op, last().prm, sizeof(op)));

  std::string long_text(100, 'x');
  SetAvOsdText(long_text.c_str(), 100);
  MsgBody_t b = last();
  EXPECT_EQ(MSG_CMD_SET_OSDTEXT, b.cmd);
  int32_t len;
  // A text block starts with a 4-byte length, followed by the characters from prm + 4. The length
  // sent is the cut one, 64 for the 100 characters given.
  memcpy(&len, b.prm, 4);
  EXPECT_EQ(64, len) << "texts stop at 64 bytes";
  EXPECT_EQ(0, memcmp(b.prm + 4, long_text.data(), 64));
  SetClipSnapName("clip", 4);
  memcpy(&len, last().prm, 4);
  EXPECT_EQ(4, len);
  EXPECT_EQ(MSG_CMD_SET_CLICKNAME, last().cmd);
}

TEST_F(VidraCalls, QuitAndUnlockAwaitNoReply) {
  SendQuitCmd();
  FrameInfo_t f = {};
  f.serial_no = 9;
  f.format = FMT_AUDIO;
  UnlockFrame(&f);
  // The next exchange still gets its own reply.
  EXPECT_EQ(MSG_CMD_SET_TSTAMP * 1000 + 1, SetTStamp(1));
  // The answered SetTStamp also serves as a barrier: requests are taken in queue order, so once
  // its reply is in, the two unanswered ones before it have been recorded.
  ASSERT_EQ(3u, count());
  // The mutex is not recursive, so last() and count() must not be called from here to the end of
  // the test.
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(MSG_CMD_QUIT, seen_[0].cmd);
  // A System V message type must be greater than 0, so a source of 0 cannot serve as a reply type.
  EXPECT_EQ(0, seen_[0].Src);
  EXPECT_EQ(MSG_CMD_UNLOCK_FRAME, seen_[1].cmd);
  EXPECT_EQ(0, seen_[1].Src);
  EXPECT_EQ(9, seen_[1].frame_info.serial_no);
  EXPECT_EQ(FMT_AUDIO, seen_[1].frame_info.format);
}

// Many threads share the reply type 17: each must get the answer to its own request.
TEST_F(VidraCalls, RepliesNeverCrossBetweenThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The value names thread and round: thread 3 in round 7 sends 30007. The two setters
        // alternate, so a crossed reply can differ in its command as well as in its value.
        const int v = t * 10000 + i;
        int r = (i & 1) ? SetSpeedValue(v) : SetBrightness(v);
        int cmd = (i & 1) ? MSG_CMD_SET_SPEED_VALUE : MSG_CMD_SET_BRIGHTNESS;
        if (r != cmd * 1000 + v) wrong++;
        if (i % 50 == 0) {
          // Mixes in an exchange whose result is a frame record; the fake sends frame_info back as
          // it came, so format must still be the stream asked for.
          FrameInfo_t f = GetCurrentFrame(t % 4);
          if (f.format != t % 4) wrong++;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

void on_usr1(int) {}

// A signal handled without SA_RESTART (as the recorder's SIGTERM handler is) must not cut an
// exchange in half: the reply would then be taken by the next request.
TEST_F(VidraCalls, InterruptedExchangeStillPairsRequestAndReply) {
  struct sigaction sa = {}, old;
  // The zeroed sa_flags leave SA_RESTART out, so a blocking call interrupted by the handler can
  // return with EINTR.
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);
  std::atomic<bool> slow{true};
  restart([&](MsgBody_t *b) {
    // exchange(false) yields true for the first request alone, which is held for 300 ms. The five
    // signals come 40 ms apart, at about 40 to 200 ms, and so fall inside that wait.
    if (slow.exchange(false)) usleep(300000);
    b->ret = static_cast<int32_t>(b->mem_info.addr);
    return true;
  });
  // Taken here, outside the poker thread, because the signals must hit the thread that waits for
  // the reply.
  pthread_t self = pthread_self();
  std::thread poker([self] {
    for (int i = 0; i < 5; ++i) {
      usleep(40000);
      pthread_kill(self, SIGUSR1);
    }
  });
  EXPECT_EQ(111, SetTStamp(111));
  poker.join();
  // Getting 111 here would mean that the first reply had been left in the queue.
  EXPECT_EQ(222, SetTStamp(222));
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(VidraCalls, FrameQueriesMapTheAnswer) {
  std::atomic<int> next_ret{0};
  restart([&](MsgBody_t *b) {
    b->ret = next_ret;
    // A lock is answered for the frame it names; every other answer names frame 42.
    if (b->cmd != MSG_CMD_LOCK_FRAME) b->frame_info.serial_no = 42;
    b->frame_info.offset = 64;
    b->frame_info.size = 99;
    b->frame_info.width = 1280;
    return true;
  });
  const struct {
    int ret, serial;
  } key_cases[] = {{0, 42}, {-1, -1}, {5, -2}, {-99, -2}};
  // Only ret 0 hands out the serial of the answer; -1 passes through as "none", and any other
  // value, even the positive 5, becomes -2. The remaining fields are copied on a refusal too, as
  // width shows.
  for (const auto &c : key_cases) {
    next_ret = c.ret;
    FrameInfo_t f = {};
    EXPECT_EQ(c.serial, LockMpeg4IFrame(&f, FMT_MPEG4)) << "ret " << c.ret;
    EXPECT_EQ(c.serial, f.serial_no);
    EXPECT_EQ(1280, f.width);
  }
  next_ret = 0;
  EXPECT_EQ(42, GetCurrentFrame(FMT_MPEG4).serial_no);
  // These two calls do not tell refusals apart: -3 becomes serial -1, although the answer itself
  // names frame 42.
  next_ret = -3;
  EXPECT_EQ(-1, GetCurrentFrame(FMT_MPEG4).serial_no);
  EXPECT_EQ(-1, WaitNewFrame(FMT_AUDIO).serial_no);
  // A lock keeps the caller's serial and stream, takes every other field.
  next_ret = 0;
  FrameInfo_t f = {};
  f.serial_no = 7;
  f.format = FMT_AUDIO;
  EXPECT_EQ(0, LockFrame(&f));
  EXPECT_EQ(7, f.serial_no);
  EXPECT_EQ(FMT_AUDIO, f.format);
  EXPECT_EQ(64, f.offset);
  EXPECT_EQ(99u, f.size);
  // Media information lands in `format`; a header request in offset and size.
  next_ret = 0x0f;
  FrameInfo_t m = {};
  EXPECT_EQ(0x0f, GetMediaInfo(&m));
  EXPECT_EQ(0x0f, m.format);
  FrameInfo_t v = {};
  EXPECT_EQ(99, GetVolInfo(&v, FMT_MPEG4));
  EXPECT_EQ(64, v.offset);
}

TEST_F(VidraCalls, PollingDropsStaleRepliesAndLeavesNoneBehind) {
  // A stale reply for this process, as a crashed earlier exchange would leave it.
  MSG_BUF stale = {};
  // Des is the message type, so 17 addresses the reply to this client. The command equals that of
  // the later SetTStamp, so comparing commands could not tell this leftover from a real answer;
  // the polling call has to remove it.
  stale.Des = 17;
  stale.body.cmd = MSG_CMD_SET_TSTAMP;
  stale.body.ret = 555;
  ASSERT_EQ(0, msgsnd(qid, &stale, VIDRA_MSG_BODY, 0));
  EXPECT_EQ(MSG_CMD_POLLING * 1000, VidraPollingMsg());
  EXPECT_EQ(MSG_CMD_SET_TSTAMP * 1000 + 4, SetTStamp(4));
}

// An AV server that stops answering: the call fails within the time limit, and the late answer
// is not taken for the answer to the next request.
TEST_F(VidraCalls, UnansweredExchangeFailsAndItsLateReplyIsDropped) {
  // Keeps the call that must fail down to a tenth of a second instead of the default two seconds.
  VidraSetExchangeLimit(100);
  std::atomic<bool> hold{true};
  restart([&](MsgBody_t *b) {
    while (b->cmd == MSG_CMD_SET_TSTAMP && hold.load()) usleep(1000);
    b->ret = b->cmd * 1000 + static_cast<int32_t>(b->mem_info.addr);
    // A lock is answered with the serial it asked for, so the result 6 below can only come from
    // the right reply, while the planted one would give -98.
    if (b->cmd == MSG_CMD_LOCK_FRAME) b->ret = b->frame_info.serial_no;
    return true;
  });
  // The counters belong to the process and include earlier tests, so only differences from this
  // snapshot mean anything.
  const VidraLinkStats before = VidraGetLinkStats();
  EXPECT_EQ(-1, SetTStamp(1)) << "no answer: a failed call";
  EXPECT_EQ(before.timeouts + 1, VidraGetLinkStats().timeouts);
  // The server handles requests in order, so the answer to SetTStamp(1) is queued ahead of the one
  // for SetBrightness, which has to discard it first.
  hold = false;  // the late answer to SetTStamp(1) comes now
  EXPECT_EQ(MSG_CMD_SET_BRIGHTNESS * 1000 + 7, SetBrightness(7));
  // A lock answer names its serial: the answer for serial 5 is not the answer for serial 6.
  MSG_BUF late = {};
  late.Des = 17;
  late.body.cmd = MSG_CMD_LOCK_FRAME;
  late.body.frame_info.serial_no = 5;
  late.body.frame_info.format = FMT_MPEG4;
  late.body.ret = -98;
  ASSERT_EQ(0, msgsnd(qid, &late, VIDRA_MSG_BODY, 0));
  FrameInfo_t f = {};
  f.serial_no = 6;
  f.format = FMT_MPEG4;
  EXPECT_EQ(6, LockFrame(&f));
  // The two dropped replies are the late SetTStamp answer and the planted lock answer for serial
  // 5.
  EXPECT_GE(VidraGetLinkStats().stale_replies, before.stale_replies + 2);
  MSG_BUF left;
  EXPECT_LT(msgrcv(qid, &left, VIDRA_MSG_BODY, 17, IPC_NOWAIT), 0) << "a reply was left behind";
  // The limit is process-wide; 0 brings back the default for later tests.
  VidraSetExchangeLimit(0);
}

// Replies left for this process id by a client that died in the middle of an exchange are gone
// once the interface is set up again.
TEST_F(VidraCalls, AttachDropsRepliesLeftForThisProcessId) {
  VidraDrvExit();
  for (int i = 0; i < 3; ++i) {
    MSG_BUF stale = {};
    stale.Des = 17;
    // Two of the three leftovers carry the command of the calls below, so only the clean-up at
    // attach can keep their -5 from being taken as a result.
    stale.body.cmd = i == 0 ? MSG_CMD_GET_MEM : MSG_CMD_SET_TSTAMP;
    stale.body.ret = -5;
    ASSERT_EQ(0, msgsnd(msgget(VIDRA_MSG_KEY, 0), &stale, VIDRA_MSG_BODY, 0));
  }
  ASSERT_EQ(0, VidraDrvInit(17));
  EXPECT_EQ(MSG_CMD_SET_TSTAMP * 1000 + 4, SetTStamp(4));
  // A second call is needed because a single leftover could also push every later reply back by
  // one.
  EXPECT_EQ(MSG_CMD_SET_TSTAMP * 1000 + 5, SetTStamp(5));
  MSG_BUF left;
  EXPECT_LT(msgrcv(qid, &left, VIDRA_MSG_BODY, 17, IPC_NOWAIT), 0) << "a reply was left behind";
}

// Leaving the interface while another thread waits for an answer that never comes: the exit
// does not wait for the exchange's time limit, and the waiting call fails.
TEST_F(VidraCalls, ExitDoesNotWaitForAStuckExchange) {
  VidraSetExchangeLimit(3600 * 1000);  // longer than the test may run
  std::atomic<bool> hold{true};
  std::atomic<bool> asked{false};
  restart([&](MsgBody_t *b) {
    if (b->cmd == MSG_CMD_SET_TSTAMP) {
      // Set once the request has reached the server, so the main thread leaves the interface in
      // the middle of the exchange and not before it.
      asked = true;
      while (hold.load()) usleep(1000);
      // No answer follows even after hold is released, so the -1 must come from the exit.
      return false;
    }
    b->ret = 0;
    return true;
  });
  // Starts at a value that the failed call cannot return.
  std::atomic<int> result{1};
  std::thread stuck([&] { result = SetTStamp(1); });
  while (!asked.load()) usleep(1000);
  EXPECT_EQ(0, VidraDrvExit());
  stuck.join();
  EXPECT_EQ(-1, result.load());
  // The old handler spins until hold drops, so this has to come before restart() takes its server
  // down.
  hold = false;
  VidraSetExchangeLimit(0);
  restart([this](MsgBody_t *b) { return answer(b); });  // the handler above goes with `hold`
}

TEST_F(VidraCalls, AudioNoticesWaitForTheAnswer) {
  std::thread audio_server([] {
    int q = msgget(VIDRA_AUD_MSG_KEY, 0);
    AudMsgBuf_t a;
    for (int i = 0; i < 2; ++i) {
      // Requests arrive as type 1 and answers go back as type 2, which keeps either side from
      // picking up its own message on the shared queue. Two rounds serve the start and the end
      // notice.
      if (msgrcv(q, &a, sizeof(a.body), 1, 0) < 0) return;
      a.mtype = 2;
      a.body.sampleRate = a.body.msg;  // echo, for the check below
      msgsnd(q, &a, sizeof(a.body), 0);
    }
  });
  AudioNotifyAVServerStart();
  AudioNotifyAVServerEnd();
  audio_server.join();
  AudMsgBuf_t a;
  // Type 0 matches any message, so an unread request would be found as well as an unread answer.
  EXPECT_LT(msgrcv(audQid, &a, sizeof(a.body), 0, IPC_NOWAIT), 0) << "every answer was taken";
}

}  // namespace
