// libFuzzer entry for the acceleration file reader and the recording header readers: any bytes, as
// a ".3gf" file or the head of an MP4 file, must read without a read out of bounds; every whole
// record is read and only a cut last record is left.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "side_export.h"
#include "side_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<SideAccel> s;
  size_t trailing = 0;
  if (SIDE_3GF_Parse(data, size, &s, &trailing) != size / SIDE_3GF_RECORD || trailing != size % SIDE_3GF_RECORD)
    abort();
  std::string out;
  SIDE_WriteAccelCsv({{"20240501_100000_N", 0, s}}, &out);
  uint64_t v;
  SIDE_MP4Start(data, size, &v);
  SIDE_MP4Length(data, size, &v);
  std::string name(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
  SideName n;
  SIDE_ParseName(name.c_str(), &n);
  return 0;
}
