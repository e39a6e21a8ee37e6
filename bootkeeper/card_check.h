// The checks of the card's configuration and version record: completeness of config.ini, the
// version record and its model rule, and the rewrite of the record once the card is accepted.
#pragma once

#include <stdio.h>

#include "version.h"

// Bits of the three key masks, and the masks a complete config.ini sets.
constexpr unsigned CONFIG_TAB1_REQUIRED = 0x5FBF;
constexpr unsigned CONFIG_TAB2_REQUIRED = 0x7F;
constexpr unsigned CONFIG_TAB3_REQUIRED = 0x7FF;

struct ConfigMasks {
  unsigned tab[3];
};

// Reads a config.ini stream into the three key masks: each line (pieces of at most 99
// characters; the rest of a longer line is not a key) that holds "=" counts for the first known
// key, in the fixed order, whose name begins its first blank-delimited word cut at "=".
void config_key_masks(FILE *f, ConfigMasks *m);
// True when every required key (all but "AVOUT") was seen.
bool config_masks_complete(const ConfigMasks *m);

// 0 when the card's config.ini is complete (the config format version becomes 1.04), -1 when it
// is incomplete or cannot be opened.
int check_config();

// Reads the card's version.bin into *ver (cleared first). -1 when it cannot be opened, -100
// when its first line has no "[firmware]", 1 for a wrong model (under verdict 0 or 1; the
// verdict becomes 2), else 0.
int check_model_info(VERSION_INFO *ver);

// True when `version` is the firmware version (rounded to three decimals).
bool firmware_version_matches(double version);

// Compares the accepted record with this firmware, rewrites the card's version.bin when the
// firmware version or model differs, and copies config.ini (when its version matches) and
// version.bin to the internal flash.
void check_version(const VERSION_INFO *ver);
