// The card's faults answer where a real card would: at open, write, mkdir, remove, statfs.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

// errno of one write of 4 bytes to a new card file (0 when it worked).
int write_errno() {
  int fd = plat_open("/mnt/mmc/f.bin", O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return errno;
  int e = plat_write(fd, "abcd", 4) == 4 ? 0 : errno;
  plat_close(fd);
  return e;
}

}  // namespace

TEST(CardFaults, EachSwitchGivesItsErrno) {
  TestBoard b;
  board::State *s = board::state();
  struct Case {
    const char *name;
    std::atomic<int32_t> *flag;
    int expect;
  } cases[] = {
      {"write-protected", &s->card_wp, EROFS},
      {"mounted read-only", &s->card_mount_ro, EROFS},
      {"failing", &s->card_failing, EIO},
      {"full", &s->card_full, ENOSPC},
      {"pulled out", &s->card_present, EIO},
  };
  EXPECT_EQ(write_errno(), 0);
  for (auto &c : cases) {
    int normal = c.flag == &s->card_present ? 1 : 0;
    c.flag->store(!normal);
    EXPECT_EQ(write_errno(), c.expect) << c.name;
    c.flag->store(normal);
    EXPECT_EQ(write_errno(), 0) << c.name << " healed";
  }
  // The NAND is never affected by the card.
  s->card_failing = 1;
  int fd = plat_open("/mnt/nand/System/n.log", O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_write(fd, "ok", 2), 2);
  plat_close(fd);
}

TEST(CardFaults, WriteProtectStopsEveryChange) {
  TestBoard b;
  b.write_file("/mnt/mmc/keep.txt", "safe");
  board::state()->card_wp = 1;
  EXPECT_EQ(plat_unlink("/mnt/mmc/keep.txt"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(plat_mkdir("/mnt/mmc/Dir"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(plat_rename("/mnt/mmc/keep.txt", "/mnt/mmc/k2.txt"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(plat_access("/mnt/mmc/keep.txt", W_OK), -1);
  // Reading still works, and nothing was lost.
  EXPECT_EQ(plat_access("/mnt/mmc/keep.txt", R_OK), 0);
  EXPECT_EQ(b.read_file("/mnt/mmc/keep.txt"), "safe");
}

TEST(CardFaults, FailTheNthWriteOnceWithItsErrno) {
  TestBoard b;
  board::State *s = board::state();
  s->card_fail_nth = 3;
  s->card_fail_errno = ENOSPC;
  int fd = plat_open("/mnt/mmc/n.bin", O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  struct iovec iov[2] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
  EXPECT_EQ(plat_write(fd, "1", 1), 1);
  EXPECT_EQ(plat_writev(fd, iov, 2), 4);
  EXPECT_EQ(plat_pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(plat_write(fd, "2", 1), 1);  // the trap fires once
  plat_close(fd);
  EXPECT_EQ(b.read_file("/mnt/mmc/n.bin"), "1abcd2");
}

TEST(CardFaults, BufferedStreamsMeetTheFaultWhenTheyFlush) {
  TestBoard b;
  FILE *f = plat_fopen("/mnt/mmc/s.txt", "w");
  ASSERT_NE(f, nullptr);
  fputs("hello", f);
  board::state()->card_failing = 1;
  EXPECT_NE(fflush(f), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(ferror(f));
  fclose(f);
  board::state()->card_failing = 0;
  f = plat_fopen("/mnt/mmc/s.txt", "a+");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(b.read_file("/mnt/mmc/s.txt"), "abc");
}

TEST(CardFaults, StatfsReportsTheCardsSizeAndUse) {
  TestBoard b;
  board::State *s = board::state();
  s->card_capacity = 64ull << 20;
  b.write_file("/mnt/mmc/big.bin", std::string(1 << 20, 'x'));
  struct statfs fs;
  ASSERT_EQ(plat_statfs("/mnt/mmc", &fs), 0);
  EXPECT_EQ((uint64_t)fs.f_blocks * fs.f_bsize, 64ull << 20);
  uint64_t free_bytes = (uint64_t)fs.f_bavail * fs.f_bsize;
  EXPECT_LE(free_bytes, (63ull << 20) + 32768);
  EXPECT_GE(free_bytes, 62ull << 20);
  s->card_full = 1;
  ASSERT_EQ(plat_statfs("/mnt/mmc/", &fs), 0);
  EXPECT_EQ(fs.f_bavail, 0u);
}

// A card filled up to its capacity refuses the write that would pass it, by itself; space made by
// deleting a file is found again; overwriting in place needs no new space.
TEST(CardFaults, WritesPastTheCapacityFailWithEnospc) {
  TestBoard b;
  board::State *s = board::state();
  b.write_file("/mnt/mmc/old.bin", std::string(1 << 20, 'x'));
  s->card_capacity = 3ull << 20;
  s->card_used_est = 0;
  int fd = plat_open("/mnt/mmc/new.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(256 << 10, 'y');
  int written = 0;
  while (plat_write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) written++;
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_GE(written, 6);  // about 2 MiB were free
  EXPECT_LE(written, 8);
  EXPECT_EQ(plat_pwrite(fd, "z", 1, 0), 1);  // in place: no growth
  ASSERT_EQ(plat_unlink("/mnt/mmc/old.bin"), 0);
  EXPECT_EQ(plat_write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  plat_close(fd);
  s->card_capacity = 8ull << 30;
}

// A card that fills up within a write writes what fits, by whole 32 KiB clusters, and the next
// write fails with ENOSPC, as a real card does; plain writes, gathered writes and writes at an
// offset alike. The space in use is kept as files are written, cut and deleted.
TEST(CardFaults, ACardFillsUpToItsLastClusterAndKeepsItsCount) {
  TestBoard b;
  board::State *s = board::state();
  auto free_bytes = [] {
    struct statfs fs;
    EXPECT_EQ(plat_statfs("/mnt/mmc", &fs), 0);
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize;
  };
  const uint64_t used0 = (8ull << 30) - free_bytes();
  std::string big(100000, 'q');
  for (int how = 0; how < 3; how++) {
    SCOPED_TRACE(how);
    s->card_capacity = used0 + 3 * 32768;  // three free clusters
    int fd = plat_open("/mnt/mmc/fill.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(free_bytes(), 3u * 32768);
    ASSERT_EQ(plat_write(fd, big.data(), 1000), 1000);
    ssize_t n;
    if (how == 0) {
      n = plat_write(fd, big.data(), big.size());
    } else if (how == 1) {
      struct iovec iov[2] = {{&big[0], 50000}, {&big[0], 50000}};
      n = plat_writev(fd, iov, 2);
    } else {
      n = plat_pwrite(fd, big.data(), big.size(), 1000);
      lseek(fd, 0, SEEK_END);  // pwrite leaves the position where it was
    }
    EXPECT_EQ(n, 3 * 32768 - 1000) << "what fits is written";
    EXPECT_EQ(free_bytes(), 0u);
    errno = 0;
    EXPECT_EQ(plat_write(fd, big.data(), 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 3 * 32768);
    ASSERT_EQ(plat_ftruncate(fd, 32768), 0);  // cut back: two clusters free again
    EXPECT_EQ(free_bytes(), 2u * 32768);
    plat_close(fd);
    ASSERT_EQ(plat_unlink("/mnt/mmc/fill.bin"), 0);
    EXPECT_EQ(free_bytes(), 3u * 32768);
  }
  s->card_capacity = 8ull << 30;
}

// A stalled card holds writes for the stall (board time): every write, or one every few seconds.
TEST(CardFaults, StalledWritesAreHeld) {
  TestBoard b;
  board::State *s = board::state();
  int fd = plat_open("/mnt/mmc/s.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto held_ms = [&] {
    uint64_t t0 = plat_monotonic_ms();
    EXPECT_EQ(plat_write(fd, "a", 1), 1);
    return plat_monotonic_ms() - t0;
  };
  s->card_stall_ms = 300;
  s->card_stall_every_s = 0;
  EXPECT_GE(held_ms(), 300u);
  EXPECT_GE(held_ms(), 300u);
  s->card_stall_every_s = 3600;
  s->card_stall_last_ms = 0;
  EXPECT_GE(held_ms(), 300u);  // the first write of the period
  const int64_t held_at = s->card_stall_last_ms.load();
  EXPECT_GT(held_at, 0);
  held_ms();                   // the next ones go through: the period did not start again
  EXPECT_EQ(s->card_stall_last_ms.load(), held_at);
  s->card_stall_ms = 0;
  plat_close(fd);
}
