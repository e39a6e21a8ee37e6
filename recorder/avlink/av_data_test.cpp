// Shared frame access: mapping the frame area, the argument checks, how each operation's answer
// becomes GetAVData's result, which fields each operation fills, and the header buffers.
#include "av_data.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "fake_av_server.h"
#include "test_board.h"
#include "vidra_interface.h"

namespace {

// Drives GetAVData against a FakeAvServer whose requests all go to `answer`. A test sets ret_,
// offset_, size_, serial_ or mem_addr_ to shape the next answer, makes the call, then reads
// last_cmd_, last_serial_, last_format_ and unlocks_ to see what was asked. These members are
// atomic because an unlock can reach the server after GetAVData has returned.
class AvData : public ::testing::Test {
 protected:
  // The device file and the server come before VidraDrvInit, so that the driver starts with both
  // in place.
  void SetUp() override {
    board_.write_file("/dev/cmem", "");
    server_.reset(new FakeAvServer([this](MsgBody_t *b) { return answer(b); }));
    ASSERT_EQ(0, VidraDrvInit(17));
  }
  void TearDown() override {
    // VidraInterfaceExit itself ends in VidraDrvExit, so a test that is still mapped takes just
    // the first branch.
    if (virptr != nullptr) {
      VidraInterfaceExit();
    } else {
      VidraDrvExit();
    }
    server_.reset();
    // System V queues outlive the process that made them; a message left in one could reach a
    // later test. With flags 0 msgget finds an existing queue and does not create one.
    int q = msgget(VIDRA_AUD_MSG_KEY, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }
  // Answers as the test sets up: `ret_`, and a frame of serial 42 (a lock: the serial asked
  // for) at offset 0x200, 100 bytes.
  bool answer(MsgBody_t *b) {
    // Recorded before the commands are told apart, so unlocks and mapping requests show up here
    // too.
    last_cmd_ = b->cmd;
    last_serial_ = b->frame_info.serial_no;
    last_format_ = b->frame_info.format;
    if (b->cmd == MSG_CMD_GET_MEM) {
      // A negative mem_addr_ leaves the server's address as it is; 0 plays a server without a
      // frame area.
      if (mem_addr_ >= 0) b->mem_info.addr = static_cast<uint32_t>(mem_addr_);
      return true;
    }
    // false means no answer is sent, as the caller does not wait for one. MSG_CMD_QUIT raises the
    // count as well, so tests compare with a count taken just before their call.
    if (b->cmd == MSG_CMD_UNLOCK_FRAME || b->cmd == MSG_CMD_QUIT) {
      unlocks_++;
      return false;
    }
    b->ret = ret_;
    FrameInfo_t &f = b->frame_info;
    f.offset = offset_;
    // A lock is answered for the frame it names (an answer naming another frame answers an
    // earlier request); every other answer names frame serial_.
    if (b->cmd != MSG_CMD_LOCK_FRAME) f.serial_no = serial_;
    f.size = size_;
    // The values from here down differ from one another, so a field copied into the wrong place
    // shows.
    f.width = 1920;
    f.height = 1080;
    f.quality = 3;
    f.flags = 1;
    f.frameType = 4;
    f.timestamp = 123456;
    f.temporalId = 6;
    // The last element is set, so a copy that stops short of the array's end would show.
    f.ref_serial[3] = 77;
    return true;
  }
  // An untouched 32-bit field reads 0xAAAAAAAA, which no answer in these tests uses, so written
  // and unwritten fields can be told apart.
  static AV_DATA blank() {
    AV_DATA d;
    memset(&d, 0xAA, sizeof(d));
    return d;
  }

  TestBoard &board_ = avlink_board();
  std::unique_ptr<FakeAvServer> server_;
  std::atomic<int> ret_{0}, last_cmd_{-1}, last_serial_{0}, last_format_{-1}, unlocks_{0};
  // 64 bits wide, so that the mark -1 cannot be mistaken for a 32-bit address.
  std::atomic<int64_t> mem_addr_{-1};
  std::atomic<int32_t> offset_{0x200};
  std::atomic<int32_t> serial_{42};
  std::atomic<uint32_t> size_{100};
};

TEST_F(AvData, EveryOperationNeedsTheMapping) {
  // Goes one past each end of the codes, 1 to 24, and alternates the serial, because the mapping
  // check must win over the code and serial checks.
  for (unsigned code = 0; code <= 25; ++code) {
    AV_DATA d = blank();
    EXPECT_EQ(-104, GetAVData(code, code % 2 ? -1 : 0, &d)) << code;
  }
}

TEST_F(AvData, MappingFailsOnAddressZeroAndMapsOnce) {
  // Address 0 must be refused before anything is mapped; -1 then brings back the server's own
  // address.
  mem_addr_ = 0;
  EXPECT_EQ(-1, func_get_mem(nullptr));
  EXPECT_EQ(nullptr, virptr);
  mem_addr_ = -1;
  ASSERT_EQ(0, func_get_mem(nullptr));
  unsigned char *first = virptr;
  EXPECT_EQ(FakeAvServer::kSize, gMemSize);
  EXPECT_EQ(0, func_get_mem(nullptr)) << "a second mapping request succeeds";
  // The same pointer shows that the second call kept the mapping and did not make another.
  EXPECT_EQ(first, virptr);
  // The mapping shows what the AV server writes.
  server_->area()[0x300] = 0x5a;
  EXPECT_EQ(0x5a, virptr[0x300]);
  EXPECT_EQ(0, VidraInterfaceExit());
  EXPECT_EQ(nullptr, virptr);
  EXPECT_EQ(0u, gMemSize);
  AV_DATA d = blank();
  EXPECT_EQ(-104, GetAVData(AVD_CURRENT_MAIN, -1, &d));
}

TEST_F(AvData, MappingNeedsCmem) {
  VidraDrvExit();
  EXPECT_EQ(-1, func_get_mem(nullptr));
  EXPECT_EQ(nullptr, virptr);
  // CMEM_MMAP does not ask for an address, so this nullptr comes from the CMEM check itself,
  // whereas func_get_mem could already fail on the address.
  EXPECT_EQ(nullptr, CMEM_MMAP(FakeAvServer::kPhys, FakeAvServer::kSize));
}

TEST_F(AvData, ArgumentChecksAndUnknownCodes) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // Locks and unlocks refuse negative serials, current and wait refuse anything but -1 (0 and -2
  // included), codes 0, 2 and 25 have no operation, and the no-operation codes ignore the serial.
  const struct {
    unsigned code;
    int serial, result;
  } cases[] = {
      {AVD_LOCK_MAIN, -1, -100},     {AVD_LOCK_JPEG, -5, -100},   {AVD_UNLOCK_AUDIO, -1, -100},
      {AVD_CURRENT_MAIN, 0, -100},   {AVD_WAIT_AUDIO, 3, -100},   {AVD_CURRENT_JPEG, -2, -100},
      {2, 0, -200},                  {0, 0, -200},                {25, 0, -200},
      {AVD_NOP, 5, 0},               {AVD_NOP2, -9, 0},
  };
  for (const auto &c : cases) {
    AV_DATA d = blank();
    EXPECT_EQ(c.result, GetAVData(c.code, c.serial, &d)) << "code " << c.code << " serial " << c.serial;
  }
}

TEST_F(AvData, AnswersMapPerStream) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // The last column is GetAVData's result for the server's answer beside it. Key-frame locks give
  // -1 for an answer of -1 and -103 for the other failures tried, -99 and 5. Current and wait turn
  // the failures tried into -1, and unlocks return 0 whatever ret_ holds.
  const struct {
    unsigned code;
    int serial, server_ret, result;
  } cases[] = {
      {AVD_LOCK_MAIN, 5, 0, 0},        {AVD_LOCK_MAIN, 5, -98, -1},     {AVD_LOCK_MAIN, 5, -99, -102},
      {AVD_LOCK_MAIN, 5, -100, -103},  {AVD_LOCK_MAIN, 5, -101, -104},  {AVD_LOCK_MAIN, 5, -7, -400},
      {AVD_LOCK_SECOND, 5, -98, -1},   {AVD_LOCK_SECOND, 5, -99, -102},
      {AVD_LOCK_SECOND, 5, -100, -103}, {AVD_LOCK_SECOND, 5, -101, -104}, {AVD_LOCK_SECOND, 5, 3, -400},
      {AVD_LOCK_SECOND, 5, 0, 0},      {AVD_LOCK_JPEG, 5, 0, 0},        {AVD_LOCK_JPEG, 5, -100, -400},
      {AVD_LOCK_JPEG, 5, -97, -400},   {AVD_LOCK_AUDIO, 5, 0, 0},       {AVD_LOCK_AUDIO, 5, -101, -400},
      {AVD_LOCK_SECOND_KEY, 9, -1, -1}, {AVD_LOCK_SECOND_KEY, 9, -99, -103}, {AVD_LOCK_MAIN_KEY, 0, 0, 0},
      {AVD_WAIT_AUDIO, -1, -98, -1},   {AVD_CURRENT_JPEG, -1, 1, -1},   {AVD_WAIT_MAIN, -1, 0, 0},
      {AVD_UNLOCK_AUDIO, 5, -1, 0},    {AVD_UNLOCK_SECOND, 5, -98, 0},
      {AVD_LOCK_JPEG, 5, -98, -102},   {AVD_LOCK_JPEG, 5, -99, -103},   {AVD_LOCK_JPEG, 5, -1, -400},
      {AVD_LOCK_AUDIO, 5, -98, -1},    {AVD_LOCK_AUDIO, 5, -97, -1},    {AVD_LOCK_AUDIO, 5, -99, -103},
      {AVD_LOCK_AUDIO, 5, -100, -400},
      {AVD_LOCK_MAIN_KEY, 0, -1, -1},  {AVD_LOCK_MAIN_KEY, 0, 5, -103}, {AVD_LOCK_SECOND_KEY, 9, 0, 0},
      {AVD_CURRENT_MAIN, -1, -1, -1},  {AVD_CURRENT_AUDIO, -1, 3, -1},  {AVD_WAIT_MAIN2, -1, -1, -1},
      {AVD_WAIT_JPEG, -1, 0, 0},       {AVD_CURRENT_SECOND, -1, 0, 0},
      {AVD_UNLOCK_MAIN, 5, -99, 0},    {AVD_UNLOCK_JPEG, 5, -99, 0},
  };
  for (const auto &c : cases) {
    ret_ = c.server_ret;
    AV_DATA d = blank();
    EXPECT_EQ(c.result, GetAVData(c.code, c.serial, &d))
        << "code " << c.code << " answer " << c.server_ret;
  }
}

// What GetAVData prints for each lock answer: the main and second streams name the failure on
// standard output, the JPEG and audio streams print nothing.
TEST_F(AvData, LockFailuresPrintedForTheVideoStreamsOnly) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  const struct {
    unsigned code;
    int serial, server_ret;
    const char *printed;
  } cases[] = {
      {AVD_LOCK_MAIN, 5, -98, ""},
      {AVD_LOCK_MAIN, 5, -99, "RET_OVERWRTE\n"},
      {AVD_LOCK_MAIN, 5, -100, "RET_NO_MEM\n"},
      {AVD_LOCK_MAIN, 31, -101, "RET_ERROR_OP: serial: 31\n"},
      {AVD_LOCK_MAIN, 5, -7, "RET_UNKNOWN_ERROR\n"},
      {AVD_LOCK_SECOND, 5, -99, "RET_OVERWRTE\n"},
      {AVD_LOCK_SECOND, 5, -100, "RET_NO_MEM\n"},
      {AVD_LOCK_SECOND, 12, -101, "RET_ERROR_OP: serial: 12\n"},
      {AVD_LOCK_SECOND, 5, 9, "RET_UNKNOWN_ERROR\n"},
      {AVD_LOCK_MAIN, 5, 0, ""},
      {AVD_LOCK_JPEG, 5, -98, ""},
      {AVD_LOCK_JPEG, 5, -99, ""},
      {AVD_LOCK_JPEG, 5, -101, ""},
      {AVD_LOCK_AUDIO, 5, -97, ""},
      {AVD_LOCK_AUDIO, 5, -99, ""},
      {AVD_LOCK_AUDIO, 5, -101, ""},
  };
  for (const auto &c : cases) {
    ret_ = c.server_ret;
    AV_DATA d = blank();
    // Text still buffered from earlier calls would otherwise be counted as this row's output.
    fflush(stdout);
    testing::internal::CaptureStdout();
    // The result is left unchecked here because AnswersMapPerStream covers it.
    GetAVData(c.code, c.serial, &d);
    // printf may still hold the text in its buffer; it has to be out before the capture is read.
    fflush(stdout);
    EXPECT_EQ(std::string(c.printed), testing::internal::GetCapturedStdout())
        << "code " << c.code << " answer " << c.server_ret;
  }
}

// Each operation asks the AV server about its own stream; locks and unlocks name the serial.
TEST_F(AvData, RequestsNameTheStreamAndSerial) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // The serial column is what the caller passes. Key-frame rows use -1 and 7 to show that neither
  // is refused, and an unlock of serial 0 must get through.
  const struct {
    unsigned code;
    int serial;
    int cmd, stream;
    bool unlock;
  } cases[] = {
      {AVD_LOCK_JPEG, 11, MSG_CMD_LOCK_FRAME, FMT_MJPEG, false},
      {AVD_LOCK_AUDIO, 12, MSG_CMD_LOCK_FRAME, FMT_AUDIO, false},
      {AVD_LOCK_MAIN, 13, MSG_CMD_LOCK_FRAME, FMT_MPEG4, false},
      {AVD_LOCK_SECOND, 14, MSG_CMD_LOCK_FRAME, FMT_MPEG4_EXT, false},
      {AVD_UNLOCK_JPEG, 21, MSG_CMD_UNLOCK_FRAME, FMT_MJPEG, true},
      {AVD_UNLOCK_AUDIO, 22, MSG_CMD_UNLOCK_FRAME, FMT_AUDIO, true},
      {AVD_UNLOCK_MAIN, 23, MSG_CMD_UNLOCK_FRAME, FMT_MPEG4, true},
      {AVD_UNLOCK_SECOND, 0, MSG_CMD_UNLOCK_FRAME, FMT_MPEG4_EXT, true},
      {AVD_LOCK_MAIN_KEY, -1, MSG_CMD_GET_AND_LOCK_IFRAME, FMT_MPEG4, false},
      {AVD_LOCK_SECOND_KEY, 7, MSG_CMD_GET_AND_LOCK_IFRAME, FMT_MPEG4_EXT, false},
      {AVD_CURRENT_JPEG, -1, MSG_CMD_GET_CUR_FRAME, FMT_MJPEG, false},
      {AVD_CURRENT_MAIN, -1, MSG_CMD_GET_CUR_FRAME, FMT_MPEG4, false},
      {AVD_CURRENT_AUDIO, -1, MSG_CMD_GET_CUR_FRAME, FMT_AUDIO, false},
      {AVD_CURRENT_SECOND, -1, MSG_CMD_GET_CUR_FRAME, FMT_MPEG4_EXT, false},
      {AVD_WAIT_JPEG, -1, MSG_CMD_GET_NEW_FRAME, FMT_MJPEG, false},
      {AVD_WAIT_MAIN, -1, MSG_CMD_GET_NEW_FRAME, FMT_MPEG4, false},
      {AVD_WAIT_MAIN2, -1, MSG_CMD_GET_NEW_FRAME, FMT_MPEG4, false},
      {AVD_WAIT_AUDIO, -1, MSG_CMD_GET_NEW_FRAME, FMT_AUDIO, false},
      {AVD_HEADER_MAIN, 3, MSG_CMD_GET_VOL, FMT_MPEG4, false},
      {AVD_HEADER_SECOND, -1, MSG_CMD_GET_VOL, FMT_MPEG4_EXT, false},
  };
  for (const auto &c : cases) {
    // Reset to values that no row expects, so that an operation that sends nothing cannot pass on
    // what the previous row left behind.
    last_cmd_ = -1;
    last_format_ = -1;
    last_serial_ = -12345;
    const int before = unlocks_.load();
    AV_DATA d = blank();
    ASSERT_EQ(0, GetAVData(c.code, c.serial, &d)) << "code " << c.code;
    // The wait is at most 500 steps of 10 ms, about 5 seconds; the exact count afterwards also
    // rules out a second unlock.
    if (c.unlock) {
      // No answer is awaited: wait until the AV server has taken the request.
      for (int i = 0; i < 500 && unlocks_.load() == before; ++i) usleep(10000);
      EXPECT_EQ(before + 1, unlocks_.load()) << "code " << c.code;
    }
    EXPECT_EQ(c.cmd, last_cmd_.load()) << "code " << c.code;
    EXPECT_EQ(c.stream, last_format_.load()) << "code " << c.code;
    // The serial is compared just for these commands, since GetAVData does not pass the caller's
    // serial on in the others.
    if (c.cmd == MSG_CMD_LOCK_FRAME || c.cmd == MSG_CMD_UNLOCK_FRAME) {
      EXPECT_EQ(c.serial, last_serial_.load()) << "code " << c.code;
    }
  }
  // The no-operation codes ask nothing at all.
  const int requests = server_->requests();
  const AV_DATA untouched = blank();
  for (unsigned code : {AVD_NOP, AVD_NOP2}) {
    AV_DATA d = blank();
    EXPECT_EQ(0, GetAVData(code, 0, &d));
    EXPECT_EQ(0, memcmp(&d, &untouched, sizeof(d))) << "code " << code << " leaves the record alone";
  }
  AV_DATA d = blank();
  // Had the two no-operation codes sent anything, the total would be above one more than before.
  ASSERT_EQ(0, GetAVData(AVD_CURRENT_MAIN, -1, &d));  // one exchange after the two no-operations
  EXPECT_EQ(requests + 1, server_->requests());
}

// A current or waited-for frame whose answer carries a negative serial is "nothing there", even
// when the AV server's result word says success.
TEST_F(AvData, NegativeSerialInAnAnswerMeansNothingThere) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // With the result word at success, the negative serial is the sole reason left for -1.
  ret_ = 0;
  // The four current and four wait codes: the operations whose answer names a frame the caller did
  // not choose.
  const unsigned codes[] = {AVD_CURRENT_JPEG, AVD_CURRENT_MAIN, AVD_CURRENT_AUDIO,
                            AVD_CURRENT_SECOND, AVD_WAIT_JPEG, AVD_WAIT_MAIN,
                            AVD_WAIT_MAIN2, AVD_WAIT_AUDIO};
  const AV_DATA untouched = blank();
  for (int32_t serial : {-1, -2, -1000}) {
    serial_ = serial;
    for (unsigned code : codes) {
      AV_DATA d = blank();
      EXPECT_EQ(-1, GetAVData(code, -1, &d)) << "code " << code << " serial " << serial;
      // Guards the order in GetAVData: the serial is checked before any field is filled.
      EXPECT_EQ(0, memcmp(&d, &untouched, sizeof(d))) << "code " << code << " fills nothing";
    }
  }
  serial_ = 0;  // serial 0 is a frame
  AV_DATA d = blank();
  EXPECT_EQ(0, GetAVData(AVD_CURRENT_MAIN, -1, &d));
  EXPECT_EQ(0u, d.serial);
}

TEST_F(AvData, EachOperationFillsItsFields) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // Which fields come from the answer; the others keep the caller's 0xAA bytes.
  enum { S = 1, SZ = 2, WH = 4, Q = 8, FL = 16, FT = 32, TS = 64, TID = 128, REF = 256, PTR = 512 };
  // Written out row by row and not taken from the sets in av_data.cpp, which are private to that
  // file, so a change there has to be repeated here on purpose.
  const struct {
    unsigned code;
    int serial;
    int fields;
    int stream;
  } cases[] = {
      {AVD_LOCK_JPEG, 5, S | SZ | WH | Q | FL | TS | REF | PTR, FMT_MJPEG},
      {AVD_LOCK_AUDIO, 5, S | SZ | WH | Q | FL | TS | TID | REF | PTR, FMT_AUDIO},
      {AVD_LOCK_MAIN, 5, S | SZ | WH | Q | FL | FT | TS | TID | REF | PTR, FMT_MPEG4},
      {AVD_LOCK_SECOND, 5, S | SZ | WH | Q | FL | FT | TS | TID | REF | PTR, FMT_MPEG4_EXT},
      {AVD_LOCK_MAIN_KEY, 0, S | SZ | WH | Q | FL | FT | TS | TID | REF | PTR, FMT_MPEG4},
      {AVD_CURRENT_JPEG, -1, S | SZ | WH | TS | REF, FMT_MJPEG},
      {AVD_CURRENT_MAIN, -1, S | SZ | WH | FL | TS | TID | REF, FMT_MPEG4},
      {AVD_CURRENT_AUDIO, -1, S | SZ | WH | TS | TID | REF, FMT_AUDIO},
      {AVD_CURRENT_SECOND, -1, S | SZ | WH | FL | TS | TID | REF, FMT_MPEG4_EXT},
      {AVD_WAIT_JPEG, -1, S | SZ | WH, FMT_MJPEG},
      {AVD_WAIT_AUDIO, -1, S | SZ | WH, FMT_AUDIO},
      {AVD_WAIT_MAIN, -1, S | SZ | WH | FL | TID, FMT_MPEG4},
      {AVD_WAIT_MAIN2, -1, S | SZ | WH | FL | TID, FMT_MPEG4},
  };
  const AV_DATA untouched = blank();
  for (const auto &c : cases) {
    AV_DATA d = blank();
    ASSERT_EQ(0, GetAVData(c.code, c.serial, &d)) << c.code;
    EXPECT_EQ(c.stream, last_format_.load()) << c.code;
    // Locks by serial get back the 5 they asked for; the key-frame lock and the current and wait
    // operations get the server's 42.
    const uint32_t serial = (c.code == AVD_LOCK_MAIN_KEY || c.serial < 0) ? 42u : 5u;
    // Tests both directions: a listed field must hold the answer, and an unlisted one must still
    // hold the 0xAA fill, so filling too much fails as well.
    auto check = [&](int bit, uint32_t got, uint32_t want, uint32_t keep, const char *name) {
      EXPECT_EQ((c.fields & bit) ? want : keep, got) << "code " << c.code << " field " << name;
    };
    check(S, d.serial, serial, untouched.serial, "serial");
    check(SZ, d.size, 100, untouched.size, "size");
    check(WH, d.width, 1920, untouched.width, "width");
    check(WH, d.height, 1080, untouched.height, "height");
    check(Q, d.quality, 3, untouched.quality, "quality");
    check(FL, d.flags, 1, untouched.flags, "flags");
    check(FT, d.frameType, 4, untouched.frameType, "frameType");
    check(TS, d.timestamp, 123456, untouched.timestamp, "timestamp");
    check(TID, d.temporalId, 6, untouched.temporalId, "temporalId");
    check(REF, static_cast<uint32_t>(d.ref_serial[3]), 77, static_cast<uint32_t>(untouched.ref_serial[3]), "ref_serial");
    // Checked apart from the others because a pointer need not fit the 32-bit arguments of
    // `check`. 0x200 is the default offset_.
    if (c.fields & PTR) {
      EXPECT_EQ(virptr + 0x200, d.ptr) << c.code;
    } else {
      EXPECT_EQ(untouched.ptr, d.ptr) << c.code;
    }
  }
  // Media information travels in the answer's result word, so a nonzero ret_ is data here and not
  // a failure, and it lands in flags.
  ret_ = 0x0b;
  AV_DATA d = blank();
  EXPECT_EQ(0, GetAVData(AVD_MEDIA_INFO, 0, &d));
  EXPECT_EQ(0x0bu, d.flags);
}

TEST_F(AvData, HeadersAreCopiedAndCutAt256Bytes) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // Multiples of 7 taken as bytes repeat only after 256 positions, so a copy from a shifted place
  // would not match. 400 bytes cover the longest answer, 300.
  for (int i = 0; i < 400; ++i) server_->area()[0x200 + i] = static_cast<uint8_t>(i * 7);
  const struct {
    unsigned code;
    uint32_t answered, expected;
    unsigned char *buffer;
  } cases[] = {
      {AVD_HEADER_MAIN, 300, 256, VolInfo},
      {AVD_HEADER_MAIN, 30, 30, VolInfo},
      {AVD_HEADER_SECOND, 256, 256, VolInfo_cif},
      {AVD_HEADER_SECOND, 0, 0, VolInfo_cif},
  };
  for (const auto &c : cases) {
    // Zeroed so that an overrun shows: after a 30-byte header, byte 30 must still be 0, while the
    // area holds 210 there.
    memset(c.buffer, 0, AVD_HEADER_BUF);
    size_ = c.answered;
    AV_DATA d = blank();
    ASSERT_EQ(0, GetAVData(c.code, 0, &d));
    EXPECT_EQ(c.buffer, d.ptr);
    EXPECT_EQ(c.expected, d.size);
    EXPECT_EQ(0, memcmp(c.buffer, server_->area() + 0x200, c.expected));
    // A full 256-byte header has no next byte inside the buffer to look at.
    if (c.expected < AVD_HEADER_BUF) {
      EXPECT_EQ(0, c.buffer[c.expected]) << "nothing beyond the header";
    }
  }
}

// A header answer of size 0 or below copies nothing, yet the record names the buffer and the
// answered size.
TEST_F(AvData, EmptyOrNegativeHeaderAnswersCopyNothing) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // The area holds 0x5c and the buffers are preset to 0x11, so a single copied byte would be seen.
  for (int i = 0; i < 300; ++i) server_->area()[0x200 + i] = 0x5c;
  const struct {
    unsigned code;
    uint32_t answered;
    unsigned char *buffer;
  } cases[] = {
      {AVD_HEADER_MAIN, 0, VolInfo},
      {AVD_HEADER_MAIN, 0xffffffffu, VolInfo},      // -1
      {AVD_HEADER_SECOND, 0xffffff00u, VolInfo_cif},  // -256
      {AVD_HEADER_SECOND, 0x80000000u, VolInfo_cif},
  };
  for (const auto &c : cases) {
    memset(c.buffer, 0x11, AVD_HEADER_BUF);
    size_ = c.answered;
    AV_DATA d = blank();
    ASSERT_EQ(0, GetAVData(c.code, 7, &d)) << c.answered;
    EXPECT_EQ(c.buffer, d.ptr) << c.answered;
    // The record carries the answer's bits unchanged, so -1 arrives as 0xffffffff although nothing
    // was copied.
    EXPECT_EQ(c.answered, d.size) << c.answered;
    for (size_t i = 0; i < AVD_HEADER_BUF; ++i) {
      ASSERT_EQ(0x11, c.buffer[i]) << "answer " << c.answered << " byte " << i;
    }
    EXPECT_EQ(blank().serial, d.serial) << "only size and ptr are filled";
    EXPECT_EQ(blank().flags, d.flags);
  }
}

// A frame description pointing outside the mapping is refused (and the pin released) instead of
// handing the caller a pointer it would crash on.
TEST_F(AvData, FramesOutsideTheAreaAreRefused) {
  ASSERT_EQ(0, func_get_mem(nullptr));
  // The area is 0x10000 bytes long. The rows start before it, end one byte past it, start beyond
  // it, and use a size that just a sum wider than 32 bits handles at higher offsets.
  const struct {
    int32_t offset;
    uint32_t size;
  } cases[] = {{-16, 10}, {0x10000 - 10, 11}, {0x20000, 4}, {0, 0xffffffffu}};
  for (const auto &c : cases) {
    offset_ = c.offset;
    size_ = c.size;
    const int before = unlocks_.load();
    AV_DATA d = blank();
    EXPECT_EQ(-400, GetAVData(AVD_LOCK_MAIN, 5, &d)) << c.offset;
    // Waits up to 1 second for the unlock, which arrives without an answer. Without it the refused
    // frame would stay pinned, as the caller got no record to unlock it with.
    for (int i = 0; i < 100 && unlocks_.load() == before; ++i) usleep(10000);
    EXPECT_EQ(before + 1, unlocks_.load());
    // The caller's pointer must be as it was, not one pointing outside the mapping.
    EXPECT_EQ(blank().ptr, d.ptr);
  }
  // One byte less than the refused row at the same offset: the end equals gMemSize, which in_area
  // accepts.
  offset_ = 0x10000 - 10;
  size_ = 10;
  AV_DATA d = blank();
  EXPECT_EQ(0, GetAVData(AVD_LOCK_AUDIO, 5, &d)) << "a frame that ends at the area's end is fine";
}

}  // namespace
