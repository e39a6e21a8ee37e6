// Verbs about the board as a whole: its clock, its command log, its running programs and a
// summary of everything the world can see of it.
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "board_io.h"
#include "board_layout.h"
#include "board_procs.h"
#include "mixer.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "rtc.h"
#include "verbs.h"

namespace boardctl {
namespace {

// Speeds above this are refused; above kRecordingSpeed a recording board is warned about.
constexpr double kMaxSpeed = 200;
// This bound only warns: exactly 10 passes silently because clock_verb compares with >. At 30
// frames per board second, speed 10 already means 300 frames per PC second.
constexpr double kRecordingSpeed = 10;

// Works in whole seconds and drops the microseconds, so 1500000 prints as 1970-01-01 00:00:01 UTC.
// gmtime_r keeps the PC's time zone out of it.
std::string utc_text(int64_t us) {
  time_t t = static_cast<time_t>(us / 1000000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// "EPOCH" (seconds since 1970) or "YYYY-MM-DD HH:MM:SS" / "YYYY-MM-DDTHH:MM:SS" (UTC).
bool parse_time(const std::string &text, int64_t *us) {
  long secs;
  // parse_long accepts only a text that is a number to its last character, so "2024-01-02
  // 03:04:05" stops at the first dash and falls through to the date formats, while "20240102"
  // counts as seconds since 1970. Negative numbers pass here; clock_verb refuses them.
  if (parse_long(text, &secs)) {
    *us = static_cast<int64_t>(secs) * 1000000;
    return true;
  }
  struct tm tm = {};
  const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') {
    // The failed first attempt may already have filled in the date fields, so the second format
    // starts from zeros again.
    tm = {};
    end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  }
  if (end == nullptr || *end != '\0') return false;
  *us = static_cast<int64_t>(timegm(&tm)) * 1000000;
  return true;
}

// A span of board time: "N" or "Ns" seconds, "Nm" minutes, "Nh" hours; in microseconds.
bool parse_span(std::string text, int64_t *us) {
  // Microseconds per unit; a number without a suffix counts as seconds. "5m" is cut to "5" and
  // gives 5 * 60000000 = 300000000. A lone "m" leaves an empty text, which parse_long refuses.
  int64_t unit = 1000000;
  if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    unit = text.back() == 'h' ? 3600000000LL : text.back() == 'm' ? 60000000LL : 1000000;
    text.pop_back();
  }
  long n;
  // The upper limit also keeps the product in range: 100000000 hours are 3.6e17 microseconds, well
  // below the 9.2e18 an int64_t holds.
  if (!parse_long(text, &n) || n < 0 || n > 100000000) return false;
  *us = static_cast<int64_t>(n) * unit;
  return true;
}

// Waits until the board's clock is `span` later than now (its speed may change meanwhile; a clock
// set back starts the wait again from the new time).
int clock_wait(int64_t span) {
  int64_t from = board::now_us();
  int64_t last = from;
  for (;;) {
    int64_t now = board::now_us();
    // Compares with the previous reading, not with the start, so even a small step back that stays
    // later than `from` restarts the full span. A clock set forward counts as time passed and can
    // end the wait at once.
    if (now < last) from = now;  // set back
    last = now;
    if (now - from >= span) break;
    // Board time left, converted to PC milliseconds at the speed of this moment: 10 board seconds
    // at speed 20 are 10000000 / 1000 / 20 = 500 ms.
    double left_pc_ms = static_cast<double>(span - (now - from)) / 1000.0 / board::speed();
    // At most 200 ms per sleep, so that a changed speed or a newly set clock is noticed soon; at
    // least 1 ms, so that a tiny remainder does not spin without sleeping.
    long ms = left_pc_ms < 1 ? 1 : left_pc_ms > 200 ? 200 : static_cast<long>(left_pc_ms);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
  }
  printf("%s\n", utc_text(board::now_us()).c_str());
  return 0;
}

int clock_verb(const Args &args) {
  if (args.size() == 2 && args[0] == "wait") {
    int64_t span;
    if (!parse_span(args[1], &span)) return usage_error("clock");
    return clock_wait(span);
  }
  if (args.empty() || (args.size() == 1 && args[0] == "show")) {
    int64_t now = board::now_us();
    printf("%s (%lld s since 1970), speed %g\n", utc_text(now).c_str(),
           static_cast<long long>(now / 1000000), board::speed());
    return 0;
  }
  if (args.size() == 2 && args[0] == "set") {
    int64_t us;
    if (!parse_time(args[1], &us) || us < 0) return usage_error("clock");
    board::set_now_us(us);
    return 0;
  }
  if (args.size() == 2 && args[0] == "speed") {
    double f;
    // Written as !(f >= 0.001) because strtod also accepts "nan", for which every comparison is
    // false; f < 0.001 would let it through. "inf" is caught by the upper bound.
    if (!parse_double(args[1], &f) || !(f >= 0.001) || f > 1000000) return usage_error("clock");
    // Speeds from just above 200 up to 1000000 are well-formed but refused with a reason and
    // status 1; anything outside the parser's range above is wrong usage, status 2.
    if (f > kMaxSpeed)
      return fail("clock speed %g refused: at more than %g times real time the board's watchdog (%d s) runs out "
                  "in %.0f ms of PC time, less than a busy PC may hold a program back; the board would restart "
                  "itself instead of running",
                  f, kMaxSpeed, board::kWatchdogTimeoutS, board::kWatchdogTimeoutS * 1000.0 / f);
    // The speed takes effect before the warning below, which leaves the exit status at 0. Whether
    // a server runs is judged by its state file alone.
    board::set_speed(f);
    std::string av = av_state_text();
    if (f > kRecordingSpeed && av_state_value(av, "state") == "running")
      fprintf(stderr,
              "boardctl: warning: clock speed %g: the AV server must now make %.0f video frames per PC second; "
              "a busy PC falls behind and the recordings get gaps (see 'keeping up' in boardctl state)\n",
              f, 30 * f);
    return 0;
  }
  return usage_error("clock");
}

int cmdlog_verb(const Args &args) {
  std::string path = board::private_path("cmdlog");
  if (args.size() == 1 && args[0] == "clear") {
    // Mode "w" empties the log in place, and creates it if it was not there yet.
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return fail("%s: %s", path.c_str(), strerror(errno));
    fclose(f);
    return 0;
  }
  if (!args.empty()) return usage_error("cmdlog");
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) printf("%s\n", line.c_str());
  return 0;
}

int ps_verb(const Args &args) {
  if (!args.empty()) return usage_error("ps");
  for (const standins::BoardProcess &p : standins::board_processes())
    printf("%7d %s\n", static_cast<int>(p.pid), p.name.c_str());
  return 0;
}

// Stops at the first CR or LF, or takes the whole text if there is neither. An empty file gives
// "", which keeps it apart from "(missing)" for one that cannot be read.
std::string first_line(const char *dev_path) {
  std::string text;
  if (read_device_file(dev_path, &text) != 0) return "(missing)";
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  return line;
}

int state_verb(const Args &args) {
  if (!args.empty()) return usage_error("state");
  // The values below are read one after another while the board keeps running, so the summary is
  // not a snapshot of a single instant.
  board::State *s = board::state();
  if (s == nullptr) return fail("the board's state cannot be mapped");
  printf("board:     %s\n", root().c_str());
  int64_t now = board::now_us();
  printf("clock:     %s, speed %g\n", utc_text(now).c_str(), board::speed());
  time_t rtc = read_rtc();
  // A time of 0 from read_rtc is shown as unreadable.
  printf("rtc:       %s (%lld)\n", rtc ? utc_text((int64_t)rtc * 1000000).c_str() : "unreadable", (long long)rtc);
  // pin_level gives -1 for a pin the board does not have, so a missing pin reads as "off" here and
  // as "out" for the cable.
  printf("power:     %s\n", pin_level(kPinPower) == 1 ? "on" : "off");
  printf("av cable:  %s\n", pin_level(kPinAvCable) == 1 ? "in" : "out");
  // Two pins form a binary number with kPinRevision0 as the low bit: levels 0 and 1 give 0 + 2 * 1
  // = 2.
  printf("revision:  %d\n", pin_level(kPinRevision0) + 2 * pin_level(kPinRevision1));
  uint32_t word = 0;
  // The record bit is active low: set means the button is up, clear means it is held down.
  if (read_register(kButtonRegister, &word) == 0)
    printf("button:    %s (register 0x%03x)\n", (word & kButtonRecordBit) ? "up" : "down", word & 0x777u);
  else
    printf("button:    register unreadable: %s\n", strerror(errno));
  printf("pins:     ");
  for (const PinInfo &p : kPins) printf(" %d=%d%s", p.pin, pin_level(p.pin), pin_stuck(p.pin) ? "(stuck)" : "");
  printf("\n");
  printf("card:      %s%s%s%s%s\n", s->card_present.load() ? "inserted" : "removed",
         s->card_mounted.load() ? (s->card_mount_ro.load() ? ", mounted read-only" : ", mounted") : ", not mounted",
         s->card_wp.load() ? ", write-protected" : "", s->card_full.load() ? ", full" : "",
         s->card_failing.load() ? ", failing" : "");
  printf("language:  %s\n", first_line("/mnt/nand/System/system_language").c_str());
  printf("rebooted:  %s (%d restart(s))\n", s->rebooted.load() ? "yes" : "no", s->restarts.load());
  // Whether the PC keeps up with the board: frames the AV server never made because it was held
  // back (a busy PC, a clock speed too high for it).
  std::string av = av_state_text();
  // The line is left out when there is no state file or when the file does not hold this counter.
  if (!av.empty() && !av_state_value(av, "frames_skipped_main").empty()) {
    const std::string skipped = av_state_value(av, "frames_skipped_main");
    if (skipped == "0")
      printf("keeping up: yes (no frame skipped)\n");
    else
      printf("keeping up: NO: %s video frame(s) skipped in %s stall(s), the largest %s board ms; the PC does not "
             "keep up with clock speed %g (lower it)\n",
             skipped.c_str(), av_state_value(av, "stalls_main").c_str(), av_state_value(av, "largest_stall_ms_main").c_str(),
             board::speed());
  }
  // A stored timeout of 0 or less means none was set, so the default is shown instead.
  printf("watchdog:  %s, timeout %d s\n", s->wd_armed.load() ? "armed" : "not armed",
         s->wd_timeout_s.load() > 0 ? s->wd_timeout_s.load() : board::kWatchdogTimeoutS);
  printf("mixer:    ");
  // The slash appears only between a level and a switch; a control without a level prints as
  // name=switch.
  for (const auto &kv : standins::mixer_load())
    printf(" %s=%s%s%s", kv.first.c_str(), kv.second.level.c_str(), kv.second.level.empty() ? "" : "/",
           kv.second.swtch.c_str());
  printf("\n");
  std::vector<standins::BoardProcess> procs = standins::board_processes();
  printf("programs: ");
  if (procs.empty()) printf(" none");
  for (const standins::BoardProcess &p : procs) printf(" %s(%d)", p.name.c_str(), static_cast<int>(p.pid));
  printf("\n");
  // The file holds one line per stream, so its line count is the number of streams; a missing file
  // counts as 0.
  std::ifstream played(board::private_path("sound/played"));
  int streams = 0;
  std::string stream;
  while (std::getline(played, stream)) streams++;
  printf("sound:     %d stream(s) played\n", streams);
  std::ifstream log(board::private_path("cmdlog"));
  int lines = 0;
  std::string line;
  while (std::getline(log, line)) lines++;
  printf("commands:  %d in the command log\n", lines);
  return 0;
}

// What the board's speaker played: one line per stream ("NNNN.wav <board ms> <bytes> <format> <rate> Hz <channels> ch");
// streams themselves are <root>/.board/sound/NNNN.wav.
int sound_verb(const Args &args) {
  std::string dir = board::private_path("sound");
  if (args.size() == 1 && args[0] == "clear") {
    DIR *d = opendir(dir.c_str());
    // A sound folder that cannot be opened counts as nothing to clear, with status 0.
    if (d == nullptr) return 0;
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // One file that cannot be removed does not stop the rest, but the status stays 1. The
      // "played" list goes too, so the stream count in state_verb drops to 0.
      if (unlink((dir + "/" + e->d_name).c_str()) != 0) rc = fail("%s: %s", e->d_name, strerror(errno));
    }
    closedir(d);
    return rc;
  }
  if (!args.empty()) return usage_error("sound");
  std::ifstream f(dir + "/played");
  std::string line;
  while (std::getline(f, line)) printf("%s\n", line.c_str());
  return 0;
}

int reboot_flag_verb(const Args &args) {
  board::State *s = board::state();
  if (s == nullptr) return fail("the board's state cannot be mapped");
  if (args.empty()) {
    printf("%s\n", s->rebooted.load() ? "yes" : "no");
    return 0;
  }
  if (args.size() == 1 && args[0] == "count") {
    printf("%d\n", s->restarts.load());
    return 0;
  }
  if (args.size() == 1 && args[0] == "clear") {
    // Only the flag is reset; the restart counter that "rebooted count" prints goes on.
    s->rebooted.store(0);
    return 0;
  }
  return usage_error("rebooted");
}

// Runs a PC command in the board's IPC namespace (boardctl is in it already): "ipcs" shows the
// board's queues and shared memory, which the PC's own namespace does not hold.
int ipc_verb(const Args &args) {
  // The words are passed on as they are, except that main answers a --help or -h among them with
  // the usage of ipc itself.
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{"ipcs"} : args;
  std::vector<char *> a;
  // These pointers lead into the strings of argv, which must stay unchanged until execvp; the null
  // pointer after them ends the list.
  for (std::string &x : argv) a.push_back(&x[0]);
  a.push_back(nullptr);
  // execvp discards whatever still sits in the stdio buffers, so they are written out first.
  fflush(nullptr);
  // On success this does not return: the command takes over the process, and its exit status
  // becomes boardctl's. The line after it is reached only on failure.
  execvp(a[0], a.data());
  return fail("ipc: %s: %s", a[0], strerror(errno));
}

// These objects register their verbs before main runs. needs_board keeps its default of true, so
// main has chosen the board, entered its IPC namespace and called plat_init before any of these
// functions starts.
const VerbRegistrar reg_ipc{{"ipc", "ipc [COMMAND [ARGS...]]",
                             "run COMMAND (default: ipcs) in the board's own IPC namespace", ipc_verb}};
const VerbRegistrar reg_clock{{"clock", "clock [show|set EPOCH|set 'YYYY-MM-DD HH:MM:SS'|speed F|wait N[s|m|h]]",
                               "the board's clock (UTC) and its speed factor; wait: until N board seconds "
                               "(minutes, hours) have passed", clock_verb}};
const VerbRegistrar reg_cmdlog{{"cmdlog", "cmdlog [clear]", "the commands the board's programs ran", cmdlog_verb}};
const VerbRegistrar reg_ps{{"ps", "ps", "the board's running programs", ps_verb}};
const VerbRegistrar reg_state{{"state", "state", "a summary of the board", state_verb}};
const VerbRegistrar reg_sound{{"sound", "sound [clear]", "what the board's speaker played, in order, with sample format and rate", sound_verb}};
const VerbRegistrar reg_rebooted{
    {"rebooted", "rebooted [count|clear]",
     "whether the board restarted (reboot, pin 84 low, watchdog), or how often", reboot_flag_verb}};

}  // namespace
}  // namespace boardctl
