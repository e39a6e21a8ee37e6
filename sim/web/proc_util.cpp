// Looking at and ending the board's background processes through /proc.
#include "proc_util.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/board.h"

namespace simweb {
namespace {

// Judges processes by what /proc shows, because waitpid works only for a caller's own children. A
// file that cannot be opened reads as empty text, which the functions below take as a process that
// is gone or a variable that is unset. board_processes goes from the board's registration files to
// live processes, and proc_terminate polls proc_alive after each signal.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool proc_alive(pid_t pid) {
  // Signal 0 only tests for the process. Zero and negative numbers would address process groups,
  // so they are refused first; a process we may not signal also counts as not alive.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // The state follows the command name in parentheses: "pid (comm) S ...".
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis is used because the command name may itself contain one, as in "12 (a) b)
  // S".
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string proc_cmdline(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

std::string proc_env(pid_t pid, const char *name) {
  std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
  // With the "=" in the key, asking for PATH does not match PATHEXT=.
  std::string key = std::string(name) + "=";
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, key.size(), key) == 0) return env.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return "";
}

std::vector<pid_t> board_processes(const char *prog) {
  std::vector<pid_t> pids;
  std::string dir = board::private_path("proc");
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return pids;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Skips "." and ".." and other names that are not wholly a positive number.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::string name = slurp(dir + "/" + e->d_name);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (name != prog || !proc_alive(static_cast<pid_t>(pid))) continue;
    // The number may have been given to another process since: it must run this board.
    if (proc_env(static_cast<pid_t>(pid), "ROADLENS_ROOT") != board::root()) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

bool proc_terminate(pid_t pid, int wait_ms) {
  if (!proc_alive(pid)) return true;
  kill(pid, SIGTERM);
  // With a wait_ms of 0 this loop is skipped and SIGKILL follows at once.
  for (int waited = 0; waited < wait_ms; waited += 10) {
    if (!proc_alive(pid)) return true;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, but the end still takes the kernel a moment, so it gets up to about
  // a second.
  for (int waited = 0; waited < 1000; waited += 10) {
    if (!proc_alive(pid)) return true;
    usleep(10 * 1000);
  }
  return false;
}

}  // namespace simweb
