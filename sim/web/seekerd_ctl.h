// Starting and stopping the board's discovery responder, as the device's network start-up does.
// seekerd's console output goes to the board's "/var/log/seekerd.log".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace simweb {

constexpr const char *kSeekerdLog = "/var/log/seekerd.log";

// Runs bin_dir/seekerd (which detaches itself) and waits until its server thread has its
// socket, or has given up with an error code. Only in the board's own network namespace: on
// the PC's it would answer searches on the PC's network. 0, or -1 with a message in *err.
int seekerd_start(const std::string &bin_dir, pid_t *pid, std::string *err);
// SIGTERM to every seekerd of the board; waits for them to end. 0, or -1 with a message.
int seekerd_stop(std::string *err);
// The running seekerd processes of the board.
std::vector<pid_t> seekerd_pids();

}  // namespace simweb
