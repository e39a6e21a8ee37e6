// The board's sound card mixer, kept in "<root>/.board/mixer" so that the amixer stand-in, tests
// and boardctl see the same settings. One line per simple control:
//   'PCM',0 level=95% switch=on
#pragma once

#include <map>
#include <string>

namespace standins {

struct MixerControl {
  std::string level;   // as last set: "95%", "127", "" when never set
  std::string swtch;   // "on" / "off"
};

// Controls by "'NAME',INDEX". Missing file: the codec's power-on settings.
std::map<std::string, MixerControl> mixer_load();
// Writes the whole mixer (replaces the file in one step). 0 or -1.
int mixer_save(const std::map<std::string, MixerControl> &controls);
// "'NAME',INDEX" for a control word as amixer takes it ("PCM", "'ADCL',0", "ADCL,0").
std::string mixer_key(const std::string &word);

}  // namespace standins
