// The recording state record's single instance.
#include "file_format.h"

BBFileFormat bb_ff = [] {
  BBFileFormat f{};
  f.curr_fp = -1;
  f.fp_3g = -1;
  f.fp_gps = -1;
  return f;
}();
