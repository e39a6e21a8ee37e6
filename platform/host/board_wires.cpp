// The board's wires that act on the board as a whole (host build):
//
// - "/dev/watchdog": opening arms the board's watchdog; every byte written feeds it, the byte "V"
//   asks for the magic close, and a close after "V" disarms it (a close without leaves it armed,
//   as the kernel's driver does). Every event is recorded with its board time in
//   "<root>/.board/watchdog". The timer itself is the board's "watchdog-timer" stand-in, started
//   at the opening: a watchdog left armed and unfed for the board's timeout restarts the board.
// - the pins' value files: every level a board program writes is recorded with its board time in
//   "<root>/.board/pinlog" ("<ms> <pin> <level>"), and pin 84 driven low while it is an output
//   restarts the board: the restart is counted and the board's programs end (through the board's
//   "board-restart" stand-in, which may end the writer itself).
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_kind.h"
#include "platform/board.h"
#include "platform/plat.h"

extern char **environ;

namespace {

std::atomic<int16_t> g_fd_pin[kMaxTrackedFd];

// Runs "<root>/bin/board-standin ARGS..." with its output on /dev/null and waits for it. False
// when the board has no stand-ins (a bare test board).
bool run_standin(const char *what, const char *arg) {
  std::string prog = board::root() + "/bin/board-standin";
  if (access(prog.c_str(), X_OK) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char *argv[] = {const_cast<char *>("board-standin"), const_cast<char *>(what), const_cast<char *>(arg), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool pin_is_output(int pin) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", pin);
  int fd = plat_open(path, O_RDONLY);
  if (fd < 0) return false;
  char buf[4] = {0};
  ssize_t n = read(fd, buf, 3);
  plat_close(fd);
  return n >= 3 && memcmp(buf, "out", 3) == 0;
}

}  // namespace

FdKind board_wire_kind(const char *dev, int *pin) {
  if (strcmp(dev, "/dev/watchdog") == 0) return FD_WATCHDOG;
  int n = -1, end = 0;
  if (sscanf(dev, "/sys/class/gpio/gpio%d/value%n", &n, &end) == 1 && end == (int)strlen(dev) && n >= 0 &&
      n < 1024) {
    *pin = n;
    return FD_PIN;
  }
  return FD_PLAIN;
}

void board_wire_opened(int fd, FdKind kind, int pin) {
  if (kind == FD_PIN) {
    g_fd_pin[fd].store((int16_t)pin, std::memory_order_relaxed);
    return;
  }
  board::State *s = board::state();
  if (!s) return;
  s->wd_last_feed_ms.store(plat_monotonic_ms());
  s->wd_magic.store(0);
  s->wd_armed.store(1);
  board::append_record("watchdog", "open");
  // The timer runs apart from the programs it watches (it leaves at once; one per board).
  run_standin("watchdog-timer", "");
}

ssize_t board_wire_write(int fd, FdKind kind, const void *buf, size_t len) {
  if (kind == FD_PIN) {
    ssize_t n = write(fd, buf, len);
    if (n > 0) {
      int pin = g_fd_pin[fd].load(std::memory_order_relaxed);
      char level = static_cast<const char *>(buf)[0];
      char record[16];
      snprintf(record, sizeof record, "%d %c", pin, level);
      board::append_record("pinlog", record);
      if (pin == board::kPinRestart && level == '0' && pin_is_output(pin)) {
        board::note_restart("pin 84 low");
        run_standin("board-restart", "pin 84 low");
      }
    }
    return n;
  }
  board::State *s = board::state();
  const char *p = static_cast<const char *>(buf);
  for (size_t i = 0; s && i < len; i++) {
    // Every write keeps the watchdog alive; "V" also asks for the magic close.
    s->wd_last_feed_ms.store(plat_monotonic_ms());
    s->wd_magic.store(p[i] == 'V' ? 1 : 0);
    board::append_record("watchdog", p[i] == 'V' ? "V" : "feed");
  }
  return (ssize_t)len;
}

void board_wire_closed(int fd, FdKind kind) {
  (void)fd;
  if (kind != FD_WATCHDOG) return;
  board::State *s = board::state();
  if (!s) return;
  if (s->wd_magic.load()) {
    s->wd_armed.store(0);
    board::append_record("watchdog", "close");
  } else {
    board::append_record("watchdog", "close without V: still armed");
  }
}
