// A small board for unit tests (see test_board.h).
#include "test_board.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/board.h"
#include "platform/plat.h"

namespace {

// Throws so that a test stops at the failed step instead of running on a half-built board.
void must(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error("test board: " + what);
}

// Makes each parent in turn: "/a/b" creates "/a", then "/a/b". The results of mkdir are ignored
// because existing folders are normal here. Starting at 1 skips the empty prefix before the
// leading slash.
void mkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void put(const std::string &host, const std::string &content) {
  mkdirs(host.substr(0, host.rfind('/')));
  std::ofstream f(host, std::ios::binary | std::ios::trunc);
  must(f.good(), "cannot write " + host);
  f << content;
}

// The pins of the board: outputs and inputs of the pin table.
const int kPins[] = {22, 23, 24, 26, 27, 28, 32, 57, 58, 59, 61, 62, 63, 64, 84};

}  // namespace

TestBoard::TestBoard() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/roadlens-test.XXXXXX";
  must(mkdtemp(tmpl) != nullptr, "mkdtemp");
  root_ = tmpl;
  must(board::create_state(root_) == 0, "create state");
  for (const char *d : {"/mnt/mmc", "/mnt/nand/System", "/mnt/nand/voices", "/dev", "/tmp", "/proc",
                        "/etc", "/bin", "/sys/class/gpio"})
    mkdirs(root_ + d);
  for (int pin : kPins) {
    std::string dir = root_ + "/sys/class/gpio/gpio" + std::to_string(pin);
    put(dir + "/direction", "in\n");
    // Pin 26 starts high, the others low. The digit comes first because CSL_gpioGet reads a single
    // byte.
    put(dir + "/value", pin == 26 ? "1\n" : "0\n");
  }
  put(root_ + "/dev/mmcblk0", "");
  put(root_ + "/dev/mmcblk0p1", "");
  put(root_ + "/dev/rtc", "");
  put(root_ + "/dev/watchdog", "");
  put(root_ + "/proc/filesystems", "nodev\tproc\n\tvfat\n\tyaffs2\n");
  // Must come before plat_init, which ends a host process when the variable is not set.
  setenv("ROADLENS_ROOT", root_.c_str(), 1);
  board::write_mount_table();
  plat_init("test");
}

TestBoard::~TestBoard() {
  std::string cmd = "rm -rf '" + root_ + "'";
  // A failed removal is just reported, since throwing from a destructor would end the test
  // program.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "test board: could not remove %s\n", root_.c_str());
  unsetenv("ROADLENS_ROOT");
}

// Resolves through plat_path, that is, against the process's current board, while pin, set_pin and
// command_log build their paths from root_.
std::string TestBoard::host(const std::string &dev_path) const { return plat_path(dev_path.c_str()); }

void TestBoard::write_file(const std::string &dev_path, const std::string &content) const {
  put(host(dev_path), content);
  board::card_used_forget();  // written behind the card layer
}

// A missing file reads as "", the same as an empty one; exists tells them apart.
std::string TestBoard::read_file(const std::string &dev_path) const {
  std::ifstream f(host(dev_path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TestBoard::exists(const std::string &dev_path) const { return access(host(dev_path).c_str(), F_OK) == 0; }

void TestBoard::set_pin(int pin, int level) const {
  put(root_ + "/sys/class/gpio/gpio" + std::to_string(pin) + "/value", level ? "1\n" : "0\n");
}

int TestBoard::pin(int pin) const {
  std::ifstream f(root_ + "/sys/class/gpio/gpio" + std::to_string(pin) + "/value");
  // A missing or empty value file leaves this -1 in place, as the extraction fails before it
  // stores a number.
  int v = -1;
  f >> v;
  return v;
}

// The script reads ROADLENS_ROOT when it runs, so the variable must be in its environment. The
// card rule comes first in sed: "$ROADLENS_ROOT/.board/card/a" becomes "/mnt/mmc/a", whereas
// stripping the root first would leave "/.board/card/a".
void TestBoard::add_logging_standin(const std::string &name) const {
  std::string path = root_ + "/bin/" + name;
  // Logs its command line with device paths, as the board's own stand-ins do.
  put(path, "#!/bin/sh\necho \"" + name +
                " $*\" | sed \"s|$ROADLENS_ROOT/.board/card|/mnt/mmc|g; s|$ROADLENS_ROOT||g\" "
                ">> \"$ROADLENS_ROOT/.board/cmdlog\"\n");
  // The file is created without execute permission, and the shell could not run it as a command.
  chmod(path.c_str(), 0755);
}

std::string TestBoard::command_log() const {
  std::ifstream f(root_ + "/.board/cmdlog");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
