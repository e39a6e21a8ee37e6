// Test helper: the simulated AV server as a child process of the test.
#include "av_server_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/board.h"

AvServerProcess::AvServerProcess(std::vector<std::string> args) : args_(std::move(args)) {
  if (args_.empty())
    args_ = {"DM368", "AUDIO", "8000", "AAC", "24000", "AEWB", "TI2A", "1080P", "H264", "10000000",
             "1", "VBR", "AUTO", "11000000", "MJPEG", "10", "MENUOFF"};
}

// Ends a child that is still running, so it does not outlive the test object.
AvServerProcess::~AvServerProcess() { stop(); }

std::string AvServerProcess::state_text() {
  std::ifstream f(board::private_path("avserver.state"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The comparison includes the "=", so a key does not match a longer key that begins with it. The
// first matching line wins.
std::string AvServerProcess::state_value(const std::string &key) {
  std::istringstream in(state_text());
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "";
}

bool AvServerProcess::start() {
  const char *bin = getenv("ROADLENS_BIN");
  std::string exe = std::string(bin ? bin : ".") + "/av_server.out";
  // A state file left by an earlier run must not be taken for this child's answer.
  unlink(board::private_path("avserver.state").c_str());
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (auto &a : args_) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  // Up to 20 s of real time for the media to load (sanitizer builds are slow).
  for (int i = 0; i < 2000; ++i) {
    if (state_value("state") == "running" && state_value("pid") == std::to_string(pid_)) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused and must not be signalled by stop().
      pid_ = -1;
      // Death by a signal is reported as in a shell: signal 9 gives 137.
      start_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    usleep(10000);
  }
  // After a timeout pid_ stays set, so stop() can still end the child.
  return false;
}

int AvServerProcess::wait_exit() {
  if (pid_ < 0) return -1;
  int st = 0;
  // Up to 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    usleep(10000);
  }
  return -1;
}

int AvServerProcess::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int r = wait_exit();
  // -1 with pid_ still set means that the wait ran out, so the child is killed and reaped; the
  // result stays -1.
  if (r < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return r;
}
