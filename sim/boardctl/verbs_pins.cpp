// Verbs for the wires of the board: pins, the car's power line, the AV cable, the board revision
// and the record button.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>


#include "board_io.h"
#include "board_layout.h"
#include "board_procs.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "recorder/avlink/vidra_msg.h"
#include "verbs.h"

namespace boardctl {
namespace {

bool parse_level(const std::string &word, int *level) {
  if (word == "1" || word == "high" || word == "on") {
    *level = 1;
    return true;
  }
  if (word == "0" || word == "low" || word == "off") {
    *level = 0;
    return true;
  }
  return false;
}

int drive(int pin, int level) {
  if (set_pin_level(pin, level) != 0)
    return fail("pin %d: %s", pin, errno == ENOENT ? "no such pin on this board" : strerror(errno));
  return 0;
}

int pin_verb(const Args &args) {
  long pin;
  if (args.empty() || args.size() > 2 || !parse_long(args[0], &pin) || pin < 0)
    return usage_error("pin");
  if (args.size() == 1) {
    int level = pin_level(static_cast<int>(pin));
    if (level < 0) return fail("pin %ld: no such pin on this board", pin);
    printf("%d\n", level);
    return 0;
  }
  if (args[1] == "stuck" || args[1] == "free") {
    if (set_pin_stuck(static_cast<int>(pin), args[1] == "stuck") != 0)
      return fail("pin %ld: %s", pin, errno == ENOENT ? "no such pin on this board" : strerror(errno));
    return 0;
  }
  int level;
  if (!parse_level(args[1], &level)) return usage_error("pin");
  return drive(static_cast<int>(pin), level);
}

constexpr int kFileListShmKey = 17894;  // the recorder's list of recordings

// The power is gone at once, battery and all: every program of the board ends without running a
// handler, and the card keeps only what its write-back cache had written (board::card_power_cut).
// The recordings (MP4 files on the card) that the board's programs hold open: host paths, sorted.
std::vector<std::string> open_recordings(const std::vector<standins::BoardProcess> &procs) {
  std::string card = board::card_dir();
  char real[PATH_MAX];
  if (realpath(card.c_str(), real) != nullptr) card = real;
  card += "/";
  std::vector<std::string> out;
  for (const standins::BoardProcess &p : procs)
    for (const std::string &path : standins::open_paths(p.pid)) {
      if (path.compare(0, card.size(), card) != 0 || path.size() < 4) continue;
      std::string ext = path.substr(path.size() - 4);
      for (char &c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (ext == ".mp4" && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
  std::sort(out.begin(), out.end());
  return out;
}

int power_cut() {
  const int64_t cut_us = board::now_us();
  std::vector<standins::BoardProcess> procs = standins::board_processes();
  // Freeze every program first, so the recordings they hold open at this instant can be named
  // (the file the cut hits: what mp4recover must repair).
  standins::end_processes(procs, SIGSTOP, 0);
  const std::vector<std::string> cut_files = open_recordings(procs);
  // SIGKILL every program; a program may start another while the first ones die, so look again
  // until none is left (PC time, generous).
  unsigned ended = 0;
  const struct timespec tick = {0, 5 * 1000 * 1000};
  for (int round = 0; !procs.empty(); round++) {
    if (round == 2000) return fail("power cut: %zu program(s) do not end", procs.size());
    ended += static_cast<unsigned>(standins::end_processes(procs, SIGKILL, 0));
    for (const standins::BoardProcess &p : procs)
      while (standins::process_alive(p.pid)) nanosleep(&tick, nullptr);
    procs = standins::board_processes();
  }
  // The hardware watchdog loses its power too: it comes back disarmed, and its timer (which is no
  // program of the board) stops watching instead of restarting the next power-on's programs.
  if (board::State *s = board::state()) s->wd_armed.store(0);
  // RAM is gone too: the queues and shared segments under the keys the system fixes (AV server
  // queues, live-view segments, the recording file list) are removed, so nothing a killed program
  // left in them reaches the programs of the next power-on.
  for (int key : {VIDRA_MSG_KEY, VIDRA_AUD_MSG_KEY, VIDRA_MOTION_MSG_KEY}) {
    int id = msgget(key, 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
  for (int key : {VIDRA_LIVE_SHM_KEY0, VIDRA_LIVE_SHM_KEY0 + 1, VIDRA_LIVE_SHM_KEY0 + 2, kFileListShmKey}) {
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  board::CutReport r;
  int rc = board::card_power_cut(cut_us, &r);
  if (int prc = drive(kPinPower, 0)) return prc;
  printf("power cut at board time %lld ms: %u program(s) ended; the card lost %u write(s), %llu bytes, in %u file(s)\n",
         static_cast<long long>(cut_us / 1000), ended, r.writes_lost, static_cast<unsigned long long>(r.bytes_lost),
         r.files_hit);
  if (r.last_write_us > 0)
    printf("power cut: the last card write was %lld ms before the cut\n",
           static_cast<long long>((cut_us - r.last_write_us) / 1000));
  // Each recording open at the cut, by its file on the PC and its name on the camera.
  const std::string card = board::card_dir();
  char real[PATH_MAX];
  const std::string card_real = realpath(card.c_str(), real) != nullptr ? std::string(real) : card;
  for (const std::string &path : cut_files)
    printf("cut file: %s (on the camera /mnt/mmc%s)\n", path.c_str(), path.substr(card_real.size()).c_str());
  if (cut_files.empty()) printf("power cut: no recording was open\n");
  if (rc != 0) return fail("power cut: the card's write-back journal could not be applied whole: %s", strerror(errno));
  return 0;
}

// Waits until a recording has been open for `secs` board seconds (the same file seen open that long),
// so that a cut lands inside a recording rather than at its first frames. 0, or 1 after a message.
int wait_into_recording(long secs) {
  std::string seen;
  int64_t since = 0;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const time_t deadline_pc = t0.tv_sec + 600;  // PC seconds, generous
  for (;;) {
    std::vector<std::string> open = open_recordings(standins::board_processes());
    const int64_t now = board::now_us();
    std::string cur = open.empty() ? std::string() : open.back();
    if (cur != seen) {
      seen = cur;
      since = now;
    } else if (!cur.empty() && now - since >= static_cast<int64_t>(secs) * 1000000) {
      return 0;
    }
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (t.tv_sec > deadline_pc)
      return fail("power cut --into: no recording stayed open for %ld board seconds within 10 minutes", secs);
    const struct timespec tick = {0, 20 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
}

int power_verb(const Args &args) {
  if (args.size() == 1 && args[0] == "cut") return power_cut();
  if (args.size() == 3 && args[0] == "cut" && args[1] == "--into") {
    std::string n = args[2];
    if (!n.empty() && n.back() == 's') n.pop_back();
    long secs;
    if (!parse_long(n, &secs) || secs < 1 || secs > 3600) return usage_error("power");
    if (int rc = wait_into_recording(secs)) return rc;
    return power_cut();
  }
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return usage_error("power");
  return drive(kPinPower, args[0] == "on");
}

int avcable_verb(const Args &args) {
  if (args.size() != 1 || (args[0] != "in" && args[0] != "out")) return usage_error("avcable");
  return drive(kPinAvCable, args[0] == "in");
}

int revision_verb(const Args &args) {
  if (args.empty()) {
    int b0 = pin_level(kPinRevision0), b1 = pin_level(kPinRevision1);
    if (b0 < 0 || b1 < 0) return fail("the board has no revision pins");
    printf("%d\n", b0 + 2 * b1);
    return 0;
  }
  long rev;
  if (args.size() != 1 || !parse_long(args[0], &rev) || rev < 0 || rev > 3)
    return usage_error("revision");
  if (int rc = drive(kPinRevision0, rev & 1)) return rc;
  return drive(kPinRevision1, (rev >> 1) & 1);
}

// Sets or clears the record button's bit, leaving the other bits of the register as they are.
int set_button(bool down) {
  uint32_t word;
  if (read_register(kButtonRegister, &word) != 0)
    return fail("button register: %s", strerror(errno));
  word = down ? (word & ~kButtonRecordBit) : (word | kButtonRecordBit);
  if (write_register(kButtonRegister, word) != 0)
    return fail("button register: %s", strerror(errno));
  return 0;
}

int button_verb(const Args &args) {
  if (args.empty()) {
    uint32_t word;
    if (read_register(kButtonRegister, &word) != 0)
      return fail("button register: %s", strerror(errno));
    printf("%s (register 0x%03x)\n", (word & kButtonRecordBit) ? "up" : "down", word & 0x777u);
    return 0;
  }
  if (args.size() != 1 || (args[0] != "down" && args[0] != "up")) return usage_error("button");
  return set_button(args[0] == "down");
}

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

int press_verb(const Args &args) {
  double seconds;
  if (args.size() != 1 || !parse_double(args[0], &seconds) || !(seconds >= 0) || seconds > 86400)
    return usage_error("press");
  // An interrupted press still lets the button go, so it is not left held down.
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  if (int rc = set_button(true)) return rc;
  // Held for that long in board time (with a speed factor the press is shorter on the PC; a
  // change of the speed during the press is followed).
  const uint64_t until = plat_monotonic_ms() + static_cast<uint64_t>(llround(seconds * 1000.0));
  while (!g_interrupted) {
    uint64_t now = plat_monotonic_ms();
    if (now >= until) break;
    plat_sleep_ms(until - now < 10 ? until - now : 10);
  }
  int rc = set_button(false);
  return rc != 0 ? rc : g_interrupted ? 1 : 0;
}

const VerbRegistrar reg_pin{{"pin", "pin N [0|1|stuck|free]",
                              "read pin N, drive it from outside, or make its reads hang (a stuck driver) and free it",
                              pin_verb}};
const VerbRegistrar reg_power{{"power", "power on|off|cut [--into Ns]",
                                "external power (pin 26); cut: all power gone, programs killed, card keeps what it wrote back, "
                                "the recordings open at the cut named (cut file: PATH); --into: once a recording has run N board "
                                "seconds",
                                power_verb}};
const VerbRegistrar reg_avcable{
    {"avcable", "avcable in|out", "analogue video cable (pin 27)", avcable_verb}};
const VerbRegistrar reg_revision{
    {"revision", "revision [0..3]", "board revision (pins 58, 59)", revision_verb}};
const VerbRegistrar reg_button{
    {"button", "button [down|up]", "hold or release the record button, or show it", button_verb}};
const VerbRegistrar reg_press{
    {"press", "press SECONDS", "press the record button for SECONDS of board time", press_verb}};

}  // namespace
}  // namespace boardctl
