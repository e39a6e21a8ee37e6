// Host half of the runner for outside commands. The command text keeps the device's paths; here
// every device path inside it is mapped into the board root, and the board's stand-ins (mount,
// reboot, amixer, ...) come first in PATH, so a command never acts on the PC.
#include <errno.h>
#include <fcntl.h>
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
#include "platform/plat.h"

extern char **environ;

namespace {

// Top folders of the device whose paths always belong to the board.
const char *const kBoardDirs[] = {"mnt", "tmp", "dev", "etc", "proc", "sys", "var", "opt", "home", "root"};
// Folders of programs: mapped only when the board has that program (a stand-in).
const char *const kProgramDirs[] = {"bin", "sbin", "usr", "lib"};

bool starts_token(char c) { return strchr(" \t\n'\"=<>(;|&`:,", c) != nullptr; }
bool ends_token(char c) { return c == '\0' || strchr(" \t\n'\";|&)<>`,", c) != nullptr; }

bool in_list(const std::string &first, const char *const *list, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (first == list[i]) return true;
  return false;
}

// The mapped form of one absolute path token, or the token itself when it is not the board's.
std::string map_token(const std::string &tok) {
  // The device's root itself ("tar ... -C /") is the board root.
  if (tok == "/") return board::root() + "/";
  size_t e = tok.find('/', 1);
  std::string first = tok.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  if (in_list(first, kBoardDirs, sizeof kBoardDirs / sizeof *kBoardDirs)) return plat_path(tok.c_str());
  if (in_list(first, kProgramDirs, sizeof kProgramDirs / sizeof *kProgramDirs)) {
    std::string host = plat_path(tok.c_str());
    if (access(host.c_str(), F_OK) == 0) return host;
  }
  return tok;
}

std::vector<std::string> board_env() {
  const std::string &root = board::root();
  std::string path = root + "/bin:" + root + "/sbin:" + root + "/usr/bin:" + root + "/usr/sbin";
  const char *old = getenv("PATH");
  path += ":";
  path += old ? old : "/usr/bin:/bin";
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  env.push_back("PATH=" + path);
  return env;
}

// Starts "/bin/sh -c TEXT" with the board's PATH; `fd_child` (or -1) becomes the child's
// stdin or stdout.
pid_t spawn_shell(const std::string &text, int fd_child, int child_fd_no, int fd_close) {
  std::vector<std::string> env = board_env();
  std::vector<char *> envp;
  for (auto &s : env) envp.push_back(const_cast<char *>(s.c_str()));
  envp.push_back(nullptr);
  const char *argv[] = {"sh", "-c", text.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (fd_child >= 0) {
    posix_spawn_file_actions_adddup2(&fa, fd_child, child_fd_no);
    posix_spawn_file_actions_addclose(&fa, fd_child);
  }
  if (fd_close >= 0) posix_spawn_file_actions_addclose(&fa, fd_close);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char **>(argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::mutex g_popen_mutex;
std::map<FILE *, pid_t> g_popen_pids;

}  // namespace

std::string plat_command(const char *cmd) {
  std::string in = cmd ? cmd : "";
  std::string out;
  out.reserve(in.size() + 64);
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '/' && (i == 0 || starts_token(in[i - 1]))) {
      size_t e = i;
      while (!ends_token(in[e])) e++;
      out += map_token(in.substr(i, e - i));
      i = e;
    } else {
      out += in[i++];
    }
  }
  return out;
}

int plat_system(const char *cmd) {
  if (!cmd) return 1;  // a shell is available
  std::string text = plat_command(cmd);
  pid_t pid = spawn_shell(text, -1, -1, -1);
  if (pid < 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

FILE *plat_popen(const char *cmd, const char *mode) {
  bool reading = mode && mode[0] == 'r';
  if (!cmd || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  int mine = reading ? fds[0] : fds[1];
  int theirs = reading ? fds[1] : fds[0];
  pid_t pid = spawn_shell(plat_command(cmd), theirs, reading ? 1 : 0, mine);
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
  g_popen_pids[f] = pid;
  return f;
}

int plat_pclose(FILE *f) {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(g_popen_mutex);
    auto it = g_popen_pids.find(f);
    if (it == g_popen_pids.end()) {
      errno = ECHILD;
      return -1;
    }
    pid = it->second;
    g_popen_pids.erase(it);
  }
  fclose(f);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
