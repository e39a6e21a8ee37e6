// The board's own hardware, run as stand-ins that no firmware command names:
//
//   board-restart WHY   ends every program of the board at once, as the restart line does
//                       (the restart was already counted by whoever pulled the line)
//   watchdog-timer      the hardware watchdog's timer: returns at once and keeps watching in the
//                       background while the board's watchdog is armed; when it goes unfed for
//                       the board's timeout, it counts a restart and ends the board's programs
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "board_procs.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "standins.h"

namespace standins {
namespace {

void end_board_programs() {
  std::vector<BoardProcess> procs;
  for (const BoardProcess &p : board_processes())
    if (p.pid != getpid()) procs.push_back(p);
  end_processes(procs, SIGKILL, 0);
}

constexpr useconds_t kPollUs = 20000;  // PC time between looks at the watchdog

}  // namespace

int board_restart_main(const Args &) {
  end_board_programs();
  return 0;
}

int watchdog_timer_main(const Args &) {
  pid_t pid = fork();
  if (pid != 0) return pid > 0 ? 0 : 1;
  setsid();
  // One timer per board: a second one waits here until the first has left, then looks again.
  int lock = open(board::private_path("watchdog.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(0);
  std::string state_file = board::private_path("state");
  for (;;) {
    board::State *s = board::state();
    // The board was removed, or its watchdog closed with the magic close.
    if (!s || access(state_file.c_str(), F_OK) != 0 || !s->wd_armed.load()) _exit(0);
    int timeout_s = s->wd_timeout_s.load() > 0 ? s->wd_timeout_s.load() : board::kWatchdogTimeoutS;
    int64_t unfed_ms = (int64_t)plat_monotonic_ms() - s->wd_last_feed_ms.load();
    if (unfed_ms > (int64_t)timeout_s * 1000) {
      board::append_record("watchdog", "timeout: unfed for " + std::to_string(unfed_ms / 1000) + " s, board restarted");
      board::note_restart("watchdog timeout");
      end_board_programs();
      _exit(0);
    }
    usleep(kPollUs);
  }
}

}  // namespace standins
