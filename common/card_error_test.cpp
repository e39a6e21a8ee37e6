// Card write error classification, the remount form and the card node search.
#include "card_error.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include "globals.h"
#include "log.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

// Exercises the card error handling on a TestBoard, whose file tree and shared board state take
// the place of the real card. The results are observed from outside: the stop reason in
// closeapp_flag, the text in the flash log and the captured console output. closeapp_flag is
// global, so the tests that use it clear it before and after.
std::string nand_log(const TestBoard &b) { return b.read_file(log_file_today(LOG_NAND)); }

}  // namespace

TEST(CardError, DirectFormTable) {
  TestBoard b;
  struct Case {
    int err;
    const char *code;
    unsigned long close;
  } cases[] = {
      {EROFS, "EOUT0-1", CLOSE_CHECKSD}, {ENOSPC, "EOUT0-3", CLOSE_NOSPACE}, {EIO, "EOUT0-5", CLOSE_SDEIO},
      {EAGAIN, "EOUT0-6", 0},            {EINVAL, "EOUT0-7", 0},             {EBADF, "EOUT0-8", 0},
      {EFBIG, "EOUT0-8", 0},
  };
  for (const auto &c : cases) {
    closeapp_flag = 0;
    // The log grows from case to case, so its earlier content is cut off below. Otherwise the
    // EFBIG case would be satisfied by the identical EOUT0-8 line that EBADF left.
    std::string before = nand_log(b);
    testing::internal::CaptureStdout();
    card_write_error(c.err, "writer", 7);
    testing::internal::GetCapturedStdout();
    std::string added = nand_log(b).substr(before.size());
    EXPECT_NE(added.find(std::string("[writer:7]") + c.code + "\n\r\n"), std::string::npos) << c.err;
    EXPECT_EQ(closeapp_flag.load(), c.close) << c.err;
  }
  closeapp_flag = 0;
}

TEST(CardError, RemountFormRemountsAReadOnlyCard) {
  TestBoard b;
  closeapp_flag = 0;
  board::State *s = board::state();
  s->card_mount_ro = 1;  // the card turned read-only
  testing::internal::CaptureStdout();
  card_write_error_remount(EROFS, "gps", 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(closeapp_flag.load(), 0u);
  EXPECT_EQ(s->card_mount_ro.load(), 0);
  EXPECT_NE(out.find("/dev/mmcblk0p1"), std::string::npos);
  EXPECT_EQ(nand_log(b).find("EOUT0-2"), std::string::npos);
  // With the switch on the remount fails: the recorder stops with the card check reason.
  s->card_wp = 1;
  testing::internal::CaptureStdout();
  card_write_error_remount(EROFS, "gps", 3);
  out = testing::internal::GetCapturedStdout();
  // Errno 30 is EROFS on Linux, so the failed mount reports the same error that led to the
  // remount.
  EXPECT_NE(out.find("REMOUNT FAILED...[ERRNO:30]"), std::string::npos);
  EXPECT_NE(nand_log(b).find("[gps:3]EOUT0-1\n\r\n"), std::string::npos);
  EXPECT_NE(nand_log(b).find("[gps:3]EOUT0-2\n\r\n"), std::string::npos);
  EXPECT_EQ(closeapp_flag.load(), (unsigned long)CLOSE_CHECKSD);
  // Other errors of the remount form act as the direct form.
  closeapp_flag = 0;
  testing::internal::CaptureStdout();
  card_write_error_remount(ENOSPC, "gps", 4);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(closeapp_flag.load(), (unsigned long)CLOSE_NOSPACE);
  closeapp_flag = 0;
}

TEST(CardError, RemountFindsTheCardNode) {
  // Each row lists the nodes under /dev and the path the search should settle on: the highest
  // partition, the bare device if it has none, the lowest card index, and nothing for mmcblk10p1
  // or sda1, since the search ends at index 9.
  struct Case {
    std::vector<std::string> nodes;
    const char *chosen;  // nullptr: none found
  } cases[] = {
      {{"mmcblk0", "mmcblk0p1"}, "/dev/mmcblk0p1"},
      {{"mmcblk0", "mmcblk0p1", "mmcblk0p2", "mmcblk0p10"}, "/dev/mmcblk0p10"},
      {{"mmcblk0"}, "/dev/mmcblk0"},
      {{"mmcblk1", "mmcblk1p3", "mmcblk2p1"}, "/dev/mmcblk1p3"},
      {{"mmcblk9"}, "/dev/mmcblk9"},
      {{"mmcblk10p1", "sda1"}, nullptr},
  };
  for (const auto &c : cases) {
    TestBoard b;
    // Removes the card nodes the board sets up itself, so that only the row's own nodes can be
    // found.
    ASSERT_EQ(system(("rm -f " + b.root() + "/dev/mmcblk*").c_str()), 0);
    for (const auto &n : c.nodes) b.write_file("/dev/" + n, "");
    testing::internal::CaptureStdout();
    int rc = SD_card_remount();
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.chosen) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(out.find("NOT FOUND DEV MMCBLK NODE...."), std::string::npos);
    } else {
      EXPECT_EQ(rc, 0) << c.chosen;
      // The newline pins the whole path: without it, /dev/mmcblk0p1 would also match output naming
      // /dev/mmcblk0p10.
      EXPECT_NE(out.find(std::string(c.chosen) + "\n"), std::string::npos) << out;
    }
  }
  TestBoard b;
  b.write_file("/dev/mmcblk2p4", "");
  EXPECT_EQ(access_mmcblkx(2), 4);
  EXPECT_EQ(access_mmcblkx(3), -1);
  // This partition comes with the fresh board; the test itself added only mmcblk2p4.
  EXPECT_EQ(access_mmcblkx(0), 1);
}
