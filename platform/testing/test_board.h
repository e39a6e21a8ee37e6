// A small board for unit tests: a fresh board root in a temporary folder with the skeleton of the
// device's file system (card inserted and mounted, NAND, /dev, /tmp, /proc, GPIO pins), made the
// current board of this process. Removed again when the fixture ends.
//
// Unit tests that need the full board (assets, stand-ins, AV server) use boardctl instead.
#pragma once

#include <string>

class TestBoard {
 public:
  TestBoard();
  ~TestBoard();
  TestBoard(const TestBoard &) = delete;
  TestBoard &operator=(const TestBoard &) = delete;

  const std::string &root() const { return root_; }
  // Host path of a device path on this board.
  std::string host(const std::string &dev_path) const;
  // Writes / reads a whole file by device path (folders are made as needed).
  void write_file(const std::string &dev_path, const std::string &content) const;
  std::string read_file(const std::string &dev_path) const;
  bool exists(const std::string &dev_path) const;
  // Sets a pin's level as the outside world would (the pin's value file).
  void set_pin(int pin, int level) const;
  int pin(int pin) const;
  // Installs a stand-in command into the board's bin/ that appends its arguments to the command log.
  void add_logging_standin(const std::string &name) const;
  // The board's command log.
  std::string command_log() const;

 private:
  std::string root_;
};
