// Verbs for what the board shows of the recorder's services: its LEDs and its hardware watchdog.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "board_io.h"
#include "platform/board.h"
#include "platform/plat.h"
#include "verbs.h"

namespace boardctl {
namespace {

// Prints what the board recorded about its LEDs and hardware watchdog, and lets the user change
// the watchdog's timeout or empty its log. Live values come from the pin levels and the mapped
// board state; past events come from the text logs pinlog and watchdog in the board's private
// folder. Both log readers go line by line, skip lines that do not parse and add a UTC clock time
// to the raw milliseconds.
struct LedPin {
  int pin;
  const char *name;
};
// The order here is the order of the printed list. The history also filters by this table, so a
// logged change on another pin, such as 62, prints nothing.
constexpr LedPin kLeds[] = {{61, "security"}, {63, "red"}, {64, "microphone"}, {57, "green"}};

// "HH:MM:SS.mmm" (UTC) of board ms since 1970.
std::string clock_text(long long ms) {
  // Whole seconds go to the calendar and the remainder becomes the fraction: 3723004 ms gives 3723
  // s and 4 ms, printed as 01:02:03.004. The date is dropped, so callers print the raw ms beside
  // it.
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
  return buf;
}

int leds_verb(const Args &args) {
  if (args.empty()) {
    for (const LedPin &l : kLeds) printf("%-10s (pin %d) %s\n", l.name, l.pin, pin_level(l.pin) == 1 ? "lit" : "dark");
    return 0;
  }
  if (args.size() != 1 || args[0] != "--history") return usage_error("leds");
  // Every level the board's programs drove on an LED pin, with its board time.
  std::ifstream f(board::private_path("pinlog"));
  std::string line;
  while (std::getline(f, line)) {
    long long ms;
    int pin;
    char level;
    // The blank before %c skips the space ahead of the level; without it, level would receive that
    // space.
    if (sscanf(line.c_str(), "%lld %d %c", &ms, &pin, &level) != 3) continue;
    for (const LedPin &l : kLeds)
      if (l.pin == pin) printf("%lld %s %s %s\n", ms, clock_text(ms).c_str(), l.name, level == '1' ? "lit" : "dark");
  }
  return 0;
}

int watchdog_verb(const Args &args) {
  board::State *s = board::state();
  if (s == nullptr) return fail("the board's state cannot be mapped");
  if (args.size() == 2 && args[0] == "timeout") {
    long secs;
    // One second to one day, which also keeps the cast to int32_t below lossless.
    if (!parse_long(args[1], &secs) || secs < 1 || secs > 86400) return usage_error("watchdog");
    s->wd_timeout_s.store(static_cast<int32_t>(secs));
    return 0;
  }
  if (args.size() == 1 && args[0] == "clear") {
    // Opening with "w" empties the log and creates it if it was absent.
    FILE *f = fopen(board::private_path("watchdog").c_str(), "w");
    if (f == nullptr) return fail("%s: %s", board::private_path("watchdog").c_str(), strerror(errno));
    fclose(f);
    return 0;
  }
  if (!args.empty()) return usage_error("watchdog");
  // A stored timeout of zero or less means none was set, so the default is shown.
  int timeout = s->wd_timeout_s.load() > 0 ? s->wd_timeout_s.load() : board::kWatchdogTimeoutS;
  printf("# %s, timeout %d s\n", s->wd_armed.load() ? "armed" : "not armed", timeout);
  std::ifstream f(board::private_path("watchdog"));
  std::string line;
  while (std::getline(f, line)) {
    long long ms;
    int used = 0;
    // %n stores how many characters were consumed and is not counted in sscanf's result, hence the
    // test against 1. For "1500 feed" used becomes 5, so the text printed below starts at "feed".
    if (sscanf(line.c_str(), "%lld %n", &ms, &used) != 1) continue;
    printf("%lld %s %s\n", ms, clock_text(ms).c_str(), line.c_str() + used);
  }
  return 0;
}

const VerbRegistrar reg_leds{{"leds", "leds [--history]",
                              "each LED lit or dark; with --history every change the programs drove, timed",
                              leds_verb}};
const VerbRegistrar reg_watchdog{
    {"watchdog", "watchdog [timeout SECONDS|clear]",
     "the hardware watchdog's feeds and magic close, timed; its timeout (60 s on a new board)", watchdog_verb}};

}  // namespace
}  // namespace boardctl
