// A fresh board per test (see board_fixture.h).
#include "board_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/plat.h"

// Builds a throwaway board in a temporary folder for each test, starts and tracks the processes
// the test needs, and removes everything afterwards. SetUp fills `bin_`, `work_` and `root_` in
// that order, since boardctl's command line is made from `bin_` and `root_`. Processes started
// here go through `start`, which records the pid in `children_`; `ended` takes a reaped pid out
// again, and TearDown kills and reaps what is left before it deletes the folder.
extern char **environ;

void BoardFixture::SetUp() {
  const char *bin = getenv("ROADLENS_BIN");
  ASSERT_NE(bin, nullptr) << "ROADLENS_BIN (build/bin) must be set";
  bin_ = bin;
  char tmpl[] = "/tmp/roadlens-boardtest.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  work_ = tmpl;
  root_ = work_ + "/board";
  std::string out;
  ASSERT_EQ(boardctl({"create", root_}, &out), 0) << out;
  setenv("ROADLENS_ROOT", root_.c_str(), 1);
}

void BoardFixture::TearDown() {
  for (pid_t p : children_) {
    // SIGKILL, because a child may ignore SIGTERM (board_idle with --ignore-term) and the waitpid
    // below would then block.
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  unsetenv("ROADLENS_ROOT");
  if (!work_.empty()) {
    std::string cmd = "rm -rf '" + work_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << work_;
  }
}

pid_t BoardFixture::start(const std::vector<std::string> &argv, bool on_board, bool wait_ready,
                          const std::string &cwd) {
  std::vector<std::string> env;
  // SetUp put ROADLENS_ROOT into this process's own environment, so it is dropped here; otherwise
  // a process started with `on_board` false would inherit it.
  for (char **e = environ; *e; e++)
    if (std::string(*e).compare(0, 14, "ROADLENS_ROOT=") != 0) env.push_back(*e);
  if (on_board) env.push_back("ROADLENS_ROOT=" + root_);
  std::vector<char *> envp, args;
  for (auto &s : env) envp.push_back(const_cast<char *>(s.c_str()));
  envp.push_back(nullptr);
  for (auto &s : argv) args.push_back(const_cast<char *>(s.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (wait_ready) {
    if (pipe(fds) != 0) return -1;
    // The actions run in this order in the child: stdout must become the pipe's write end before
    // both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  // Recorded before the ready check, so a child that never reports ready is still killed by
  // TearDown.
  children_.push_back(pid);
  if (wait_ready) {
    // With the parent's write end closed, a child that exits early gives end of file instead of a
    // read that blocks.
    close(fds[1]);
    char buf[16] = {0};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0 || std::string(buf).find("ready") == std::string::npos) return -1;
  }
  return pid;
}

pid_t BoardFixture::start_board_program(const std::string &name, const std::vector<std::string> &extra) {
  std::vector<std::string> argv{bin_ + "/board_idle", name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return start(argv, true, true);
}

pid_t BoardFixture::start_pc_process(const std::string &name, const std::string &env_root) {
  std::string link = work_ + "/" + name;
  symlink("/bin/sleep", link.c_str());
  pid_t pid;
  if (env_root.empty()) {
    pid = start({link, "300"}, false);
  } else {
    std::string saved = root_;
    // `start` builds ROADLENS_ROOT from `root_`, so it is swapped for the call and put back before
    // the registration is written to this board.
    root_ = env_root;  // started as a program of another board
    pid = start({link, "300"}, true);
    root_ = saved;
  }
  // The stale registration the board's process list might still hold for this pid.
  write(root_ + "/.board/proc/" + std::to_string(pid), name + "\n");
  return pid;
}

bool BoardFixture::ended(pid_t pid, bool wait) {
  int status;
  pid_t r = waitpid(pid, &status, wait ? 0 : WNOHANG);
  if (r == pid) {
    for (auto it = children_.begin(); it != children_.end(); ++it)
      if (*it == pid) {
        // A reaped pid may be reused by the PC, so TearDown must no longer signal it.
        children_.erase(it);
        break;
      }
    return true;
  }
  return false;
}

int BoardFixture::boardctl(const std::vector<std::string> &args, std::string *out) {
  // Each argument goes to the shell in single quotes, so spaces are kept but an argument must not
  // contain a single quote.
  std::string cmd = "'" + bin_ + "/boardctl' --root '" + root_ + "'";
  for (const std::string &a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string BoardFixture::host(const std::string &dev_path) const { return plat_path(dev_path.c_str()); }

std::string BoardFixture::read(const std::string &host_path) const {
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BoardFixture::write(const std::string &host_path, const std::string &content) const {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f << content;
}
