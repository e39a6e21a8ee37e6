// Starting and stopping the board's discovery responder.
#include "seekerd_ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/plat.h"
#include "board_procs.h"
#include "web_server.h"

namespace simweb {
namespace {

// How long start waits for the server thread to report, and stop for the program to end, ms.
constexpr int kStartWaitMs = 5000;
constexpr int kStopWaitMs = 5000;

// The log from byte offset `from` on.
std::string log_since(off_t from) {
  std::ifstream in(plat_path(kSeekerdLog), std::ios::binary);
  in.seekg(from);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<pid_t> seekerd_pids() {
  std::vector<pid_t> pids;
  for (const standins::BoardProcess &p : standins::board_processes())
    if (standins::process_matches(p, "seekerd")) pids.push_back(p.pid);
  return pids;
}

int seekerd_start(const std::string &bin_dir, pid_t *pid, std::string *err) {
  if (!own_network_namespace()) {
    *err = "the board shares the PC's network; seekerd runs only in the board's own network "
           "namespace (unshare --net, with a wlan0: tests/system/net_setup.sh)";
    return -1;
  }
  std::vector<pid_t> running = seekerd_pids();
  if (!running.empty()) {
    *err = "seekerd runs already (pid " + std::to_string(running[0]) + ")";
    return -1;
  }
  std::string prog = bin_dir + "/seekerd";
  if (access(prog.c_str(), X_OK) != 0) {
    *err = prog + ": " + strerror(errno) + " (build the seekerd target)";
    return -1;
  }
  plat_mkdir("/var", 0755);
  plat_mkdir("/var/log", 0755);
  std::string log = plat_path(kSeekerdLog);
  struct stat st;
  off_t from = stat(log.c_str(), &st) == 0 ? st.st_size : 0;

  pid_t child = fork();
  if (child < 0) {
    *err = std::string("fork: ") + strerror(errno);
    return -1;
  }
  if (child == 0) {
    setsid();  // as if started by the device's start-up: no terminal whose hang-up would end it
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execl(prog.c_str(), "seekerd", static_cast<char *>(nullptr));
    _exit(127);
  }
  // seekerd detaches: the program we ran ends at once, its background child goes on.
  int wst = 0;
  waitpid(child, &wst, 0);
  if (!WIFEXITED(wst) || WEXITSTATUS(wst) != 0) {
    *err = "seekerd did not start:\n" + log_since(from);
    return -1;
  }
  for (int waited = 0; waited < kStartWaitMs; waited += 20) {
    std::string out = log_since(from);
    if (out.find("ErrCode:") != std::string::npos) {
      *err = "seekerd's server did not start (seekerd keeps running without answering, as on "
             "the device; boardctl seekerd stop ends it):\n" + out;
      return -1;
    }
    std::vector<pid_t> pids = seekerd_pids();
    if (out.find("pInst->uwHTTPPort") != std::string::npos && !pids.empty()) {
      *pid = pids[0];
      return 0;
    }
    usleep(20 * 1000);
  }
  *err = "seekerd did not report its server:\n" + log_since(from);
  return -1;
}

int seekerd_stop(std::string *err) {
  for (pid_t pid : seekerd_pids()) {
    if (!standins::end_process(pid, kStopWaitMs)) {
      *err = "seekerd (pid " + std::to_string(pid) + ") did not end";
      return -1;
    }
  }
  return 0;
}

}  // namespace simweb
