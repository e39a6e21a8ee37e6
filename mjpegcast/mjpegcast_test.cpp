// mjpegcast as the web server runs it: the program with its standard output on a pipe, the
// live-view segments made by the test in its own IPC namespace. Which pictures are sent is
// checked byte for byte; a picture that must not be sent is caught by a newer "sentinel"
// picture that has to come next.
#include "mjpegcast/mjpegcast.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_board.h"

extern char **environ;

namespace {

const std::string kHeader = "Content-Type: multipart/x-mixed-replace; boundary=--mvnboundary\r\n\r\n";
// Longest wait for output or for the program to end, ms (only reached when something is broken).
constexpr int kWaitMs = 10000;

std::string part(const std::string &picture) {
  return "--mvnboundary\r\nContent-Type: Image/jpeg\r\nContent-Length: " +
         std::to_string(picture.size()) + "\r\n\r\n" + picture;
}

// A picture of n bytes that differs from others by its seed.
std::string picture(size_t n, char seed) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(seed + i * 7);
  return p;
}

// The three live-view segments as the AV server keeps them.
class Segments {
 public:
  explicit Segments(int count = 3) {
    for (int i = 0; i < count; i++) {
      int id = shmget(MJPEG_SHM_KEYS[i], MJPEG_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0666);
      EXPECT_GE(id, 0) << "key " << MJPEG_SHM_KEYS[i] << ": " << strerror(errno);
      ids_.push_back(id);
      mem_.push_back(static_cast<uint8_t *>(shmat(id, nullptr, 0)));
      memset(mem_.back(), 0, MJPEG_SHM_SIZE);
    }
  }
  ~Segments() {
    for (size_t i = 0; i < ids_.size(); i++) {
      shmdt(mem_[i]);
      shmctl(ids_[i], IPC_RMID, nullptr);
    }
  }
  // Puts a picture in; the stamp is written last, as the writer does.
  void put(int seg, uint64_t stamp, const std::string &pic) { put_raw(seg, stamp, pic.size(), pic); }
  // Writes a length that need not match the bytes (for lengths that do not fit).
  void put_raw(int seg, uint64_t stamp, uint32_t len, const std::string &pic) {
    uint8_t *m = mem_[seg];
    memcpy(m + MJPEG_PICTURE_OFFSET, pic.data(), std::min(pic.size(), MJPEG_MAX_PICTURE));
    // The head is written byte by byte, most significant first, as the segment layout says.
    for (int i = 0; i < 4; i++) m[8 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (int i = 0; i < 8; i++) m[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
  }

 private:
  std::vector<int> ids_;
  std::vector<uint8_t *> mem_;
};

// mjpegcast running with its output and error output on pipes.
class Streamer {
 public:
  explicit Streamer(const std::string &root) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const char *bin = getenv("ROADLENS_BIN");
    std::string prog = std::string(bin ? bin : ".") + "/mjpegcast";
    std::string rootEnv = "ROADLENS_ROOT=" + root;
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++) {
      if (strncmp(*e, "ROADLENS_ROOT=", 14) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char *>(rootEnv.c_str()));
    env.push_back(nullptr);
    char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, env.data()), 0) << prog;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Streamer() {
    if (out_ >= 0) close(out_);
    close(err_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Reads exactly n bytes of the stream (fewer only when it ended or stalled).
  std::string read(size_t n) {
    std::string got;
    while (got.size() < n) {
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) != 1) break;
      char buf[65536];
      ssize_t r = ::read(out_, buf, std::min(sizeof(buf), n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Everything left on the stream until the program ends.
  std::string rest() { return read(SIZE_MAX); }
  std::string errors() {
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(err_, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(r));
    return got;
  }
  // The client goes away.
  void hang_up() {
    close(out_);
    out_ = -1;
  }
  // Exit status, or -1 when the program did not end within kWaitMs or ended by a signal.
  int wait_exit() {
    for (int i = 0; i < kWaitMs / 10; i++) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// One board for the whole program: the platform keeps the board it has mapped for the process.
TestBoard &board() {
  static TestBoard b;
  return b;
}

class Mjpegcast : public ::testing::Test {
 protected:
  const TestBoard &board_ = board();
};

TEST_F(Mjpegcast, NewerStampsOnlyInSegmentOrder) {
  Segments segs;
  const std::string a = picture(1000, 'a'), b = picture(2000, 'b'), c = picture(300, 'c');
  segs.put(0, 5, a);
  segs.put(1, 7, b);
  segs.put(2, 6, c);  // older than the picture sent before it: skipped
  Streamer s(board_.root());
  std::string want = kHeader + part(a) + part(b);
  EXPECT_EQ(s.read(want.size()), want);
  // The next part must be the sentinel, not the skipped picture of stamp 6. Stamps compare as
  // unsigned 64-bit numbers.
  const std::string d = picture(400, 'd');
  segs.put(2, 0x8000000000000000ull, d);
  EXPECT_EQ(s.read(part(d).size()), part(d));
}

// Stamps are big-endian numbers: 0x0100 < 0x0201 > 0x0102 sends the first two only (read in
// the other byte order the three would rise and all be sent).
TEST_F(Mjpegcast, StampsAreBigEndian) {
  Segments segs;
  const std::string a = picture(256, 'a'), b = picture(513, 'b'), c = picture(258, 'c');
  segs.put(0, 0x0100, a);
  segs.put(1, 0x0201, b);
  segs.put(2, 0x0102, c);
  Streamer s(board_.root());
  std::string want = kHeader + part(a) + part(b);
  EXPECT_EQ(s.read(want.size()), want);
  const std::string d = picture(20, 'd');
  segs.put(0, 0x0202, d);
  EXPECT_EQ(s.read(part(d).size()), part(d));
}

TEST_F(Mjpegcast, EqualStampIsNotSentAgain) {
  Segments segs;
  const std::string a = picture(500, 'a'), b = picture(600, 'b'), c = picture(700, 'c');
  segs.put(0, 5, a);
  segs.put(1, 5, b);
  segs.put(2, 5, c);
  Streamer s(board_.root());
  std::string want = kHeader + part(a);
  EXPECT_EQ(s.read(want.size()), want);
  const std::string d = picture(800, 'd');
  segs.put(1, 6, d);
  EXPECT_EQ(s.read(part(d).size()), part(d));
}

TEST_F(Mjpegcast, LengthZeroSendsAnEmptyPart) {
  Segments segs;
  segs.put(0, 3, "");
  Streamer s(board_.root());
  std::string want = kHeader + "--mvnboundary\r\nContent-Type: Image/jpeg\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(s.read(want.size()), want);
  const std::string d = picture(100, 'd');
  segs.put(1, 4, d);
  EXPECT_EQ(s.read(part(d).size()), part(d));  // nothing between the empty part and the next
}

TEST_F(Mjpegcast, LengthsThatDoNotFitAreNeverSent) {
  Segments segs;
  const std::string full = picture(MJPEG_MAX_PICTURE, 'f');
  segs.put_raw(0, 10, MJPEG_MAX_PICTURE + 1, full);
  segs.put_raw(1, 11, 0xFFFFFFFFu, full);
  segs.put(2, 5, full);  // the largest picture that fits
  Streamer s(board_.root());
  std::string want = kHeader + part(full);
  EXPECT_EQ(s.read(want.size()), want);
  const std::string d = picture(10, 'd');
  segs.put(0, 12, d);
  EXPECT_EQ(s.read(part(d).size()), part(d));
}

TEST_F(Mjpegcast, MissingSegmentsEndAtOnceWithAMessage) {
  for (int present : {0, 1, 2}) {
    Segments segs(present);
    Streamer s(board_.root());
    EXPECT_EQ(s.rest(), "") << present << " segments";
    EXPECT_EQ(s.wait_exit(), 0) << present << " segments";
    EXPECT_EQ(s.errors(), "shmget failed\n") << present << " segments";
  }
}

TEST_F(Mjpegcast, ClientThatGoesAwayEndsTheStream) {
  Segments segs;
  const std::string a = picture(30000, 'a');
  segs.put(0, 1, a);
  Streamer s(board_.root());
  std::string want = kHeader + part(a);
  ASSERT_EQ(s.read(want.size()), want);
  s.hang_up();
  // New pictures keep coming; the first write to the closed pipe ends the program normally.
  for (uint64_t stamp = 2; stamp < 6; stamp++) segs.put(static_cast<int>(stamp % 3), stamp, a);
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(s.errors(), "");
}

// The client goes away while no new picture comes (the AV server paused): the streamer notices
// the hang-up on its output and ends anyway.
TEST_F(Mjpegcast, ClientThatGoesAwayWhileNoPictureComesEndsTheStream) {
  Segments segs;
  const std::string a = picture(500, 'a');
  segs.put(0, 1, a);
  Streamer s(board_.root());
  std::string want = kHeader + part(a);
  ASSERT_EQ(s.read(want.size()), want);
  s.hang_up();
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(s.errors(), "");
}

// A stamp that goes back (the picture source started again with a clock set back, or after it
// had written the largest stamp) starts the order afresh instead of stopping every picture.
TEST_F(Mjpegcast, StampGoingBackIsARestartOfTheSource) {
  const struct {
    const char *name;
    uint64_t high, back;
  } cases[] = {{"1000 then 500", 1000, 500}, {"largest stamp then 20", UINT64_MAX, 20}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Segments segs;
    const std::string a = picture(100, 'a'), b = picture(200, 'b'), d = picture(300, 'd');
    segs.put(0, c.high, a);
    Streamer s(board_.root());
    std::string want = kHeader + part(a);
    ASSERT_EQ(s.read(want.size()), want);
    segs.put(0, c.back, b);  // the segment the streamer has looked at: rewritten with less
    EXPECT_EQ(s.read(part(b).size()), part(b));
    segs.put(1, c.back + 1, d);
    EXPECT_EQ(s.read(part(d).size()), part(d));
  }
}

// The AV server restarts: its segments are removed and made anew under the same keys. The
// streamer follows the new segments.
TEST_F(Mjpegcast, FollowsNewSegmentsAfterARestart) {
  const std::string a = picture(100, 'a'), b = picture(150, 'b');
  auto first = std::make_unique<Segments>();
  first->put(0, 100, a);
  Streamer s(board_.root());
  std::string want = kHeader + part(a);
  ASSERT_EQ(s.read(want.size()), want);
  first.reset();  // removed
  Segments second;
  second.put(1, 50, b);  // a new source whose clock is behind the old one
  EXPECT_EQ(s.read(part(b).size()), part(b));
  const std::string d = picture(70, 'd');
  second.put(2, 51, d);
  EXPECT_EQ(s.read(part(d).size()), part(d));
}

}  // namespace
