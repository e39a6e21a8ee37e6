// A power cut keeps what a FAT card with write-back keeps: writes an fsync covered and writes
// older than the write-back window; younger writes are lost and sizes fall back.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

const char kFile[] = "/mnt/mmc/Roadlens/Record/a.mp4";

// Writes `text` at the end of a card file (made when missing).
void append(const char *path, const std::string &text) {
  int fd = plat_open(path, O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(plat_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  plat_close(fd);
}

// Moves the board's clock on by `ms`, as time passing would.
void pass(int64_t ms) { board::set_now_us(board::now_us() + ms * 1000); }

board::CutReport cut() {
  board::CutReport r;
  EXPECT_EQ(board::card_power_cut(board::now_us(), &r), 0);
  return r;
}

class PowerCut : public ::testing::Test {
 protected:
  TestBoard b;
  void SetUp() override {
    b.write_file("/mnt/mmc/Roadlens/Record/.keep", "");
    ASSERT_EQ(board::state()->card_writeback_ms.load(), 5000);  // the default window
  }
};

}  // namespace

// Each row: what happens to one file before the cut, and what the card keeps.
TEST_F(PowerCut, KeepsWhatTheCardKeeps) {
  struct Case {
    const char *name;
    void (*before)();
    const char *kept;
  } cases[] = {
      {"young appends are lost, the size falls back",
       [] { append(kFile, "old|"); pass(6000); append(kFile, "new1|"); append(kFile, "new2"); }, "old|"},
      {"writes older than the window stay",
       [] { append(kFile, "a"); append(kFile, "b"); pass(5001); }, "ab"},
      {"an fsync keeps the file's earlier writes",
       [] {
         int fd = plat_open(kFile, O_WRONLY | O_CREAT | O_APPEND);
         plat_write(fd, "synced|", 7);
         plat_fsync(fd);
         plat_write(fd, "after", 5);
         plat_close(fd);
       },
       "synced|"},
      {"a patch in place is undone: the old bytes come back",
       [] {
         append(kFile, "size=0000;data");
         pass(6000);
         int fd = plat_open(kFile, O_WRONLY);
         plat_pwrite(fd, "1234", 4, 5);
         plat_close(fd);
       },
       "size=0000;data"},
      {"a patch through the descriptor's position, then an append, both undone",
       [] {
         append(kFile, "0000|body");
         pass(6000);
         int fd = plat_open(kFile, O_WRONLY);
         plat_write(fd, "9999", 4);
         lseek(fd, 0, SEEK_END);
         plat_write(fd, "|tail", 5);
         plat_close(fd);
       },
       "0000|body"},
      {"a stream's buffered writes reach the journal when flushed",
       [] {
         FILE *f = plat_fopen(kFile, "a");
         fputs("kept|", f);
         fclose(f);
         pass(6000);
         f = plat_fopen(kFile, "a");
         fputs("lost", f);
         fclose(f);
       },
       "kept|"},
      {"a file made and written inside the window keeps its name but no bytes",
       [] { append(kFile, "all lost"); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    plat_unlink(kFile);
    c.before();
    cut();
    ASSERT_TRUE(b.exists(kFile));
    EXPECT_EQ(b.read_file(kFile), c.kept);
  }
}

TEST_F(PowerCut, OtherFilesAndTheNandAreNotTouched) {
  append("/mnt/mmc/Roadlens/Record/b.mp4", "b-old");
  pass(6000);
  append(kFile, "a-young");
  int fd = plat_open("/mnt/nand/System/n.log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_GE(fd, 0);
  plat_write(fd, "nand", 4);
  plat_close(fd);
  board::CutReport r = cut();
  EXPECT_EQ(b.read_file(kFile), "");
  EXPECT_EQ(b.read_file("/mnt/mmc/Roadlens/Record/b.mp4"), "b-old");
  EXPECT_EQ(b.read_file("/mnt/nand/System/n.log"), "nand");
  EXPECT_EQ(r.writes_lost, 1u);
  EXPECT_EQ(r.files_hit, 1u);
  EXPECT_EQ(r.bytes_lost, 7u);
}

TEST_F(PowerCut, EachWriteIsTakenBackOnce) {
  append(kFile, "first");
  cut();
  EXPECT_EQ(b.read_file(kFile), "");
  // Written again after the power came back: a second cut much later keeps it.
  append(kFile, "second");
  pass(6000);
  board::CutReport r = cut();
  EXPECT_EQ(b.read_file(kFile), "second");
  EXPECT_EQ(r.writes_lost, 0u);
}

TEST_F(PowerCut, ARemovedOrReplacedFileStaysSo) {
  append(kFile, "gone");
  ASSERT_EQ(plat_unlink(kFile), 0);
  // A young file replaced by a synced one through a rename: the replacement stays whole, and the
  // replaced file's young write is not applied to anything.
  append("/mnt/mmc/Roadlens/Record/c.mp4", "c-young");
  int fd = plat_open("/mnt/mmc/Roadlens/Record/d.tmp", O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  plat_write(fd, "d", 1);
  ASSERT_EQ(plat_fsync(fd), 0);
  plat_close(fd);
  ASSERT_EQ(plat_rename("/mnt/mmc/Roadlens/Record/d.tmp", "/mnt/mmc/Roadlens/Record/c.mp4"), 0);
  board::CutReport r = cut();
  EXPECT_FALSE(b.exists(kFile));
  EXPECT_FALSE(b.exists("/mnt/mmc/Roadlens/Record/d.tmp"));
  EXPECT_EQ(b.read_file("/mnt/mmc/Roadlens/Record/c.mp4"), "d");
  EXPECT_EQ(r.writes_lost, 0u);
}

TEST_F(PowerCut, AWindowOfZeroWritesThrough) {
  board::state()->card_writeback_ms = 0;
  append(kFile, "through");
  board::CutReport r = cut();
  EXPECT_EQ(b.read_file(kFile), "through");
  EXPECT_EQ(r.writes_lost, 0u);
}

TEST_F(PowerCut, AFailedWriteIsNotJournalled) {
  append(kFile, "ok");
  pass(6000);
  board::state()->card_full = 1;
  int fd = plat_open(kFile, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  plat_close(fd);
  board::state()->card_full = 0;
  EXPECT_EQ(cut().writes_lost, 0u);
  EXPECT_EQ(b.read_file(kFile), "ok");
}
