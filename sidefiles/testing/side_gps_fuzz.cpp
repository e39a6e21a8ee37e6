// libFuzzer entry for the position file reader: any bytes, as a ".gps" file, must read without
// a read out of bounds, and every fix read must be a sound one (a position on the globe when usable)
// that the exports can write.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "side_export.h"
#include "side_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<SideFix> fixes;
  SideGpsStats st;
  SIDE_GPS_Parse(reinterpret_cast<const char *>(data), size, &fixes, &st);
  for (const SideFix &f : fixes) {
    if (f.valid && (f.lat < -90 || f.lat > 90 || f.lon < -180 || f.lon > 180 || f.utc_ms < 0)) abort();
  }
  std::vector<SideTrack> t{{"20240501_100000_N", 'N', fixes}};
  std::string out;
  for (SIDE_FORMAT f : {SIDE_FORMAT_GPX, SIDE_FORMAT_GEOJSON, SIDE_FORMAT_CSV}) SIDE_WriteTrack(f, t, &out);
  return 0;
}
