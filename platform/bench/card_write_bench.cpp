// Cost of one card write through the board's card layer, side by side with the same write made
// straight to the PC's file system: the fault checks, and the write-back journal that lets a power
// cut take young writes back (a record per write; the old bytes for a write over existing ones).
// Appends are 4 KiB (a video frame's share of a recording), patches 4 bytes (a size set in place).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/board.h"
#include "platform/plat.h"
#include "test_board.h"

namespace {

const std::string kBlock(4096, 'v');

// Appends until the file holds 64 MiB, then starts it again (so the PC's cache, not the disk,
// is measured in both columns).
template <typename Write>
void appends(benchmark::State &st, int fd, Write write) {
  size_t written = 0;
  for (auto _ : st) {
    if (written >= (64u << 20)) {
      st.PauseTiming();
      ftruncate(fd, 0);
      lseek(fd, 0, SEEK_SET);
      written = 0;
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(write(fd, kBlock.data(), kBlock.size()));
    written += kBlock.size();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBlock.size()));
}

void BM_AppendPc(benchmark::State &st) {
  TestBoard b;
  int fd = open((b.root() + "/pc.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  appends(st, fd, [](int f, const void *p, size_t n) { return ::write(f, p, n); });
  close(fd);
}

void BM_AppendCard(benchmark::State &st) {
  TestBoard b;
  board::state()->card_writeback_ms = static_cast<int32_t>(st.range(0));
  int fd = plat_open("/mnt/mmc/card.bin", O_WRONLY | O_CREAT | O_TRUNC);
  appends(st, fd, [](int f, const void *p, size_t n) { return plat_write(f, p, n); });
  plat_close(fd);
}

void BM_PatchPc(benchmark::State &st) {
  TestBoard b;
  int fd = open((b.root() + "/pc.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ::write(fd, kBlock.data(), kBlock.size());
  for (auto _ : st) benchmark::DoNotOptimize(::pwrite(fd, "size", 4, 40));
  close(fd);
}

void BM_PatchCard(benchmark::State &st) {
  TestBoard b;
  board::state()->card_writeback_ms = static_cast<int32_t>(st.range(0));
  int fd = plat_open("/mnt/mmc/card.bin", O_WRONLY | O_CREAT | O_TRUNC);
  plat_write(fd, kBlock.data(), kBlock.size());
  for (auto _ : st) benchmark::DoNotOptimize(plat_pwrite(fd, "size", 4, 40));
  plat_close(fd);
}

}  // namespace

BENCHMARK(BM_AppendPc);
BENCHMARK(BM_AppendCard)->Arg(0)->Arg(5000)->ArgName("writeback_ms");
BENCHMARK(BM_PatchPc);
BENCHMARK(BM_PatchCard)->Arg(0)->Arg(5000)->ArgName("writeback_ms");
BENCHMARK_MAIN();
