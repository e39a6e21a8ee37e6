// boot: the board starts the way the device's start-up script starts it. The boot supervisor
// (bootkeeper, a program of the root file system, here the one beside boardctl) runs first; when
// it ends with exit status 100 the recorder "/mnt/nand/System/dashrecd" is started, then the web
// server (lighttpd with the live-view streamer) and the discovery responder. Every program writes
// to the board's console, "<root>/var/log/console" (appended, like a serial console). The
// discovery responder answers on a network: on a board that shares the PC's network it is not
// started (the console says so); a board in its own network namespace gets it.
//
// A boot starts from power-on: programs still running are cut off, /tmp is empty, the card is not
// mounted, the output pins are at their reset levels.
//
//   boardctl boot            runs the boot supervisor, then starts the recorder in the background
//   boardctl boot --detach   the whole start-up in the background (returns at once; its messages
//                            go to the board's console, none stay on the caller's output)
//   boardctl boot --detach --restart
//                            the same, and the board boots again after each restart (reboot, pin 84,
//                            the watchdog), as the device does, until its power is off or cut
#include <sys/file.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_io.h"
#include "board_layout.h"
#include "board_procs.h"
#include "platform/board.h"
#include "platform/board_ipc.h"
#include "platform/plat.h"
#include "verbs.h"
#include "web/seekerd_ctl.h"
#include "web/web_server.h"

extern char **environ;

namespace boardctl {
namespace {

constexpr int kStartRecorder = 100;  // the boot supervisor's "start the recorder" status

std::string console_path() { return root() + "/var/log/console"; }

// Starts `argv` with the board's environment, output appended to the console. `own_session`
// detaches it from boardctl (a program that keeps running after boardctl ends). The pid or -1.
pid_t spawn_program(const std::vector<std::string> &argv, bool own_session) {
  std::string dir = root() + "/var/log";
  mkdir(dir.c_str(), 0755);
  int out = open(console_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawn_file_actions_addchdir_np(&fa, root().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

void console_note(const std::string &line) {
  FILE *f = fopen(console_path().c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "[boot] %s\n", line.c_str());
  fclose(f);
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *ftw) {
  if (ftw->level == 0) return 0;
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

// What a power-on finds: no program running (a board still running is cut off, as by a power
// cut), an empty /tmp (a RAM file system), nothing mounted on /mnt/mmc, every output pin at its
// reset level, a disarmed watchdog, and no pending reboot.
int power_on_reset(board::State *s) {
  std::vector<standins::BoardProcess> running = standins::board_processes();
  for (const standins::BoardProcess &p : running) console_note("power cut: " + p.name + " ends");
  standins::end_processes(running, SIGKILL, 0);
  std::string tmp = root() + "/tmp";
  if (nftw(tmp.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
    return fail("boot: cannot empty /tmp: %s", strerror(errno));
  s->card_mounted.store(0);
  s->card_mount_ro.store(0);
  s->nand_unmounted.store(0);  // the start-up script mounts the NAND data partition
  board::write_mount_table();
  for (const PinInfo &p : kPins) {
    if (p.input) continue;
    // The restart line comes out of reset as an input at its low level (the recorder makes it an
    // output and drives it high): driven low as an output it would count a restart of a board
    // that is only being switched on.
    const char *dir = p.pin == board::kPinRestart ? "in\n" : "out\n";
    if (write_device_file(("/sys/class/gpio/gpio" + std::to_string(p.pin) + "/direction").c_str(), dir) != 0 ||
        set_pin_level(p.pin, p.level) != 0)
      return fail("boot: pin %d: %s", p.pin, strerror(errno));
  }
  s->rebooted.store(0);
  s->wd_armed.store(0);  // the watchdog comes out of reset disarmed
  return 0;
}

// The network side of the start-up script: the web server and the discovery responder. Neither
// is needed for recording, so a failure is noted on the console and the boot goes on.
void start_network_side(bool quiet) {
  std::string err;
  simweb::Status st;
  if (simweb::start(bin_dir(), 0, &st, &err) == 0) {
    console_note("web server: lighttpd (pid " + std::to_string(st.pid) + ") on port " + std::to_string(st.port));
    if (!quiet) printf("the web server runs on port %u\n", static_cast<unsigned>(st.port));
  } else {
    console_note("web server not started: " + err);
  }
  pid_t pid = -1;
  if (simweb::seekerd_start(bin_dir(), &pid, &err) == 0) {
    console_note("seekerd (pid " + std::to_string(pid) + ") answers discovery");
    if (!quiet) printf("seekerd runs\n");
  } else {
    console_note("seekerd not started: " + err);
  }
}

// The rest of the start-up script once the card is ready: the recorder, then the network side.
// `why` opens the console line, `said` is what boardctl prints. 0, or boardctl's failure status.
int start_recorder(const char *why, const char *said, bool quiet) {
  std::string recorder = plat_path("/mnt/nand/System/dashrecd");
  console_note(std::string(why) + "starting /mnt/nand/System/dashrecd");
  if (spawn_program({recorder}, true) < 0) return fail("boot: cannot start the recorder: %s", strerror(errno));
  if (!quiet) printf("%s\n", said);
  start_network_side(quiet);
  return 0;
}

// Without a boot supervisor in the build, the start-up script's essentials are done here: the
// card is mounted (and given the factory card image when it holds no configuration), and the
// recorder is started directly.
int start_recorder_directly(board::State *s, bool quiet) {
  console_note("no bootkeeper in this build: mounting the card and starting the recorder directly");
  if (s->card_present.load()) {
    s->card_mounted.store(1);
    board::write_mount_table();
    std::string cfg = plat_path("/mnt/mmc/Roadlens/Config/config.ini");
    if (access(cfg.c_str(), R_OK) != 0) {
      std::string cmd = "tar xzf '" + root() + "/mnt/nand/default/default_sd.tgz' -C '" + board::card_dir() + "'";
      if (system(cmd.c_str()) != 0) console_note("the factory card image could not be unpacked");
    }
  }
  return start_recorder("", "the recorder runs", quiet);
}

// The start-up sequence; the process exit status of boardctl.
int start_up(bool quiet) {
  board::State *s = board::state();
  if (s == nullptr) return fail("the board's state cannot be mapped");
  if (int rc = power_on_reset(s)) return rc;
  std::string keeper = bin_dir() + "/bootkeeper";
  if (access(keeper.c_str(), X_OK) != 0) return start_recorder_directly(s, quiet);
  struct stat cst;
  const long console_from = stat(console_path().c_str(), &cst) == 0 ? static_cast<long>(cst.st_size) : 0;
  console_note("starting bootkeeper");
  pid_t pid = spawn_program({keeper}, false);
  if (pid < 0) return fail("boot: cannot start %s: %s", keeper.c_str(), strerror(errno));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("boot: waiting for bootkeeper: %s", strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kStartRecorder)
    return start_recorder("bootkeeper ended with 100: ", "bootkeeper ended with 100; the recorder runs", quiet);
  if (WIFSIGNALED(status)) {
    const int outcome = flash_upgrade_outcome(console_from, quiet);
    if (outcome >= 0) return outcome;
  }
  char what[64];
  if (WIFEXITED(status)) snprintf(what, sizeof what, "ended with %d", WEXITSTATUS(status));
  else snprintf(what, sizeof what, "was ended by signal %d", WTERMSIG(status));
  console_note(std::string("bootkeeper ") + what + ": the recorder is not started");
  if (!quiet) printf("bootkeeper %s; the recorder is not started%s\n", what, s->rebooted.load() ? " (the board rebooted)" : "");
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return rc == 0 ? 1 : rc;
}

// A board without an IPC namespace of its own shares the caller's: refused while another board
// runs there (the fixed keys would join the two boards' queues).
int claim_shared_ipc() {
  board::IpcNs how;
  std::string err;
  if (board::ipc_enter(false, &how, &err) != 0) return fail("boot: %s", err.c_str());
  if (how == board::IpcNs::kEntered) return 0;
  if (board::ipc_claim(&err) != 0) return fail("boot refused: %s", err.c_str());
  return 0;
}

// The detached start-up keeps nothing of its caller: no terminal, no open file of the caller
// (a caller that captures boardctl's output sees its end at once); its output goes to the console.
int detach_from_caller() {
  if (setsid() < 0) return -1;
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(console_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) return -1;
  close(in);
  close(out);
  for (int fd = 3; fd < 1024; fd++) close(fd);
  return 0;
}

// How often the restarting supervisor looks at the board, in ms of PC time.
constexpr int kWatchMs = 100;

// Boots the board, then again after each restart of it, until its power is off (pin 26 low) at
// a restart, or it runs no program any more without a restart (a power cut, everything ended).
int boot_and_restart() {
  board::State *s = board::state();
  if (s == nullptr) return 1;
  int lock = open(board::private_path("boot.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    console_note("boot --restart: another restarting boot runs on this board; this one ends");
    return 1;
  }
  for (;;) {
    const int restarts = s->restarts.load();
    start_up(true);
    for (;;) {
      usleep(kWatchMs * 1000);
      if (s->restarts.load() != restarts) break;
      if (standins::board_processes().empty()) {
        console_note("boot --restart: the board runs no program (power cut or ended): no more boots");
        return 0;
      }
    }
    // The restart ends every program of the board; the next boot starts from power-on.
    for (int i = 0; i < 100 && !standins::board_processes().empty(); i++) usleep(kWatchMs * 1000);
    if (pin_level(kPinPower) == 0) {
      console_note("boot --restart: the board restarted with its power off: no more boots");
      return 0;
    }
    console_note("the board restarted (" + std::to_string(s->restarts.load()) + " restart(s)): booting again");
  }
}

// A new board gets its IPC namespace at once (a board made earlier gets one on its first verb).
int make_ipc_namespace(const CreateContext &) {
  board::IpcNs how;
  std::string err;
  if (board::ipc_enter(true, &how, &err) != 0) return fail("create: %s", err.c_str());
  return 0;
}
const CreateHookRegistrar hook_ipc{{"the board's IPC namespace", 1000, make_ipc_namespace}};

int boot_verb(const Args &args) {
  if (int rc = claim_shared_ipc()) return rc;
  if (args.empty()) return start_up(false);
  bool detach = !args.empty() && args[0] == "--detach";
  bool restart = args.size() == 2 && args[1] == "--restart";
  if (detach && (args.size() == 1 || restart)) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return fail("boot: %s", strerror(errno));
    if (pid > 0) {
      printf("booting in the background (pid %d); its messages go to the console: boardctl console\n", static_cast<int>(pid));
      return 0;
    }
    if (detach_from_caller() != 0) _exit(1);
    _exit(restart ? boot_and_restart() : start_up(true));
  }
  return usage_error("boot");
}

const VerbRegistrar reg_boot{{"boot", "boot [--detach [--restart]]",
                              "start the board like its start-up script (bootkeeper, the recorder, web server, seekerd); "
                              "--restart: boot again after each restart until the power is off",
                              boot_verb}};

}  // namespace
}  // namespace boardctl
