// Log lines, files and destinations.
#include "log.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <set>
#include <thread>
#include <vector>

#include "globals.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

// Runs the log functions on a test board whose clock is set beforehand, then compares the captured
// console text and the log files with exact expected text. The fixture clears closeapp_flag before
// and after each test, because that global steers the choice made for LOG_AUTO. The tests cover
// the line format, the destinations, the local date, failed appends and several threads writing at
// once.
void set_board_time(time_t t) {
  struct timeval tv = {t, 0};
  plat_settimeofday(&tv);
}

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    closeapp_flag = 0;
    // Writing this file makes the System folder exist; logging creates files but no folders, so
    // without it the card log could not be opened.
    b.write_file("/mnt/mmc/Roadlens/System/.keep", "");
    set_board_time(1354611907);  // 2012-12-04 09:05:07 UTC (the board has no zone file: UTC)
  }
  void TearDown() override { closeapp_flag = 0; }
  TestBoard b;
};

}  // namespace

TEST_F(LogTest, CardLineHasTimePrefixAndCrLf) {
  testing::internal::CaptureStdout();
  log_msg(LOG_CARD, "[%s:%d]OUT1-0\n", "main", 12);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[09:05:07][main:12]OUT1-0\n");
  // The message's own "\n" stays in the file, ahead of the "\r\n" that logging adds; the console
  // gets no "\r\n".
  EXPECT_EQ(b.read_file("/mnt/mmc/Roadlens/System/20121204.log"), "[09:05:07][main:12]OUT1-0\n\r\n");
  log_msg(LOG_CARD, "second\n");
  EXPECT_EQ(b.read_file("/mnt/mmc/Roadlens/System/20121204.log"),
            "[09:05:07][main:12]OUT1-0\n\r\n[09:05:07]second\n\r\n");
}

TEST_F(LogTest, DestinationsAndTheAutomaticChoice) {
  const std::string card = "/mnt/mmc/Roadlens/System/20121204.log";
  const std::string nand = "/mnt/nand/System/nandlog_20121204.log";
  struct Case {
    LogDest dest;
    unsigned long close;
    const std::string *file;
  } cases[] = {
      {LOG_NAND, 0, &nand},           {LOG_AUTO, 0, &card},
      {LOG_AUTO, CLOSE_CHECKSD, &nand}, {LOG_AUTO, CLOSE_SDEIO, &nand},
      {LOG_AUTO, CLOSE_NOSPACE, &card}, {LOG_CARD, CLOSE_SDEIO, &card},
  };
  int n = 0;
  for (const auto &c : cases) {
    closeapp_flag = c.close;
    // Cases share files (the card log takes cases 1, 4 and 5), so the text already there is read
    // first and just the added line is judged.
    std::string before = b.read_file(*c.file);
    log_msg(c.dest, "case %d\n", n);
    EXPECT_EQ(b.read_file(*c.file), before + "[09:05:07]case " + std::to_string(n) + "\n\r\n")
        << "case " << n;
    n++;
  }
}

TEST_F(LogTest, FileDateIsTheLocalDate) {
  ASSERT_EQ(system(("cp /usr/share/zoneinfo/Asia/Seoul " + b.root() + "/tmp/localtime").c_str()), 0);
  plat_init("test");
  set_board_time(1354633200);  // 2012-12-04 15:00:00 UTC = 2012-12-05 00:00:00 in Seoul
  log_msg(LOG_NAND, "midnight\n");
  // A name built from the UTC date would end in 20121204, so this tells the two dates apart.
  EXPECT_EQ(b.read_file("/mnt/nand/System/nandlog_20121205.log"), "[00:00:00]midnight\n\r\n");
}

TEST_F(LogTest, UnwritableLogLosesOnlyTheLine) {
  board::state()->card_failing = 1;
  testing::internal::CaptureStdout();
  log_msg(LOG_CARD, "lost on the card\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[09:05:07]lost on the card\n");
  board::state()->card_failing = 0;
  // The failure is switched off before reading, so an empty result means that the line was not
  // stored, not that the read failed.
  EXPECT_EQ(b.read_file("/mnt/mmc/Roadlens/System/20121204.log"), "");
  // No System folder: nothing is created, nothing fails.
  ASSERT_EQ(system(("rm -rf " + b.host("/mnt/mmc/Roadlens")).c_str()), 0);
  log_msg(LOG_CARD, "no folder\n");
  EXPECT_FALSE(b.exists("/mnt/mmc/Roadlens"));
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      // Thread and line number make each message unique, so a torn or lost line shows in the parse
      // or in the final count.
      for (int i = 0; i < 50; i++) log_msg(LOG_NAND, "thread %d line %d xxxxxxxxxxxxxxxxxxxxxxxx\n", t, i);
    });
  for (auto &th : threads) th.join();
  testing::internal::GetCapturedStdout();
  // Every line is one whole message, and every message is there once.
  std::string text = b.read_file("/mnt/nand/System/nandlog_20121204.log");
  std::set<std::string> seen;
  size_t pos = 0, end;
  while ((end = text.find("\r\n", pos)) != std::string::npos) {
    // The slice stops before "\r\n" but keeps the message's own "\n", which the comparison below
    // expects.
    std::string line = text.substr(pos, end - pos);
    int t = -1, i = -1;
    char tail[64] = "";
    ASSERT_EQ(sscanf(line.c_str(), "[09:05:07]thread %d line %d %63s", &t, &i, tail), 3) << line;
    EXPECT_EQ(line, "[09:05:07]thread " + std::to_string(t) + " line " + std::to_string(i) +
                        " xxxxxxxxxxxxxxxxxxxxxxxx\n");
    seen.insert(line);
    pos = end + 2;
  }
  // Nothing may follow the last "\r\n", such as half a line.
  EXPECT_EQ(pos, text.size());
  // 4 threads times 50 messages.
  EXPECT_EQ(seen.size(), 200u);
}
