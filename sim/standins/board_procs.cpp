// Finding and ending the programs of a simulated board (see board_procs.h).
#include "board_procs.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/board.h"

namespace standins {
namespace {

// Finds the processes that belong to the simulated board, inspects them through /proc and ends
// them with signals. The board's registration folder supplies candidate pids; a candidate counts
// only if it is alive and its environment names the same root, since a pid can be reused. The
// resulting list is meant to be filtered by name and then handed to the signalling code, which
// polls until the processes are gone. A file that cannot be read yields an empty string, which the
// checks treat as a process that has ended or is not the board's.
std::string read_whole(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Strips the line end that /proc/<pid>/comm carries, which would otherwise defeat the name
// comparisons in process_matches.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Resolves symbolic links so that two spellings of one root compare equal; a path that cannot be
// resolved is used as it stands.
std::string real(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ")", so the last one is
  // searched. In "42 (a) b) S 1" the state letter S is two characters after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

namespace {

// The process was started for this board: its environment names this board's root.
bool of_this_board(pid_t pid, const std::string &root_real) {
  // Entries are separated by NUL bytes. The first ROADLENS_ROOT entry decides; a process without
  // one is not the board's.
  std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
  size_t i = 0;
  while (i < env.size()) {
    size_t e = env.find('\0', i);
    if (e == std::string::npos) e = env.size();
    if (env.compare(i, 14, "ROADLENS_ROOT=") == 0) {
      std::string r = env.substr(i + 14, e - i - 14);
      return real(r) == root_real;
    }
    i = e + 1;
  }
  return false;
}

std::string base_name(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

std::vector<BoardProcess> board_processes() {
  std::vector<BoardProcess> out;
  const std::string &root = board::root();
  if (root.empty()) return out;
  std::string root_real = real(root);
  std::string dir = board::private_path("proc");
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    // Accepts only names that are entirely a positive number, which drops "." and "..". Positive
    // matters later too: kill() takes 0 and negative values as process groups.
    if (*end != '\0' || pid <= 0) continue;
    std::string reg = dir + "/" + e->d_name;
    if (!process_alive(static_cast<pid_t>(pid)) || !of_this_board(static_cast<pid_t>(pid), root_real)) {
      unlink(reg.c_str());  // stale: the program ended, the pid is someone else's now
      continue;
    }
    BoardProcess p;
    p.pid = static_cast<pid_t>(pid);
    p.name = trim(read_whole(reg));
    p.comm = trim(read_whole("/proc/" + std::to_string(pid) + "/comm"));
    std::string cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    // The words of cmdline end in NUL, so the first piece is argv[0]: "/usr/bin/rec" becomes
    // "rec".
    p.argv0 = base_name(cmdline.substr(0, cmdline.find('\0')));
    out.push_back(p);
  }
  closedir(d);
  return out;
}

bool process_matches(const BoardProcess &p, const std::string &name) {
  // Any of the three names may be empty for a process, and an empty request would then match it.
  if (name.empty()) return false;
  // The kernel keeps at most 15 characters of the command name.
  return name == p.name || name == p.argv0 || name == p.comm ||
         (p.comm.size() == 15 && name.compare(0, 15, p.comm) == 0);
}

std::vector<std::string> open_paths(pid_t pid) {
  std::vector<std::string> out;
  std::string base = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the returned length n delimits the path.
  ssize_t n = readlink((base + "/cwd").c_str(), buf, sizeof buf - 1);
  if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
  DIR *d = opendir((base + "/fd").c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    n = readlink((base + "/fd/" + e->d_name).c_str(), buf, sizeof buf - 1);
    // Sockets and pipes read as "socket:[123]" or "pipe:[123]"; only real paths start with a
    // slash.
    if (n > 0 && buf[0] == '/') out.emplace_back(buf, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

int end_processes(const std::vector<BoardProcess> &procs, int sig, int grace_ms) {
  int count = 0;
  for (const BoardProcess &p : procs)
    if (kill(p.pid, sig) == 0) count++;
  // Without a grace period, or after SIGKILL, there is no waiting: the processes may still be
  // alive on return.
  if (grace_ms <= 0 || sig == SIGKILL) return count;
  for (int waited = 0; waited < grace_ms; waited += 20) {
    bool any = false;
    for (const BoardProcess &p : procs) any = any || process_alive(p.pid);
    if (!any) return count;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  // These forced kills do not change count, which holds only the successful first signals.
  for (const BoardProcess &p : procs)
    if (process_alive(p.pid)) kill(p.pid, SIGKILL);
  return count;
}

std::string process_cmdline(pid_t pid) {
  std::string s = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : s)
    if (c == '\0') c = ' ';
  return s;
}

bool end_process(pid_t pid, int grace_ms) {
  BoardProcess p{pid, "", "", ""};
  // The result is ignored because the loop below checks for the end itself, for about another
  // second.
  end_processes({p}, SIGTERM, grace_ms);
  for (int waited = 0; waited < 1000; waited += 10) {  // SIGKILL takes a moment too
    if (!process_alive(pid)) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

int signal_number(const std::string &text) {
  std::string name = text.compare(0, 3, "SIG") == 0 ? text.substr(3) : text;
  char *end;
  long v = strtol(name.c_str(), &end, 10);
  // A number must lie between 1 and NSIG - 1, so "9" and "SIG9" both give 9 while "0" gives -1.
  // Other text is looked up in the table, in capitals only.
  if (!name.empty() && *end == '\0') return v > 0 && v < NSIG ? static_cast<int>(v) : -1;
  static const struct {
    const char *name;
    int sig;
  } kSignals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                  {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
                  {"STOP", SIGSTOP}, {"ALRM", SIGALRM}, {"PIPE", SIGPIPE}};
  for (const auto &s : kSignals)
    if (name == s.name) return s.sig;
  return -1;
}

}  // namespace standins
