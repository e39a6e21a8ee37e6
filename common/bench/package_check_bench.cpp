// Speed of the package checksum over a 16 MB image file, side by side with zlib's crc32 over the
// same file read the same way (32768-byte blocks). The boot supervisor checksums every image of a
// package on every boot while the package is on the card.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "package_check.h"

namespace {

constexpr size_t kImageBytes = 16u << 20;

// A 16 MB file of pseudo-random bytes in a private folder, removed at exit.
const std::string &image_path() {
  static std::string path = [] {
    char dir[] = "/tmp/roadlens-crc-bench.XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::string p = std::string(dir) + "/cramfsImage_QM730";
    std::vector<unsigned char> data(kImageBytes);
    uint32_t seed = 1;
    for (auto &b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<unsigned char>(seed >> 16);
    }
    FILE *f = fopen(p.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) abort();
    static std::string cleanup = p;
    atexit([] {
      unlink(cleanup.c_str());
      rmdir(cleanup.substr(0, cleanup.rfind('/')).c_str());
    });
    return p;
  }();
  return path;
}

void BM_PackageChecksumFile(benchmark::State &state) {
  CRCTable table;
  for (auto _ : state) {
    const int fd = open(image_path().c_str(), O_RDONLY);
    makeCRCtable(&table, PACKAGE_POLY);  // built before every file check, as the device does
    uint32_t crc = 0;
    if (fd < 0 || getFileCRC(&table, fd, &crc) != 0) state.SkipWithError("read failed");
    close(fd);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageBytes));
}
BENCHMARK(BM_PackageChecksumFile)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32File(benchmark::State &state) {
  std::vector<unsigned char> buf(CRC_BLOCK);
  for (auto _ : state) {
    const int fd = open(image_path().c_str(), O_RDONLY);
    uLong crc = crc32(0L, Z_NULL, 0);
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0) crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    close(fd);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageBytes));
}
BENCHMARK(BM_ZlibCrc32File)->Unit(benchmark::kMillisecond);

// The checksum alone, in memory (no reads), against zlib's.
void BM_PackageChecksumMemory(benchmark::State &state) {
  CRCTable table;
  makeCRCtable(&table, PACKAGE_POLY);
  std::vector<unsigned char> data(1u << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(calcCRC(&table, data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_PackageChecksumMemory);

void BM_ZlibCrc32Memory(benchmark::State &state) {
  std::vector<unsigned char> data(1u << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZlibCrc32Memory);

}  // namespace

BENCHMARK_MAIN();
