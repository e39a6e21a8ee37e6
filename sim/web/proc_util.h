// Looking at and ending the board's background processes (the web server, seekerd) from
// boardctl, which starts them and exits: they are not its children any more when it stops them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace simweb {

// True while pid exists and has not ended (a process that ended but was not reaped yet counts
// as ended).
bool proc_alive(pid_t pid);
// The process's command line with blanks between the words, "" when it is gone.
std::string proc_cmdline(pid_t pid);
// The value of one of its environment variables, "" when unset or unreadable.
std::string proc_env(pid_t pid, const char *name);
// Live processes registered with this board under the program name prog (see plat_init).
std::vector<pid_t> board_processes(const char *prog);
// SIGTERM, then SIGKILL when it has not ended after wait_ms. True when it has ended.
bool proc_terminate(pid_t pid, int wait_ms);

}  // namespace simweb
