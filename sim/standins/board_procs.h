// The programs running on a simulated board: the processes that registered themselves under
// "<root>/.board/proc/<pid>" (plat_init) and really belong to this board. The stand-ins for
// killall, fuser and reboot end these and nothing else, so they never touch the PC.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace standins {

struct BoardProcess {
  pid_t pid;
  std::string name;   // the name it registered with
  std::string comm;   // the kernel's short command name
  std::string argv0;  // base name of its argv[0]
};

// Live processes of the board ROADLENS_ROOT names. A registration whose process is gone, or
// whose pid now belongs to a process of another board or of the PC, is removed.
std::vector<BoardProcess> board_processes();

// True when `name` names the process the way killall does: its registered name, its command
// name or the base name of its argv[0].
bool process_matches(const BoardProcess &p, const std::string &name);

// True while the process exists and has not ended (one that ended but was not reaped counts as
// ended).
bool process_alive(pid_t pid);
// Its command line with blanks between the words, "" when it is gone.
std::string process_cmdline(pid_t pid);
// SIGTERM, then SIGKILL when it has not ended after grace_ms (PC time). True once it has ended.
bool end_process(pid_t pid, int grace_ms);

// Host paths the process holds open (descriptors, working folder).
std::vector<std::string> open_paths(pid_t pid);

// Sends `sig` to each process; with `grace_ms` > 0 waits up to that long (PC time) for them to
// end and then sends SIGKILL to those left. Returns how many were signalled.
int end_processes(const std::vector<BoardProcess> &procs, int sig, int grace_ms);

// Signal number of a name ("TERM", "SIGKILL", "9"); -1 when unknown.
int signal_number(const std::string &name);

}  // namespace standins
