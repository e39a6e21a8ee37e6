// libFuzzer entry for the recovery of cut recordings: any bytes, as a recording file, must be
// refused, left alone or recovered without a read or write out of bounds; what is recovered must
// itself read as a complete recording.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "mp4_recover.h"

namespace {

struct Bytes : MP4R_SOURCE {
  Bytes(const uint8_t *d, size_t n) : data(d), size(n) {}
  uint64_t Size() override { return size; }
  ssize_t Pread(void *buf, size_t len, uint64_t off) override {
    if (off >= size) return 0;
    size_t n = std::min<size_t>(len, size - static_cast<size_t>(off));
    memcpy(buf, data + off, n);
    return static_cast<ssize_t>(n);
  }
  const uint8_t *data;
  size_t size;
};

struct Out : MP4R_DEST {
  ssize_t Write(const void *buf, size_t len) override {
    bytes.append(static_cast<const char *>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  Out out;
  MP4R_REPORT r;
  if (MP4R_Recover(&in, &out, &r) != MP4R_RECOVERED) return 0;
  Bytes again(reinterpret_cast<const uint8_t *>(out.bytes.data()), out.bytes.size());
  MP4R_REPORT r2;
  if (MP4R_Recover(&again, nullptr, &r2) != MP4R_COMPLETE) abort();
  return 0;
}
