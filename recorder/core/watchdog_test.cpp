// The watchdog: the liveness word check (all six bits, each one missing, recovery) and the thread
// on a board, whose /dev/watchdog records feeds and the magic close.
#include "watchdog.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>

#include "globals.h"
#include "log.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.write_file("/mnt/mmc/Roadlens/System/.keep", "");
    closeapp_flag.store(0);
    power_status_flag.store(0);
  }
  void TearDown() override { closeapp_flag.store(0); }
  std::string card_log() { return board_.read_file(log_file_today(LOG_CARD)); }
  std::string record() {
    std::ifstream f(board_.root() + "/.board/watchdog");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits up to `seconds` (PC time) for `cond`.
  template <typename Cond>
  bool wait_for(Cond cond, int seconds = 60) {
    for (int i = 0; i < seconds * 100; i++) {
      if (cond()) return true;
      usleep(10000);
    }
    return false;
  }
  TestBoard board_;
};

// Threads of this process.
int thread_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// The codes a check logged, in order.
std::string codes(const std::string &log) {
  std::string out;
  for (size_t p = log.find("EOUT1-"); p != std::string::npos; p = log.find("EOUT1-", p + 1))
    out += log.substr(p, 7) + " ";
  return out;
}

TEST_F(Watchdog, AllSixBitsFeedAndClear) {
  int word = ECHO_ALL;
  EXPECT_EQ(watchdog_check(&word, false), 1);
  EXPECT_EQ(word, 0);
  word = ECHO_ALL;
  EXPECT_EQ(watchdog_check(&word, true), 1);
  EXPECT_EQ(word, ECHO_RECORD);  // test mode: no recording thread runs
  EXPECT_EQ(codes(card_log()), "");
}

TEST_F(Watchdog, EachMissingBitIsNamed) {
  const char *names[] = {"EOUT1-3 ", "EOUT1-4 ", "EOUT1-5 ", "EOUT1-6 ", "EOUT1-7 ", "EOUT1-8 "};
  for (int bit = 0; bit < 6; bit++) {
    SCOPED_TRACE(bit);
    board_.write_file(log_file_today(LOG_CARD), "");
    int word = ECHO_ALL & ~(1 << bit);
    EXPECT_EQ(watchdog_check(&word, false), 0);
    EXPECT_EQ(word, ECHO_ALL & ~(1 << bit));  // kept for the next check
    EXPECT_EQ(codes(card_log()), names[bit]);
  }
  board_.write_file(log_file_today(LOG_CARD), "");
  int word = ECHO_BUTTON | ECHO_SENSOR;
  EXPECT_EQ(watchdog_check(&word, false), 0);
  EXPECT_EQ(codes(card_log()), "EOUT1-3 EOUT1-4 EOUT1-6 EOUT1-7 ");
  EXPECT_NE(card_log().find("[watchdog_main:"), std::string::npos);
}

TEST_F(Watchdog, LoopThatRecoversBeforeTheNextCheck) {
  int word = ECHO_ALL & ~ECHO_BUTTON;
  EXPECT_EQ(watchdog_check(&word, false), 0);
  word |= ECHO_BUTTON;  // the button thread came back
  EXPECT_EQ(watchdog_check(&word, false), 1);
  EXPECT_EQ(codes(card_log()), "EOUT1-5 ");
}

TEST_F(Watchdog, MessagesGoToTheFlashLogWhileTheCardIsUntrusted) {
  closeapp_flag.store(CLOSE_SDEIO);
  int word = ECHO_ALL & ~ECHO_LED;
  watchdog_check(&word, false);
  EXPECT_EQ(codes(board_.read_file(log_file_today(LOG_NAND))), "EOUT1-7 ");
  EXPECT_EQ(codes(card_log()), "");
}

TEST_F(Watchdog, ThreadFeedsThenClosesWithTheMagicCharacter) {
  board_.add_logging_standin("killall");
  board::set_speed(100);  // the 10 s between checks
  echo_thre_set(ECHO_ALL);
  ASSERT_EQ(watchdog_start(), 0);
  // Loops keep reporting; the device gets fed more than once.
  ASSERT_TRUE(wait_for([&] {
    echo_thre_set(ECHO_ALL);
    std::string r = record();
    return r.find("feed") != r.rfind("feed");
  })) << "no second feed: " << record();
  const int threads_running = thread_count();
  EXPECT_NE(board_.command_log().find("killall -9 telnetd"), std::string::npos);
  EXPECT_EQ(board::state()->wd_armed.load(), 1);
  closeapp_flag.store(CLOSE_NORMAL);
  ASSERT_TRUE(wait_for([&] { return card_log().find("OUT1-0") != std::string::npos; })) << card_log();
  ASSERT_TRUE(wait_for([&] { return board::state()->wd_armed.load() == 0; })) << record();
  std::string r = record();
  EXPECT_NE(r.find(" V\n"), std::string::npos) << r;
  EXPECT_NE(r.find(" close\n"), std::string::npos) << r;
  // The thread has ended before the board goes away.
  EXPECT_TRUE(wait_for([&] { return thread_count() < threads_running; })) << "the watchdog thread is still running";
}

// A card that stalls its writes must not stall the loops that report to the watchdog: the lines
// about missing loops are written after echo_thre_mutex is released.
TEST_F(Watchdog, AStalledLogDoesNotHoldTheLivenessLock) {
  board_.add_logging_standin("killall");
  board::set_speed(100);
  pthread_mutex_lock(&log_write_flag_mutex);  // every log append now waits, as on a stalled card
  pthread_mutex_lock(&echo_thre_mutex);
  echo_thre_flag = ECHO_ALL & ~ECHO_BUTTON;  // set after the start: the first check misses a loop
  pthread_mutex_unlock(&echo_thre_mutex);
  ASSERT_EQ(watchdog_start(), 0);
  pthread_mutex_lock(&echo_thre_mutex);
  echo_thre_flag = ECHO_ALL & ~ECHO_BUTTON;
  pthread_mutex_unlock(&echo_thre_mutex);
  ASSERT_TRUE(wait_for([&] { return board_.command_log().find("inetd") != std::string::npos; }))
      << "the watchdog loop did not start";
  // Each loop's report must get the lock at once, again and again while the watchdog is stuck
  // writing its line.
  for (int i = 0; i < 50; i++) {
    std::atomic<bool> done{false};
    std::thread loop([&] {
      echo_thre_set(ECHO_MAIN);
      done = true;
    });
    const bool ok = wait_for([&] { return done.load(); }, 30);
    pthread_mutex_unlock(&log_write_flag_mutex);  // let a stuck reporter go before joining
    loop.join();
    ASSERT_TRUE(ok) << "a loop's liveness report waited for the stalled log (pass " << i << ")";
    pthread_mutex_lock(&log_write_flag_mutex);
    usleep(2000);
  }
  pthread_mutex_unlock(&log_write_flag_mutex);
  closeapp_flag.store(CLOSE_NORMAL);
  ASSERT_TRUE(wait_for([&] { return card_log().find("OUT1-0") != std::string::npos; })) << card_log();
  EXPECT_NE(codes(card_log()).find("EOUT1-5"), std::string::npos) << card_log();
}

TEST_F(Watchdog, MissingDeviceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unlink(board_.host("/dev/watchdog").c_str());
  // As in the recorder, the body runs on a thread of its own.
  EXPECT_EXIT(
      {
        watchdog_start();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1), "watchdog");
}

}  // namespace
