// Test helper: runs the simulated AV server (build/bin/av_server.out) as a child process on the
// current board (ROADLENS_ROOT) and stops it again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class AvServerProcess {
 public:
  // The recorder's 1080P command line when `args` is empty.
  explicit AvServerProcess(std::vector<std::string> args = {});
  ~AvServerProcess();
  AvServerProcess(const AvServerProcess &) = delete;
  AvServerProcess &operator=(const AvServerProcess &) = delete;

  // Starts the process and waits until it answers (its state file says "running"). false on failure.
  bool start();
  // SIGTERM and wait; returns the exit status (-1 when it was not running).
  int stop();
  // Waits for the process to end by itself (after MSG_CMD_QUIT); its exit status or -1.
  int wait_exit();
  pid_t pid() const { return pid_; }
  // Exit status of a process that ended during start(), else -1.
  int start_status() const { return start_status_; }
  // The state file as key=value lines, "" when missing; one value, "" when absent.
  static std::string state_text();
  static std::string state_value(const std::string &key);

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int start_status_ = -1;
};
