// The version record "version.bin": firmware, software and configuration versions, models and
// languages. The boot supervisor writes it with CR LF line ends; the recorder, the boot supervisor
// and the flash writer read it.
//
//   [firmware]            [software]            [config]
//   version = 2.003       version = 2.003       version = 1.040
//   model = 730           model = 730           model = 730
//   language = Eng        language = Eng
#pragma once

#include <stdio.h>

constexpr int VERSION_MODEL_LEN = 16;  // bytes, so at most 15 characters
constexpr int VERSION_LANG_LEN = 8;    // bytes, so at most 7 characters

struct VERSION_INFO {
  double firmware_version;
  double software_version;
  double config_version;
  char firmware_model[VERSION_MODEL_LEN];
  char software_model[VERSION_MODEL_LEN];
  char config_model[VERSION_MODEL_LEN];
  char firmware_language[VERSION_LANG_LEN];
  char software_language[VERSION_LANG_LEN];
};

// Reading options.
enum {
  // Convert only the first 5 characters of a version word ("2.0034" reads as 2.003), as the
  // boot supervisor's card check does.
  VERSION_READ_CUT5 = 1,
};

// Reads `f` as a stream of blank-separated words: three top-level words, where a word containing
// "[firmware]" or "[software]" is followed by three `name = value` triples (version, model,
// language) and one containing "[config]" by two (version, model). Any other word uses up one of
// the three turns. Fields of sections that are not read stay as they were, so pass a cleared
// record. Models and languages longer than their fields are cut. Returns the number of sections
// read (0..3).
int version_read(FILE *f, VERSION_INFO *ver, int flags = 0);

// True when the first line of `f` (its first 39 characters) contains "[firmware]", the check by
// which the boot supervisor and the flash writer tell a version record from other content.
// Leaves `f` rewound to its start.
bool version_has_header(FILE *f);

// Writes the record in the layout above (CR LF line ends, versions with three decimals).
// 0, or -1 when writing fails.
int version_write(FILE *f, const VERSION_INFO *ver);
