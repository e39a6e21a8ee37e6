// amixer on the board: the sound card's simple controls, kept in a board file (mixer.h).
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "mixer.h"
#include "platform/board.h"
#include "standins.h"

namespace standins {
namespace {

// Imitates the amixer command on a set of named controls that is loaded from a file, changed in
// memory and stored again as a whole. The arguments are first split into options and plain words;
// the first word selects the command and the rest name a control and its values. A lock spans
// load, change and save. Problems are reported through say and turn the exit code to 1.
constexpr long kCodecElements = 64;  // numbered element controls of the board's codec

// Words that act on a control's switch; set stores any other word as the level.
bool is_switch_word(const std::string &w) {
  return w == "on" || w == "off" || w == "mute" || w == "unmute" || w == "cap" || w == "nocap" ||
         w == "toggle";
}

void show(const std::string &key, const MixerControl &c) {
  printf("Simple mixer control %s\n", key.c_str());
  // A control without a level shows "-" in its place.
  printf("  Mono: %s [%s]\n", c.level.empty() ? "-" : c.level.c_str(), c.swtch.c_str());
}

}  // namespace

int amixer_main(const Args &args) {
  Args words;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if ((a == "-c" || a == "-D") && i + 1 < args.size()) {
      i++;  // the board has one card
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of("-0123456789%") != std::string::npos) {
      quiet = quiet || a == "-q" || a == "--quiet";  // -n, -M...: no effect on the board
    } else {
      words.push_back(a);
    }
  }
  // One mixer change at a time, even from concurrent commands.
  int lock = open(board::private_path("mixer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Taken before the load, because a save writes the whole set back: two commands that loaded the
  // same state would otherwise undo each other's change.
  if (lock >= 0) flock(lock, LOCK_EX);
  auto controls = mixer_load();
  int rc = 0;
  // With no words at all the full listing is shown.
  std::string cmd = words.empty() ? "scontents" : words[0];
  if (cmd == "scontents" || cmd == "contents" || cmd == "scontrols" || cmd == "controls") {
    for (const auto &kv : controls) {
      if (cmd == "scontrols" || cmd == "controls") printf("Simple mixer control %s\n", kv.first.c_str());
      else show(kv.first, kv.second);
    }
  } else if ((cmd == "get" || cmd == "sget") && words.size() == 2) {
    auto it = controls.find(mixer_key(words[1]));
    if (it == controls.end()) {
      say("amixer", "Unable to find simple control %s", mixer_key(words[1]).c_str());
      rc = 1;
    } else {
      show(it->first, it->second);
    }
  } else if ((cmd == "set" || cmd == "sset") && words.size() >= 3) {
    std::string key = mixer_key(words[1]);
    auto it = controls.find(key);
    if (it == controls.end()) {
      say("amixer", "Unable to find simple control %s", key.c_str());
      rc = 1;
    } else {
      // Level and switch words may be mixed in any order, and the last of each kind wins: "set X
      // 80% unmute" stores level "80%" and switch "on".
      for (size_t i = 2; i < words.size(); i++) {
        const std::string &v = words[i];
        if (is_switch_word(v)) {
          // Anything other than "on" counts as off here, so toggling it gives "on".
          if (v == "toggle") it->second.swtch = it->second.swtch == "on" ? "off" : "on";
          else it->second.swtch = (v == "on" || v == "unmute" || v == "cap") ? "on" : "off";
        } else {
          it->second.level = v;
        }
      }
      if (mixer_save(controls) != 0) {
        say("amixer", "cannot store the mixer settings");
        rc = 1;
      } else if (!quiet) {
        show(it->first, it->second);
      }
    }
  } else if ((cmd == "cset" || cmd == "cget") && words.size() >= 2 && words[1].compare(0, 6, "numid=") == 0) {
    // Element controls by number. The board's codec has 64 of them; their values are kept as set.
    char *end;
    long id = strtol(words[1].c_str() + 6, &end, 10);
    // The key is rebuilt from the parsed number, so "numid=07" and "numid=7" reach the same entry.
    std::string key = "numid=" + std::to_string(id);
    // Trailing text such as "numid=5,x" is refused through *end, and an empty number parses as 0
    // and fails the lower bound.
    if (*end != '\0' || id < 1 || id > kCodecElements) {
      say("amixer", "Cannot find the given element from control default");
      rc = 1;
    } else if (cmd == "cget") {
      auto it = controls.find(key);
      // An element that was never set reads as 0; being absent is not an error.
      printf("%s\n  : values=%s\n", key.c_str(), it == controls.end() ? "0" : it->second.level.c_str());
    } else if (words.size() < 3) {
      say("amixer", "Specify what you want to set...");
      rc = 1;
    } else {
      std::string value = words[2];
      // Separate values are joined with commas: "cset numid=3 10 20" stores "10,20".
      for (size_t i = 3; i < words.size(); i++) value += "," + words[i];
      // Creates the entry on first use, unlike set, which accepts only controls that already
      // exist.
      controls[key] = MixerControl{value, "on"};
      if (mixer_save(controls) != 0) {
        say("amixer", "cannot store the mixer settings");
        rc = 1;
      } else if (!quiet) {
        printf("%s\n  : values=%s\n", key.c_str(), value.c_str());
      }
    }
  } else {
    say("amixer", "usage: amixer [-c N] [-q] set|sset|get|sget CONTROL [VALUE...] | cset|cget numid=N [VALUE] | scontents");
    rc = 1;
  }
  // Closing the descriptor releases the lock. The branches above set rc rather than return, so
  // each of them passes through here.
  if (lock >= 0) close(lock);
  return rc;
}

}  // namespace standins
