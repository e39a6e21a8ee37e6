// A fresh board made by boardctl for each test, with helpers to run boardctl and the board's
// programs and to read the board's files. The test process itself acts on the board through the
// platform calls (it is not one of the board's programs).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs "boardctl --root ROOT ARGS..."; its exit status (-1 when it did not exit).
  int boardctl(const std::vector<std::string> &args, std::string *out = nullptr);
  // Starts a process with the given argv and environment additions ("NAME=VALUE"); the board's
  // ROADLENS_ROOT is set unless `on_board` is false. Waits for a "ready" line when `wait_ready`.
  pid_t start(const std::vector<std::string> &argv, bool on_board = true, bool wait_ready = false,
              const std::string &cwd = "");
  // A board program: the board_idle helper registered as NAME, holding the given files open.
  pid_t start_board_program(const std::string &name, const std::vector<std::string> &extra = {});
  // A process of the PC (not of this board) whose command name is NAME and that the board's
  // process list names too, as if its pid had once belonged to a board program.
  pid_t start_pc_process(const std::string &name, const std::string &env_root = "");
  // True when the process has ended (reaps it); waits for it when `wait`.
  bool ended(pid_t pid, bool wait);

  std::string host(const std::string &dev_path) const;
  std::string read(const std::string &host_path) const;
  void write(const std::string &host_path, const std::string &content) const;
  std::string command_log() const { return read(root_ + "/.board/cmdlog"); }

  std::string bin_;   // build/bin
  std::string work_;  // scratch folder of the test
  std::string root_;  // the board root
  std::vector<pid_t> children_;
};
