// Verbs for the AV server substitute: start and stop it as the recorder or the boot supervisor
// would, show what it was told, and put motion in front of the lens.
//
//   av start [ARGS...]   runs /mnt/nand/System/av_server.out ARGS (default: the recorder's 1080P
//                        command line) in the background; its console goes to /var/log/av_server.log
//   av stop              ends it (SIGTERM) and waits
//   av state             prints its state file (what it understood, every setter's value, frames
//                        skipped when its producer stalled more than two board seconds)
//   av freeze | thaw     stops it where it is (SIGSTOP: it answers nothing) and lets it go on
//   av kill              kills it at once (SIGKILL), as a crash would: queues and segments stay
//   av served on|off     keep (or stop keeping) the log of the main-stream frames a client locked,
//                        "<board>/.board/avserver.served", one "STAMP SERIAL KEY" line a frame; it
//                        acts on AV servers started from then on; "on" empties the log
//   motion [N]           N moments of motion (default 1): one report each while detection is on
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/plat.h"
#include "verbs.h"

namespace boardctl {

std::string av_state_text() {
  std::ifstream f(board::private_path("avserver.state"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string av_state_value(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "";
}

namespace {

const char *const kAvServer = "/mnt/nand/System/av_server.out";
const char *const kAvLog = "/var/log/av_server.log";

const std::vector<std::string> kRecorderArgs = {
    "DM368", "AUDIO", "8000", "AAC", "24000", "AEWB", "TI2A", "1080P", "H264",
    "10000000", "1", "VBR", "AUTO", "11000000", "MJPEG", "10", "MENUOFF"};

std::string state_text() { return av_state_text(); }
std::string state_value(const std::string &text, const std::string &key) { return av_state_value(text, key); }

// True while the process runs (a zombie does not count).
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return false;
  size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

// The running AV server's pid from its state file, or 0.
pid_t running_pid() {
  const std::string t = state_text();
  if (state_value(t, "state") != "running") return 0;
  long pid = 0;
  if (!parse_long(state_value(t, "pid"), &pid)) return 0;
  return alive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

void sleep_real_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

int av_start(const Args &args) {
  if (pid_t pid = running_pid())
    return fail("av start: av_server.out already runs (pid %d); boardctl av stop first", static_cast<int>(pid));
  const std::string exe = plat_path(kAvServer);
  if (access(exe.c_str(), X_OK) != 0)
    return fail("av start: %s is missing on this board (build av_server.out, then make the board)", kAvServer);
  std::vector<std::string> argv_s(args.begin() + 1, args.end());
  if (argv_s.empty()) argv_s = kRecorderArgs;
  const std::string log = plat_path(kAvLog);
  unlink(board::private_path("avserver.state").c_str());
  setenv("ROADLENS_ROOT", root().c_str(), 1);

  pid_t child = fork();
  if (child < 0) return fail("av start: fork: %s", strerror(errno));
  if (child == 0) {
    // A daemon of the board: its own session, console into the board's log.
    setsid();
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (std::string &a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // Ready when its state file names it running (the media load takes a moment, longer on a busy
  // PC: the limit is generous).
  for (int i = 0; i < 12000; ++i) {
    const std::string t = state_text();
    if (state_value(t, "state") == "running" && state_value(t, "pid") == std::to_string(child)) {
      printf("av: av_server.out runs (pid %d), %s %s %s bit/s, console %s\n", static_cast<int>(child),
             state_value(t, "resolution").c_str(), state_value(t, "codec").c_str(),
             state_value(t, "bitrate").c_str(), kAvLog);
      return 0;
    }
    int st;
    if (waitpid(child, &st, WNOHANG) == child) {
      return fail("av start: av_server.out ended at once (status %d); see %s", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
                  kAvLog);
    }
    sleep_real_ms(10);
  }
  kill(child, SIGTERM);
  return fail("av start: av_server.out did not come up within 120 s; see %s", kAvLog);
}

int av_stop() {
  pid_t pid = running_pid();
  if (pid == 0) {
    printf("av: av_server.out is not running\n");
    return 0;
  }
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);  // a frozen one takes the request too
  for (int i = 0; i < 1000 && alive(pid); ++i) sleep_real_ms(10);
  if (alive(pid)) {
    kill(pid, SIGKILL);
    for (int i = 0; i < 100 && alive(pid); ++i) sleep_real_ms(10);
    if (alive(pid)) return fail("av stop: av_server.out (pid %d) does not end", static_cast<int>(pid));
    printf("av: av_server.out (pid %d) killed\n", static_cast<int>(pid));
    return 0;
  }
  printf("av: av_server.out stopped\n");
  return 0;
}

int av_state() {
  const std::string t = state_text();
  if (t.empty()) return fail("av state: no AV server has run on this board");
  fputs(t.c_str(), stdout);
  printf("alive=%d\n", running_pid() != 0 ? 1 : 0);
  return 0;
}

// A signal to the running AV server: freeze (SIGSTOP), thaw (SIGCONT), kill (SIGKILL).
int av_signal(const std::string &what, int sig) {
  pid_t pid = running_pid();
  if (pid == 0) return fail("av %s: av_server.out is not running", what.c_str());
  if (kill(pid, sig) != 0) return fail("av %s: %s", what.c_str(), strerror(errno));
  if (sig == SIGKILL) {
    for (int i = 0; i < 1000 && alive(pid); ++i) sleep_real_ms(10);
    if (alive(pid)) return fail("av kill: av_server.out (pid %d) does not end", static_cast<int>(pid));
    printf("av: av_server.out (pid %d) killed; its queues and segments are left behind\n", static_cast<int>(pid));
  } else {
    printf("av: av_server.out (pid %d) %s\n", static_cast<int>(pid), sig == SIGSTOP ? "frozen" : "thawed");
  }
  return 0;
}

int av_served(const std::string &what) {
  const std::string path = board::private_path("avserver.served");
  if (what == "off") {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("av served off: %s: %s", path.c_str(), strerror(errno));
    printf("av: no served-frame log\n");
    return 0;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("av served on: %s: %s", path.c_str(), strerror(errno));
  close(fd);
  printf("av: main-stream frames locked by a client are logged to %s (AV servers started from now on)\n",
         path.c_str());
  return 0;
}

int av_verb(const Args &args) {
  if (args.empty()) return usage_error("av");
  if (args[0] == "start") return av_start(args);
  if (args[0] == "served" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) return av_served(args[1]);
  if (args.size() != 1) return usage_error("av");
  if (args[0] == "stop") return av_stop();
  if (args[0] == "state") return av_state();
  if (args[0] == "freeze") return av_signal("freeze", SIGSTOP);
  if (args[0] == "thaw") return av_signal("thaw", SIGCONT);
  if (args[0] == "kill") return av_signal("kill", SIGKILL);
  return usage_error("av");
}

int motion_verb(const Args &args) {
  long n = 1;
  if (args.size() > 1 || (args.size() == 1 && (!parse_long(args[0], &n) || n < 1 || n > 1000)))
    return usage_error("motion");
  const std::string path = board::private_path("avserver.motion");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("motion: %s: %s", path.c_str(), strerror(errno));
  // The AV server takes the count under the same lock and empties the file.
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return fail("motion: %s: %s", path.c_str(), strerror(errno));
  }
  char buf[32] = {0};
  ssize_t r = pread(fd, buf, sizeof(buf) - 1, 0);
  long pending = r > 0 ? strtol(buf, nullptr, 10) : 0;
  std::string text = std::to_string(pending + n) + "\n";
  bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  flock(fd, LOCK_UN);
  close(fd);
  if (!ok) return fail("motion: %s: %s", path.c_str(), strerror(errno));
  if (running_pid() == 0) {
    printf("motion: %ld (no AV server runs: nobody sees it yet)\n", n);
  } else {
    printf("motion: %ld in front of the lens\n", n);
  }
  return 0;
}

const VerbRegistrar reg_av{{"av", "av start [ARGS...]|stop|state|freeze|thaw|kill|served on|off",
                            "the AV server substitute: start (default: the recorder's 1080P line), stop, state; "
                            "freeze (SIGSTOP), thaw, kill (SIGKILL, as a crash); served on|off: log every "
                            "main-stream frame a client locks (.board/avserver.served: ms stamp, serial, key)",
                            av_verb}};
const VerbRegistrar reg_motion{{"motion", "motion [N]", "motion in front of the lens, N times (default 1)",
                                motion_verb}};

}  // namespace
}  // namespace boardctl
