// reboot and killall on the board: they end the board's own programs, never a process of the PC.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "board_procs.h"
#include "platform/board.h"
#include "standins.h"

namespace standins {

// How long a plain reboot lets the programs end after SIGTERM before it kills them (PC time, ms).
constexpr int kRebootGraceMs = 2000;

int reboot_main(const Args &args) {
  bool force = false;
  for (const std::string &a : args) {
    if (a == "-f" || a == "--force") force = true;
    // -n (no sync), -d DELAY: nothing to do on the board.
  }
  board::State *s = board::state();
  if (s == nullptr) {
    say("reboot", "the board's state cannot be mapped");
    return 1;
  }
  board::note_restart(force ? "reboot -f" : "reboot");
  std::vector<BoardProcess> procs;
  for (const BoardProcess &p : board_processes())
    if (p.pid != getpid()) procs.push_back(p);
  // A forced reboot stops everything at once; a plain one asks the programs to end first.
  end_processes(procs, force ? SIGKILL : SIGTERM, force ? 0 : kRebootGraceMs);
  return 0;
}

int killall_main(const Args &args) {
  int sig = SIGTERM;
  bool quiet = false;
  Args names;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if (a == "-q") {
      quiet = true;
    } else if (a == "-s" && i + 1 < args.size()) {
      sig = signal_number(args[++i]);
    } else if (a.size() > 1 && a[0] == '-') {
      sig = signal_number(a.substr(1));
    } else {
      names.push_back(a);
    }
    if (sig < 0) {
      say("killall", "bad signal name '%s'", a.c_str());
      return 1;
    }
  }
  if (names.empty()) {
    say("killall", "usage: killall [-q] [-SIGNAL] NAME...");
    return 1;
  }
  int rc = 0;
  std::vector<BoardProcess> procs = board_processes();
  for (const std::string &name : names) {
    std::vector<BoardProcess> hit;
    for (const BoardProcess &p : procs)
      if (p.pid != getpid() && process_matches(p, name)) hit.push_back(p);
    if (end_processes(hit, sig, 0) == 0) {
      if (!quiet) say("killall", "%s: no process killed", name.c_str());
      rc = 1;
    }
  }
  return rc;
}

}  // namespace standins
