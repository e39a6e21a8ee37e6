// The board's mixer settings (see mixer.h).
#include "mixer.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>

#include "platform/board.h"

namespace standins {

// The codec's simple controls at power-on: playback volume and switch, the left playback path,
// the ADC (microphone) channel switch, microphone bias and the ADC gain.
static std::map<std::string, MixerControl> power_on() {
  // The keys must have the exact form mixer_key returns, or a lookup would miss them.
  return {{"'PCM',0", {"100%", "on"}},
          {"'Left PCM',0", {"", "off"}},
          {"'ADCL',0", {"", "on"}},
          {"'MBSEL',0", {"", "on"}},
          {"'ADC PCM',0", {"67", "on"}}};
}

std::string mixer_key(const std::string &word) {
  std::string name = word, index = "0";
  size_t comma = word.rfind(',');
  // A comma starts an index only when nothing but digits follows: "ADCL,0" splits into ADCL and 0,
  // while "A,b" stays one name with index 0.
  if (comma != std::string::npos && comma + 1 < word.size() &&
      word.find_first_not_of("0123456789", comma + 1) == std::string::npos) {
    name = word.substr(0, comma);
    index = word.substr(comma + 1);
  }
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
  return "'" + name + "'," + index;
}

std::map<std::string, MixerControl> mixer_load() {
  // Starting from the defaults lets a control that has no line in the file keep its power-on
  // setting.
  std::map<std::string, MixerControl> controls = power_on();
  std::ifstream f(board::private_path("mixer"));
  std::string line;
  while (std::getline(f, line)) {
    size_t lv = line.rfind(" level=");
    size_t sw = line.rfind(" switch=");
    if (lv == std::string::npos || sw == std::string::npos || sw < lv) continue;
    MixerControl c;
    // 7 and 8 are the lengths of " level=" and " switch=". In "'PCM',0 level=95% switch=on" lv is
    // 7 and sw is 17, so the level is the 3 characters from 14.
    c.level = line.substr(lv + 7, sw - lv - 7);
    c.swtch = line.substr(sw + 8);
    controls[line.substr(0, lv)] = c;
  }
  return controls;
}

int mixer_save(const std::map<std::string, MixerControl> &controls) {
  std::string path = board::private_path("mixer");
  // The process number keeps two saves at once from writing into the same temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return -1;
    for (const auto &kv : controls)
      f << kv.first << " level=" << kv.second.level << " switch=" << kv.second.swtch << "\n";
    if (!f.good()) return -1;
  }
  return rename(tmp.c_str(), path.c_str());
}

}  // namespace standins
