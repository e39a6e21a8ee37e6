// The boot supervisor's flow: start, the check loop over the card, the package hand-over, card
// initialisation and format, power loss, and the end that has the recorder started.
#pragma once

#include <stddef.h>

#include "version.h"

// The card device to mount: for disk 0..9 the highest partition node "/dev/mmcblk<d>p<p>"
// (p 10 down to 0), else the whole disk "/dev/mmcblk<d>". 0 and the node in `out`, or -1.
int find_card_device(char *out, size_t len);

// What the language step does with the device language (system_language) and the card's.
enum LanguageVerdict {
  LANG_SAME = 0,   // nothing to change
  LANG_ADOPT,      // the device takes the card's language
  LANG_MISMATCH,   // a fixed language (Kor, Rus) on one side that the other lacks
};
LanguageVerdict language_verdict(const char *device, const char *card);

// The default configuration folder of a language word ("config_eng"), nullptr for the fixed
// languages (Kor, Rus), whose card keeps the factory configuration.
const char *language_config_folder(const char *word);

// True when a package of firmware version `version` must be refused under verdict `verdict`.
bool downgrade_refused(double version, int verdict);

// Card initialisation from the factory image and the NAND reference copies.
void init_card();

// The whole program after its threads are started; returns the exit status.
int boot_run();
// Finish alone (when the threads could not be started); returns the exit status.
int boot_finish();
