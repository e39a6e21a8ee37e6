// Pool and ring buffer throughput: frames stored per second, and stored plus read back per
// second, with the recorder's buffer (15 s at 7.5 Mbit/s + audio) and 1080p30-like frame sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "bb_buffer.h"
#include "mem_pool.h"

namespace {

constexpr unsigned kBps = 7500 * 1000 + 24000;

// Sizes of one second of 1080p30 at 7.5 Mbit/s: a 90 KB key frame, 29 P frames and 8 audio frames.
std::vector<unsigned> second_of_frames() {
  // One pass through this table is 37 entries and 976954 bytes, so the 15 s pool of 14107500 bytes
  // fills after about 14 passes, long before 1500 slots are used; from then on each store competes
  // for pool space.
  std::vector<unsigned> v;
  v.push_back(90000);
  for (int i = 1; i < 30; i++) {
    v.push_back(29000 + (i * 7919) % 3000);
    if (i % 4 == 0) v.push_back(24 + i % 7);
  }
  return v;
}

void BM_RingStore(benchmark::State &state) {
  BB_BUFFER_INST *b = nullptr;
  BB_BUFFER_Create(&b, kBps, 15);
  std::vector<unsigned> sizes = second_of_frames();
  // Has to be at least as long as the largest entry, 90000 bytes, since size bytes are stored from
  // it.
  std::vector<char> data(100000, 0x5A);
  unsigned long long ts = 1;
  size_t i = 0;
  for (auto _ : state) {
    unsigned size = sizes[i++ % sizes.size()];
    BB_BUFFER *s = BB_BUFFER_GetFreeNode(b, size);
    BB_BUFFER_PutNode(b, s, data.data(), size, ts++, BB_STYPE_VIDEO, size > 50000 ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME);
  }
  state.SetItemsProcessed(state.iterations());
  // 26000 is the rounded-down mean entry size: 976954 / 37 is about 26400.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 26000);
  BB_BUFFER_Delete(b);
}
BENCHMARK(BM_RingStore);

void BM_RingStoreAndRead(benchmark::State &state) {
  BB_BUFFER_INST *b = nullptr;
  BB_BUFFER_Create(&b, kBps, 15);
  std::vector<unsigned> sizes = second_of_frames();
  std::vector<char> data(100000, 0x5A);
  unsigned long long ts = 1;
  size_t i = 0;
  BB_BUFFER *cur = nullptr;
  unsigned long long sum = 0;
  for (auto _ : state) {
    unsigned size = sizes[i++ % sizes.size()];
    BB_BUFFER *s = BB_BUFFER_GetFreeNode(b, size);
    BB_BUFFER_PutNode(b, s, data.data(), size, ts++, BB_STYPE_VIDEO, size > 50000 ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME);
    // The first call, with cur null, takes the newest frame; after that one read per store keeps
    // the reader at the live edge.
    BB_BUFFER *n = BB_BUFFER_GetNextNode(b, cur, 0);
    if (n) {
      sum += static_cast<unsigned char>(n->pData[n->unSize - 1]);
      cur = n;
    }
  }
  // Keeps the compiler from dropping the byte reads whose only result is sum.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  BB_BUFFER_Delete(b);
}
BENCHMARK(BM_RingStoreAndRead);

void BM_PoolAllocFree(benchmark::State &state) {
  MEM_POOL_INST *p = nullptr;
  MEM_POOL_Create(&p, 15 * (kBps / 8), 32);
  std::vector<unsigned> sizes = second_of_frames();
  std::vector<char *> live(400, nullptr);
  size_t head = 0, tail = 0, i = 0;
  for (auto _ : state) {
    // Rounds up to 16 bytes as the ring buffer does, e.g. 25 becomes 32.
    unsigned size = (sizes[i++ % sizes.size()] + 15) & ~15u;
    char *m;
    while ((m = MEM_POOL_Alloc(p, size)) == nullptr) MEM_POOL_Free(p, live[head++ % live.size()]);
    live[tail++ % live.size()] = m;
    // head and tail only grow and are reduced modulo 400 on access, so tail - head is the number
    // of live blocks. Releasing the oldest at 400 keeps the next store from overwriting a pointer
    // still in use.
    if (tail - head >= live.size()) MEM_POOL_Free(p, live[head++ % live.size()]);
  }
  state.SetItemsProcessed(state.iterations());
  MEM_POOL_Delete(p);
}
BENCHMARK(BM_PoolAllocFree);

}  // namespace

BENCHMARK_MAIN();
