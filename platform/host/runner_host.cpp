// Host half of the runner for outside commands. The command text keeps the device's paths; here
// every device path inside it is mapped into the board root, and the board's stand-ins (mount,
// reboot, amixer, ...) come first in PATH, so a command never acts on the PC.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/board.h"
#include "bounded_text.h"
#include "fd_kind.h"
#include "platform/plat.h"

extern char **environ;

namespace {

// Top folders of the device whose paths always belong to the board.
const char *const kBoardDirs[] = {"mnt", "tmp", "dev", "etc", "proc", "sys", "var", "opt", "home", "root"};
// Folders of programs: mapped only when the board has that program (a stand-in).
const char *const kProgramDirs[] = {"bin", "sbin", "usr", "lib"};

bool starts_token(char c) { return strchr(" \t\n'\"=<>(;|&`:,", c) != nullptr; }
bool ends_token(char c) { return c == '\0' || strchr(" \t\n'\";|&)<>`,", c) != nullptr; }

bool in_list(const char *first, size_t n, const char *const *list, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (strlen(list[i]) == n && memcmp(first, list[i], n) == 0) return true;
  return false;
}

// The mapped form of one absolute path token (`len` bytes at `tok`), or the token itself when it
// is not the board's. False when it does not fit (errno ENAMETOOLONG or E2BIG).
bool map_token(const char *tok, size_t len, BoundedText *out) {
  char dev[PATH_MAX], host[PATH_MAX];
  if (len >= sizeof dev) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(dev, tok, len);
  dev[len] = '\0';
  // The device's root itself ("tar ... -C /") is the board root.
  if (len == 1) return out->add(board::root().c_str()) && out->add("/", 1);
  const char *slash = strchr(dev + 1, '/');
  size_t first = slash ? static_cast<size_t>(slash - dev - 1) : len - 1;
  if (in_list(dev + 1, first, kBoardDirs, sizeof kBoardDirs / sizeof *kBoardDirs))
    return plat_host_path(dev, host, sizeof host) && out->add(host);
  if (in_list(dev + 1, first, kProgramDirs, sizeof kProgramDirs / sizeof *kProgramDirs)) {
    // The program's own name stays (a stand-in is a link whose name says what it stands in
    // for); only the folder is resolved.
    char *last = strrchr(dev, '/');
    *last = '\0';
    if (!plat_host_path(last == dev ? "/" : dev, host, sizeof host)) return false;
    *last = '/';
    size_t n = strlen(host);
    if (n + strlen(last) >= sizeof host) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(host + n, last, strlen(last) + 1);
    if (access(host, F_OK) == 0) return out->add(host);
  }
  return out->add(tok, len);
}

// The command with every device path in it mapped; false when it does not fit.
bool map_command(const char *cmd, BoundedText *out) {
  size_t i = 0;
  while (cmd[i]) {
    if (cmd[i] == '/' && (i == 0 || starts_token(cmd[i - 1]))) {
      size_t e = i;
      while (!ends_token(cmd[e])) e++;
      if (!map_token(cmd + i, e - i, out)) return false;
      i = e;
    } else {
      if (!out->add(cmd + i, 1)) return false;
      i++;
    }
  }
  return true;
}

// Whether a command may change the card's files, judged by the device paths in its text (before
// mapping): a path on the card ("/mnt/mmc..." in any case, as the card is FAT), a folder the card
// lies in ("/", "/mnt"), or a card device ("mmcblk", as mkfs.vfat names it). Other commands (the
// watchdog's killall, the mixer) leave the card's bytes in use as the card layer counted them,
// so that the next card write need not measure the whole card again.
bool may_change_card(const char *cmd) {
  if (strstr(cmd, "mmcblk")) return true;
  for (size_t i = 0; cmd[i]; i++) {
    if (cmd[i] != '/' || (i > 0 && !starts_token(cmd[i - 1]))) continue;
    size_t e = i;
    while (!ends_token(cmd[e])) e++;
    std::string tok(cmd + i, e - i);
    for (char &c : tok) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    while (tok.size() > 1 && tok.back() == '/') tok.pop_back();
    if (tok == "/" || tok == "/mnt" || tok == "/mnt/*" || tok.compare(0, 8, "/mnt/mmc") == 0) return true;
    i = e - 1;
  }
  return false;
}

// A command's mapped text, kept on the stack when it fits (as every command of the firmware
// does), else on the heap.
class Command {
 public:
  explicit Command(const char *cmd) {
    BoundedText fixed(buf_, sizeof buf_, E2BIG);
    if (map_command(cmd, &fixed)) {
      text_ = buf_;
      return;
    }
    if (errno != E2BIG) return;  // a path too long for the system
    BoundedText grown(&big_);
    if (map_command(cmd, &grown)) text_ = big_.c_str();
  }
  // nullptr when a path in it is too long for the system (errno ENAMETOOLONG).
  const char *text() const { return text_; }

 private:
  char buf_[8192];
  std::string big_;
  const char *text_ = nullptr;
};

// The board's environment for a command: this process's with the board's program folders first
// in PATH. Kept on the stack for an environment of usual size, else on the heap.
class BoardEnv {
 public:
  BoardEnv() {
    const std::string &root = board::root();
    const char *old = getenv("PATH");
    int n = snprintf(path_, sizeof path_, "PATH=%s/bin:%s/sbin:%s/usr/bin:%s/usr/sbin:%s", root.c_str(),
                     root.c_str(), root.c_str(), root.c_str(), old ? old : "/usr/bin:/bin");
    const char *path = path_;
    if (n < 0 || static_cast<size_t>(n) >= sizeof path_) {
      big_path_ = "PATH=" + root + "/bin:" + root + "/sbin:" + root + "/usr/bin:" + root + "/usr/sbin:" +
                  (old ? old : "/usr/bin:/bin");
      path = big_path_.c_str();
    }
    size_t count = 0;
    for (char **e = environ; *e; e++) count++;
    char **out = fixed_;
    if (count + 2 > sizeof fixed_ / sizeof *fixed_) {
      big_.resize(count + 2);
      out = big_.data();
    }
    size_t k = 0;
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "PATH=", 5) != 0) out[k++] = *e;
    out[k++] = const_cast<char *>(path);
    out[k] = nullptr;
    envp_ = out;
  }
  char **envp() const { return envp_; }

 private:
  char path_[PATH_MAX + 1024];
  std::string big_path_;
  char *fixed_[512];
  std::vector<char *> big_;
  char **envp_;
};

// Starts "/bin/sh -c TEXT" with the board's PATH; `fd_child` (or -1) becomes the child's
// stdin or stdout.
pid_t spawn_shell(const char *text, int fd_child, int child_fd_no, int fd_close) {
  BoardEnv env;
  const char *argv[] = {"sh", "-c", text, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (fd_child >= 0) {
    posix_spawn_file_actions_adddup2(&fa, fd_child, child_fd_no);
    posix_spawn_file_actions_addclose(&fa, fd_child);
  }
  if (fd_close >= 0) posix_spawn_file_actions_addclose(&fa, fd_close);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char **>(argv), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::mutex g_popen_mutex;
// A command started by plat_popen: its process, and whether it may change the card's files.
struct PopenChild {
  pid_t pid = -1;
  bool may_change_card = true;
};
std::map<FILE *, PopenChild> g_popen_pids;

}  // namespace

std::string plat_command(const char *cmd) {
  std::string out;
  BoundedText text(&out);
  if (!map_command(cmd ? cmd : "", &text)) return std::string();  // errno ENAMETOOLONG
  return out;
}

int plat_system(const char *cmd) {
  if (!cmd) return 1;  // a shell is available
  Command text(cmd);
  if (!text.text()) return -1;
  pid_t pid = spawn_shell(text.text(), -1, -1, -1);
  if (pid < 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (may_change_card(cmd)) board::card_used_forget();  // rm, tar, mkfs.vfat: measured again when next needed
  return status;
}

FILE *plat_popen(const char *cmd, const char *mode) {
  bool reading = mode && mode[0] == 'r';
  if (!cmd || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
    errno = EINVAL;
    return nullptr;
  }
  Command text(cmd);
  if (!text.text()) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  int mine = reading ? fds[0] : fds[1];
  int theirs = reading ? fds[1] : fds[0];
  const bool card = may_change_card(cmd);
  pid_t pid = spawn_shell(text.text(), theirs, reading ? 1 : 0, mine);
  close(theirs);
  if (pid < 0) {
    close(mine);
    return nullptr;
  }
  FILE *f = fdopen(mine, reading ? "r" : "w");
  if (!f) {
    close(mine);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_popen_mutex);
  g_popen_pids[f] = PopenChild{pid, card};
  return f;
}

int plat_pclose(FILE *f) {
  PopenChild child;
  {
    std::lock_guard<std::mutex> lock(g_popen_mutex);
    auto it = g_popen_pids.find(f);
    if (it == g_popen_pids.end()) {
      errno = ECHILD;
      return -1;
    }
    child = it->second;
    g_popen_pids.erase(it);
  }
  const pid_t pid = child.pid;
  fclose(f);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (child.may_change_card) board::card_used_forget();  // measured again when next needed
  return status;
}
