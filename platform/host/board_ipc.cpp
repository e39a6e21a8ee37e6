// The board's own IPC namespace: made once per board, kept by a keeper process, entered by the
// outside tools (see platform/board_ipc.h).
//
// "<root>/.board/ipc" records the keeper as "<pid> <inode of its IPC namespace>"; the inode guards
// against a pid used again by another process. "<root>/.board/ipc.lock" serialises the making.
#include "platform/board_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "platform/board.h"

namespace board {
namespace {

// Key of the shared-memory word with which a board claims a shared namespace ("RLBC"); far from
// the keys the firmware uses.
constexpr key_t kClaimKey = 0x524c4243;
constexpr size_t kClaimSize = 4096;  // bytes: the claiming board's root path, NUL-terminated

// How often the keeper looks whether its board still exists, in ms (wall time: the board's own
// clock may be stopped or fast).
constexpr int kKeeperPollMs = 1000;

std::string ns_of(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/ipc"; }

// The keeper recorded for this board, if it still runs and still holds the namespace it made.
bool recorded_keeper(pid_t *pid_out) {
  FILE *f = fopen(private_path("ipc").c_str(), "re");
  if (f == nullptr) return false;
  long pid = 0;
  unsigned long long ino = 0;
  bool ok = fscanf(f, "%ld %llu", &pid, &ino) == 2 && pid > 0;
  fclose(f);
  if (!ok) return false;
  struct stat st;
  if (stat(ns_of(static_cast<pid_t>(pid)).c_str(), &st) != 0 || st.st_ino != ino) return false;
  *pid_out = static_cast<pid_t>(pid);
  return true;
}

int join(pid_t pid, std::string *err) {
  int fd = open(ns_of(pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWIPC) != 0) {
    *err = "cannot enter the board's IPC namespace (keeper pid " + std::to_string(pid) + "): " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

// The keeper: a process of its own session holding a fresh IPC namespace, with no file of the
// caller open, until the board's state file is gone or replaced (the board was removed or made
// anew). Tells the parent through `ready` (one byte: 1 made, 0 refused).
[[noreturn]] void keep(int ready, const std::string &state_file, ino_t state_ino) {
  setsid();
  prctl(PR_SET_NAME, "board-ipc", 0, 0, 0);
  // Not a program of the board (nothing that ends the board's programs ends it): it holds the
  // board's IPC objects the way the board's RAM does while the board exists.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  if (chdir("/") != 0) _exit(1);
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; fd++) dup2(null, fd);
  // Nothing else of the caller stays open (a caller's captured output must see its end).
  if (DIR *d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
      int fd = atoi(e->d_name);
      if (fd > 2 && fd != own && fd != ready) close(fd);
    }
    closedir(d);
  }
  char made = unshare(CLONE_NEWIPC) == 0 ? 1 : 0;
  ssize_t n = write(ready, &made, 1);
  close(ready);
  if (!made || n != 1) _exit(0);
  // A fresh program with an empty environment: tools that end every process naming the board
  // in its environment (ROADLENS_ROOT) leave the keeper alone.
  char ino[32];
  snprintf(ino, sizeof ino, "%llu", static_cast<unsigned long long>(state_ino));
  const char *argv[] = {"board-ipc", "-c", "while [ \"$(stat -c %i \"$1\" 2>/dev/null)\" = \"$2\" ]; do sleep 1; done",
                        "board-ipc", state_file.c_str(), ino, nullptr};
  const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
  execve("/bin/sh", const_cast<char *const *>(argv), const_cast<char *const *>(envp));
  for (;;) {  // no shell: the same watch here
    struct stat st;
    if (stat(state_file.c_str(), &st) != 0 || st.st_ino != state_ino) _exit(0);
    usleep(kKeeperPollMs * 1000);
  }
}

// Starts a keeper; its pid, 0 when namespaces are refused, -1 after an error.
pid_t start_keeper(std::string *err) {
  std::string state_file = private_path("state");
  struct stat st;
  if (stat(state_file.c_str(), &st) != 0) {
    *err = state_file + ": " + strerror(errno);
    return -1;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    close(p[0]);
    keep(p[1], state_file, st.st_ino);
  }
  close(p[1]);
  char made = 0;
  ssize_t n;
  do n = read(p[0], &made, 1);
  while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n != 1 || !made) return 0;  // the keeper has ended itself
  return pid;
}

int record_keeper(pid_t pid, std::string *err) {
  struct stat st;
  if (stat(ns_of(pid).c_str(), &st) != 0) {
    *err = "the board's IPC keeper ended at once";
    return -1;
  }
  std::string path = private_path("ipc");
  std::string tmp = path + ".new";
  FILE *f = fopen(tmp.c_str(), "we");
  if (f == nullptr || fprintf(f, "%ld %llu\n", static_cast<long>(pid), static_cast<unsigned long long>(st.st_ino)) < 0 ||
      fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    *err = path + ": " + strerror(errno);
    kill(pid, SIGKILL);
    return -1;
  }
  return 0;
}

// Does a program of the board at `other` still run? (Its registry "<other>/.board/proc" names
// pids; a pid counts when it lives and its environment names that board.)
bool board_runs(const std::string &other) {
  DIR *d = opendir((other + "/.board/proc").c_str());
  if (d == nullptr) return false;
  std::string want = "ROADLENS_ROOT=" + other;
  bool runs = false;
  while (!runs) {
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) continue;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "re");
    if (f == nullptr) continue;
    std::string env;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) env.append(buf, n);
    fclose(f);
    size_t at = 0;
    while (at < env.size()) {
      size_t nul = env.find('\0', at);
      if (nul == std::string::npos) nul = env.size();
      if (env.compare(at, nul - at, want) == 0) runs = true;
      at = nul + 1;
    }
  }
  closedir(d);
  return runs;
}

}  // namespace

int ipc_enter(bool make, IpcNs *how, std::string *err) {
  *how = IpcNs::kShared;
  if (root().empty()) {
    *err = "no board (ROADLENS_ROOT is not set)";
    return -1;
  }
  pid_t pid;
  if (recorded_keeper(&pid)) {
    struct stat mine, board;
    bool inside = stat("/proc/self/ns/ipc", &mine) == 0 && stat(ns_of(pid).c_str(), &board) == 0 &&
                  mine.st_ino == board.st_ino;
    if (!inside && join(pid, err) != 0) return -1;
    *how = IpcNs::kEntered;
    return 0;
  }
  if (!make) return 0;
  int lock = open(private_path("ipc.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *err = private_path("ipc.lock") + ": " + strerror(errno);
    if (lock >= 0) close(lock);
    return -1;
  }
  int rc = 0;
  if (!recorded_keeper(&pid)) {  // nobody made it while this process waited for the lock
    pid = start_keeper(err);
    if (pid > 0) rc = record_keeper(pid, err);
    else rc = pid;
  }
  close(lock);
  if (rc != 0 || pid == 0) return rc;
  if (join(pid, err) != 0) return -1;
  *how = IpcNs::kEntered;
  return 0;
}

int ipc_claim(std::string *err) {
  int id = shmget(kClaimKey, kClaimSize, IPC_CREAT | 0600);
  if (id < 0) {
    *err = std::string("the board claim in this IPC namespace: ") + strerror(errno);
    return -1;
  }
  char *word = static_cast<char *>(shmat(id, nullptr, 0));
  if (word == reinterpret_cast<char *>(-1)) {
    *err = std::string("the board claim in this IPC namespace: ") + strerror(errno);
    return -1;
  }
  // A claim of a board that no longer runs anything is taken over; a claim is short-lived enough
  // (one boot) that two boots racing for it is not guarded beyond this.
  std::string other(word, strnlen(word, kClaimSize - 1));
  int rc = 0;
  if (!other.empty() && other != root() && board_runs(other)) {
    *err = "another board runs in this IPC namespace: " + other +
           " (this PC gives no board a namespace of its own, which needs root; end that board first:"
           " boardctl --root " + other + " power cut)";
    rc = -1;
  } else {
    snprintf(word, kClaimSize, "%s", root().c_str());
  }
  shmdt(word);
  return rc;
}

}  // namespace board
